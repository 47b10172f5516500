// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_print.cpp - what reaches standard output: each device once and again when renamed,
// its name escaped for a terminal or for JSON, and a failed write noticed.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

// Length of the valid UTF-8 sequence at s (1 to 4), or 0 when the byte there starts none:
// no overlong forms, no surrogates, nothing past U+10FFFF.
size_t utf8_sequence(const unsigned char *s, size_t left, unsigned *code)
{
    unsigned c = s[0];
    size_t n;
    unsigned min;
    if (c < 0x80) {
        *code = c;
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        n = 2, min = 0x80, c &= 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, min = 0x800, c &= 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, min = 0x10000, c &= 0x07;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        c = (c << 6) | (s[i] & 0x3f);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    *code = c;
    return n;
}

int utf8_valid(const char *text, size_t len)
{
    const unsigned char *s = (const unsigned char *)text;
    unsigned code;
    for (size_t i = 0, n; i < len; i += n)
        if ((n = utf8_sequence(s + i, len - i, &code)) == 0)
            return 0;
    return 1;
}

// Characters a terminal acts on (C0, DEL, C1), and those that show as nothing or reorder
// the text around them: a name could hide part of itself or of the line with them.
static int is_control_or_invisible(unsigned c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xfeff || c == 0x2028 || c == 0x2029;
}

// Spaces other than ASCII's, which split a line into fields for any tool that splits on
// Unicode white space, as a space does for all of them.
static int is_space(unsigned c)
{
    return c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// Code points Unicode keeps out of interchange: U+FDD0 to U+FDEF and the last two of each
// plane.
static int is_noncharacter(unsigned c)
{
    return (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffeu) == 0xfffeu;
}

// -1: not looked at yet; 0: escape every byte past ASCII; 1: the terminal's charset is UTF-8.
static int text_utf8 = -1;

void print_text_charset(int utf8)
{
    text_utf8 = utf8;
}

// The charset the locale names, by POSIX's order (LC_ALL, LC_CTYPE, LANG; an empty one
// counts as unset), read from the names themselves: setlocale would change the locale of a
// program this code is linked into, and a UTF-8 terminal stays one where the locale's files
// are missing. A charset other than UTF-8 reads a UTF-8 sequence's bytes as characters of its
// own, and in ISO 8859 the bytes 0x80 to 0x9f are C1 controls: raw UTF-8 only where it says
// UTF-8.
static int charset_is_utf8(void)
{
    if (text_utf8 < 0) {
        static const char *const names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
        const char *locale = "";
        for (size_t i = 0; i < sizeof names / sizeof names[0] && locale[0] == '\0'; i++)
            if ((locale = getenv(names[i])) == NULL)
                locale = "";
        const char *charset = strchr(locale, '.');
        size_t len = charset != NULL ? strcspn(++charset, "@") : 0;
        text_utf8 = (len == 5 && strncasecmp(charset, "utf-8", 5) == 0) ||
                    (len == 4 && strncasecmp(charset, "utf8", 4) == 0);
    }
    return text_utf8;
}

// Names come from a configuration file someone else wrote: keep what a terminal acts on, and
// what hides or reorders text, off the terminal, and keep a line in space-separated fields.
// Each byte of anything else is written as \xNN, and '\\' is, so that the text decodes back to
// the bytes received. The empty name is "", which no name prints as, since '"' is escaped.
void print_name_text(FILE *out, const char *name, size_t len)
{
    const unsigned char *s = (const unsigned char *)name;
    if (len == 0)
        fputs("\"\"", out);
    for (size_t i = 0; i < len;) {
        unsigned code = 0;
        size_t n = utf8_sequence(s + i, len - i, &code);
        int as_is = n == 1 ? code > 0x20 && code < 0x7f && code != '\\' && code != '"'
                           : n > 1 && charset_is_utf8() && !is_control_or_invisible(code) &&
                                 !is_space(code) && !is_noncharacter(code);
        if (as_is) {
            fwrite(s + i, 1, n, out);
        } else {
            n = n ? n : 1;
            for (size_t k = 0; k < n; k++)
                fprintf(out, "\\x%02x", s[i + k]);
        }
        i += n;
    }
}

// A JSON string that every strict parser takes: valid UTF-8 as it is, with '"' and '\\'
// escaped, and as \uXXXX the characters a terminal acts on or that hide or reorder text (so
// that the line itself is safe to show) and the two that end a line in JavaScript; each byte
// that is not part of valid UTF-8 becomes U+FFFD (name_hex keeps the bytes).
void print_json_string(FILE *out, const char *text, size_t len)
{
    const unsigned char *s = (const unsigned char *)text;
    putc('"', out);
    for (size_t i = 0; i < len;) {
        unsigned code = 0;
        size_t n = utf8_sequence(s + i, len - i, &code);
        if (n == 0) {
            fputs("\\ufffd", out);
            i++;
            continue;
        }
        if (code == '"' || code == '\\')
            fprintf(out, "\\%c", (char)code);
        else if (is_control_or_invisible(code))
            fprintf(out, "\\u%04x", code);
        else
            fwrite(s + i, 1, n, out);
        i += n;
    }
    putc('"', out);
}

void print_json_name(FILE *out, const char *name, size_t len)
{
    fputs("\"name\": ", out);
    print_json_string(out, name, len);
    if (utf8_valid(name, len))
        return;
    fputs(", \"name_hex\": \"", out);
    for (size_t i = 0; i < len; i++)
        fprintf(out, "%02x", (unsigned char)name[i]);
    putc('"', out);
}

// -W's event words in JSON, by the sign of the event line.
static const char *event_word(char sign)
{
    return sign == '+' ? "add" : sign == '-' ? "remove" : "rename";
}

void print_record(const struct options *o, struct in_addr from, const char *name, size_t len,
                  const char *ifname, double ms, const struct record_marks *marks)
{
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from, addr, sizeof addr);
    // A record with no device entry behind it (-N, -W) reads the neighbour table now.
    char looked_up[MAC_TEXT_BYTES] = "";
    const char *mac = marks->mac;
    if (mac == NULL) {
        if (ifname[0] != '\0')
            (void)neigh_mac(from, ifname, looked_up);
        mac = looked_up;
    }
    if (o->json) {
        putchar('{');
        if (marks->event)
            printf("\"event\": \"%s\", ", event_word(marks->event));
        printf("\"address\": \"%s\", ", addr);
        print_json_name(stdout, name, len);
        fputs(", \"interface\": ", stdout);
        print_json_string(stdout, ifname, strlen(ifname));
        if (mac[0])
            printf(", \"mac\": \"%s\"", mac);
        else
            fputs(", \"mac\": null", stdout);
        printf(", \"ms\": %.1f", ms);
        if (marks->on_link >= 0)
            printf(", \"on_link\": %s", marks->on_link ? "true" : "false");
        fputs("}\n", stdout);
    } else {
        if (marks->event)
            printf("%c ", marks->event);
        printf("%s ", addr);
        print_name_text(stdout, name, len);
        if (o->verbose)
            printf(" %s%s %s %.1f ms", ifname[0] ? ifname : "?",
                   marks->on_link == 0 ? " off-link" : "", mac[0] ? mac : "-", ms);
        putchar('\n');
    }
}

int print_named(const struct options *o, const struct reply *r)
{
    struct record_marks marks = {0, o->link ? r->on_link : -1, NULL};
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &r->from, addr, sizeof addr);
    if (o->json)
        print_record(o, r->from, r->name, r->len, r->ifname, r->ms, &marks);
    else
        printf("%s\n", addr);
    return output_check() == 0 ? 1 : -2;
}

int print_reply(const struct options *o, struct device_list *devices, struct in_addr from,
                const char *name, size_t len, const char *ifname, double ms,
                const struct record_marks *marks)
{
    struct device *d = NULL;
    int renamed = devices_rename(devices, from, name, len, &d);
    if (renamed < 0) {
        say("out of memory");
        return -1;
    }
    if (renamed == 0)
        return 0;  // printed with this name already (the last time it was printed)
    // Known once, kept: the table's entry may age out while the device keeps answering.
    if (d->mac[0] == '\0' && ifname[0] != '\0')
        (void)neigh_mac(from, ifname, d->mac);
    struct record_marks known = *marks;
    known.mac = d->mac;
    print_record(o, from, name, len, ifname, ms, &known);
    return output_check() == 0 ? 1 : -2;
}

// A stateful firewall drops every reply to a broadcast, and a run then ends in silence; a
// person at a terminal learns where to look. Scripts, which see standard error as a file or
// a pipe, keep the closing message alone.
void print_firewall_pointer(void)
{
    static int said;
    if (!said && isatty(STDERR_FILENO))
        say("a firewall may drop the replies: see FIREWALLS in pellsorn-probe(1)");
    said = 1;
}

// Each line goes out as it is printed, so a script reading it sees devices as they answer,
// and a full disk or a closed descriptor shows at the first device, not at the end.
int output_check(void)
{
    static int said;
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return 0;
    if (!said)
        say("standard output: %s", errno ? strerror(errno) : "write error");
    said = 1;
    return -1;
}
