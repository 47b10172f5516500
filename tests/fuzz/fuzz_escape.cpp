// fuzz_escape.cpp - the client's escaping of any bytes a device may send: the JSON string
// must decode, with surrogateescape, to exactly those bytes, and the text field must hold
// printable ASCII alone and decode back to them as well.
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
    out[0] = (unsigned char)(0xc0 | (code >> 6));  // \u escapes are for U+0000 to U+009F
    out[1] = (unsigned char)(0x80 | (code & 0x3f));
    return 2;
}

// Decodes the JSON string the client wrote as Python's json and surrogateescape would, and
// checks on the way that it is a string JSON allows: quoted, no raw control characters, raw
// bytes only in valid UTF-8. Returns the decoded length.
static size_t decode_json(const char *s, size_t len, unsigned char *out)
{
    FUZZ_CHECK(len >= 2 && s[0] == '"' && s[len - 1] == '"', "the string is not quoted");
    size_t n = 0;
    for (size_t i = 1; i < len - 1;) {
        unsigned char c = (unsigned char)s[i];
        FUZZ_CHECK(c != '"', "a raw quote ends the string early");
        FUZZ_CHECK(c >= 0x20 && c != 0x7f, "a raw control character in the string");
        if (c != '\\') {
            unsigned code = 0;
            size_t seq = utf8_sequence((const unsigned char *)s + i, len - 1 - i, &code);
            FUZZ_CHECK(seq > 0, "a raw byte that is no UTF-8");
            FUZZ_CHECK(code < 0x80 || code > 0x9f, "a raw C1 control character");
            memcpy(out + n, s + i, seq);
            n += seq, i += seq;
            continue;
        }
        FUZZ_CHECK(i + 1 < len - 1, "a backslash at the end");
        char e = s[i + 1];
        if (e == '"' || e == '\\') {
            out[n++] = (unsigned char)e;
            i += 2;
            continue;
        }
        FUZZ_CHECK(e == 'u' && i + 6 < len, "an escape other than \\\" \\\\ \\u");
        unsigned code = hex_number(s + i + 2, 4);
        if (code >= 0xdc80 && code <= 0xdcff)
            out[n++] = (unsigned char)(code - 0xdc00);  // surrogateescape's byte
        else {
            FUZZ_CHECK(code < 0x20 || (code >= 0x7f && code <= 0x9f),
                       "a \\u escape for a character that needs none");
            n += put_utf8(code, out + n);
        }
        i += 6;
    }
    return n;
}

static size_t decode_text(const char *s, size_t len, unsigned char *out)
{
    if (len == 2 && memcmp(s, "\"\"", 2) == 0)
        return 0;
    size_t n = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = (unsigned char)s[i];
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every byte becomes at most six of JSON or four of text; room for a wrong decoding too.
    unsigned char *back = (unsigned char *)malloc(6 * size + 8);
    size_t len = 0;
    char *json = escaped(print_json_string, data, size, &len);
    FUZZ_CHECK(len <= 6 * size + 2, "the JSON string is longer than six bytes a byte");
    size_t n = decode_json(json, len, back);
    FUZZ_CHECK(n == size && memcmp(back, data, size) == 0,
               "the JSON string does not decode, with surrogateescape, to the bytes received");
    free(json);

    char *text = escaped(print_name_text, data, size, &len);
    n = decode_text(text, len, back);
    FUZZ_CHECK(n == size && memcmp(back, data, size) == 0,
               "the text field does not give the bytes back");
    FUZZ_CHECK(size > 0 || (len == 2 && memcmp(text, "\"\"", 2) == 0),
               "the empty name is not \"\"");
    free(text);
    free(back);
    return 0;
}
