// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// fuzz_escape.cpp - the client's escaping of any bytes a device may send: the JSON string
// must be one a strict parser takes, holding the bytes with U+FFFD for each that is no
// UTF-8, and name_hex (there only then) the bytes themselves; the text field must decode
// back to the bytes, and never hold raw what a terminal acts on or what hides text.
#include "fuzz_check.h"
#include "probe.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;  // the client writes lower case only
}

static unsigned hex_number(const char *s, int digits)
{
    unsigned v = 0;
    for (int i = 0; i < digits; i++) {
        int d = hex_value(s[i]);
        FUZZ_CHECK(d >= 0, "an escape's digits are not lower-case hexadecimal");
        v = v * 16 + (unsigned)d;
    }
    return v;
}

static size_t put_utf8(unsigned code, unsigned char *out)
{
    if (code < 0x80) {
        out[0] = (unsigned char)code;
        return 1;
    }
    if (code < 0x800) {
        out[0] = (unsigned char)(0xc0 | (code >> 6));
        out[1] = (unsigned char)(0x80 | (code & 0x3f));
        return 2;
    }
    out[0] = (unsigned char)(0xe0 | (code >> 12));  // \u escapes are for the BMP alone
    out[1] = (unsigned char)(0x80 | ((code >> 6) & 0x3f));
    out[2] = (unsigned char)(0x80 | (code & 0x3f));
    return 3;
}

// What a terminal acts on, or what shows as nothing or reorders the text: never raw.
static int acts_or_hides(unsigned c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

// Decodes the JSON string the client wrote as a strict parser would, and checks on the way
// that it is a string JSON allows: quoted, no raw control characters, raw bytes only in valid
// UTF-8, no surrogate escapes. Returns the decoded length; *end is where the string ends.
static size_t decode_json(const char *s, size_t len, unsigned char *out, size_t *end)
{
    FUZZ_CHECK(len >= 2 && s[0] == '"', "the string is not quoted");
    size_t n = 0, i = 1;
    while (i < len && s[i] != '"') {
        unsigned char c = (unsigned char)s[i];
        if (c != '\\') {
            unsigned code = 0;
            size_t seq = utf8_sequence((const unsigned char *)s + i, len - i, &code);
            FUZZ_CHECK(seq > 0, "a raw byte that is no UTF-8");
            FUZZ_CHECK(!acts_or_hides(code), "a raw control, format or bidirectional character");
            memcpy(out + n, s + i, seq);
            n += seq, i += seq;
            continue;
        }
        FUZZ_CHECK(i + 1 < len, "a backslash at the end");
        char e = s[i + 1];
        if (e == '"' || e == '\\') {
            out[n++] = (unsigned char)e;
            i += 2;
            continue;
        }
        FUZZ_CHECK(e == 'u' && i + 5 < len, "an escape other than \\\" \\\\ \\u");
        unsigned code = hex_number(s + i + 2, 4);
        FUZZ_CHECK(code < 0xd800 || code > 0xdfff, "a surrogate escape, which strict parsers refuse");
        FUZZ_CHECK(acts_or_hides(code) || code == 0xfffd, "a \\u escape for a character that needs none");
        n += put_utf8(code, out + n);
        i += 6;
    }
    FUZZ_CHECK(i < len, "the string is not closed");
    *end = i + 1;
    return n;
}

// The bytes with U+FFFD for each one that is not part of valid UTF-8: what "name" must hold.
static size_t replaced(const uint8_t *data, size_t size, unsigned char *out)
{
    size_t n = 0;
    for (size_t i = 0; i < size;) {
        unsigned code;
        size_t seq = utf8_sequence(data + i, size - i, &code);
        if (seq == 0) {
            memcpy(out + n, "\xef\xbf\xbd", 3);
            n += 3, i++;
        } else {
            memcpy(out + n, data + i, seq);
            n += seq, i += seq;
        }
    }
    return n;
}

// Decodes a text field: \\xNN is the byte NN, every other byte itself. What is raw must be
// printable ASCII other than space, '\\' and '"', or, with a UTF-8 charset (utf8), whole
// sequences of characters that neither act on a terminal, nor hide text, nor split a line.
static size_t decode_text(const char *s, size_t len, unsigned char *out, int utf8)
{
    if (len == 2 && memcmp(s, "\"\"", 2) == 0)
        return 0;
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = (unsigned char)s[i];
        if (c >= 0x80) {
            unsigned code = 0;
            size_t seq = utf8_sequence((const unsigned char *)s + i, len - i, &code);
            FUZZ_CHECK(utf8, "a byte past ASCII raw where the charset is not UTF-8");
            FUZZ_CHECK(seq > 0, "raw bytes that are no valid UTF-8 in the text field");
            FUZZ_CHECK(!acts_or_hides(code), "a raw C1, format or bidirectional character");
            FUZZ_CHECK(code != 0xa0 && code != 0x1680 && (code < 0x2000 || code > 0x200a) &&
                           code != 0x202f && code != 0x205f && code != 0x3000,
                       "a raw Unicode space splits the field");
            FUZZ_CHECK((code < 0xfdd0 || code > 0xfdef) && (code & 0xfffe) != 0xfffe,
                       "a raw non-character");
            memcpy(out + n, s + i, seq);
            n += seq, i += seq;
            continue;
        }
        FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '"', "the text field holds a byte it must escape");
        if (c != '\\') {
            out[n++] = c;
            i++;
            continue;
        }
        FUZZ_CHECK(i + 3 < len, "a cut \\x escape");
        FUZZ_CHECK(s[i + 1] == 'x', "an escape other than \\xHH");
        out[n++] = (unsigned char)hex_number(s + i + 2, 2);
        i += 4;
    }
    return n;
}

// What an escaping routine writes, in memory the sanitizers watch.
static char *escaped(void (*escape)(FILE *, const char *, size_t), const uint8_t *data,
                     size_t size, size_t *len)
{
    char *buf = NULL;
    FILE *out = open_memstream(&buf, len);
    FUZZ_CHECK(out != NULL, "no memory stream");
    escape(out, (const char *)data, size);
    fclose(out);
    return buf;
}

static int is_valid_utf8(const uint8_t *data, size_t size)
{
    unsigned code;
    for (size_t i = 0, seq; i < size; i += seq)
        if ((seq = utf8_sequence(data + i, size - i, &code)) == 0)
            return 0;
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every byte becomes at most six of JSON (three of UTF-8 when decoded) plus two of hex, or
    // four of text; room for a wrong decoding too.
    unsigned char *back = (unsigned char *)malloc(8 * size + 64);
    unsigned char *want = (unsigned char *)malloc(3 * size + 1);
    size_t want_len = replaced(data, size, want);
    size_t len = 0, end = 0;
    char *json = escaped(print_json_string, data, size, &len);
    FUZZ_CHECK(len <= 6 * size + 2, "the JSON string is longer than six bytes a byte");
    size_t n = decode_json(json, len, back, &end);
    FUZZ_CHECK(end == len, "the JSON string ends before its last byte");
    FUZZ_CHECK(n == want_len && memcmp(back, want, n) == 0,
               "the JSON string is not the bytes with U+FFFD for each byte that is no UTF-8");
    free(json);

    // "name": ... and, only when the name is no UTF-8, "name_hex": the bytes in lower case.
    char *members = escaped(print_json_name, data, size, &len);
    static const char name_key[] = "\"name\": ", hex_key[] = ", \"name_hex\": \"";
    FUZZ_CHECK(len > sizeof name_key - 1 && memcmp(members, name_key, sizeof name_key - 1) == 0,
               "the members do not begin with \"name\"");
    size_t at = sizeof name_key - 1;
    n = decode_json(members + at, len - at, back, &end);
    at += end;
    if (is_valid_utf8(data, size)) {
        FUZZ_CHECK(at == len, "name_hex, or more, beside a name that is valid UTF-8");
    } else {
        FUZZ_CHECK(len - at == sizeof hex_key - 1 + 2 * size + 1 &&
                       memcmp(members + at, hex_key, sizeof hex_key - 1) == 0 && members[len - 1] == '"',
                   "a name that is no UTF-8 without name_hex, or name_hex not two digits a byte");
        for (size_t i = 0; i < size; i++)
            FUZZ_CHECK(hex_number(members + at + sizeof hex_key - 1 + 2 * i, 2) == data[i],
                       "name_hex is not the bytes received");
    }
    free(members);

    for (int utf8 = 0; utf8 <= 1; utf8++) {
        print_text_charset(utf8);
        char *text = escaped(print_name_text, data, size, &len);
        n = decode_text(text, len, back, utf8);
        FUZZ_CHECK(n == size && memcmp(back, data, size) == 0,
                   "the text field does not give the bytes back");
        FUZZ_CHECK(size > 0 || (len == 2 && memcmp(text, "\"\"", 2) == 0),
                   "the empty name is not \"\"");
        free(text);
    }
    free(want);
    free(back);
    return 0;
}
