// probe_print.cpp - what reaches standard output: each device once and again when renamed,
// its name escaped for a terminal or for JSON, and a failed write noticed.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Names come from a configuration file someone else wrote: keep control bytes off the
// terminal, and keep a line in space-separated fields. The empty name is "", which no name
// prints as, since '"' is escaped.
void print_name_text(FILE *out, const char *name, size_t len)
{
    if (len == 0)
        fputs("\"\"", out);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c > 0x20 && c < 0x7f && c != '\\' && c != '"')
            putc(c, out);
        else
            fprintf(out, "\\x%02x", c);
    }
}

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

// A JSON string: valid UTF-8 as it is, control characters (C0, DEL, C1) as \u00XX, and each
// byte that is not UTF-8 as the lone surrogate \udcXX, which is how Python's
// "surrogateescape" keeps such a byte: the original bytes come back with
// name.encode("utf-8", "surrogateescape").
void print_json_string(FILE *out, const char *text, size_t len)
{
    const unsigned char *s = (const unsigned char *)text;
    putc('"', out);
    for (size_t i = 0; i < len;) {
        unsigned code = 0;
        size_t n = utf8_sequence(s + i, len - i, &code);
        if (n == 0) {
            fprintf(out, "\\udc%02x", s[i]);
            i++;
            continue;
        }
        if (code == '"' || code == '\\')
            fprintf(out, "\\%c", (char)code);
        else if (code < 0x20 || (code >= 0x7f && code <= 0x9f))
            fprintf(out, "\\u%04x", code);
        else
            fwrite(s + i, 1, n, out);
        i += n;
    }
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
    if (o->json) {
        putchar('{');
        if (marks->event)
            printf("\"event\": \"%s\", ", event_word(marks->event));
        printf("\"address\": \"%s\", \"name\": ", addr);
        print_json_string(stdout, name, len);
        fputs(", \"interface\": ", stdout);
        print_json_string(stdout, ifname, strlen(ifname));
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
            printf(" %s%s %.1f ms", ifname[0] ? ifname : "?", marks->on_link == 0 ? " off-link" : "",
                   ms);
        putchar('\n');
    }
}

// The entry of an address, made when it is new; NULL without memory.
static struct device *device_at(struct device_list *d, struct in_addr addr)
{
    for (size_t i = 0; i < d->count; i++)
        if (d->items[i].addr.s_addr == addr.s_addr)
            return &d->items[i];
    if (d->count == d->room) {
        size_t room = d->room ? d->room * 2 : 64;
        struct device *more = (struct device *)realloc(d->items, room * sizeof *more);
        if (more == NULL)
            return NULL;
        d->items = more;
        d->room = room;
    }
    struct device *n = &d->items[d->count++];
    memset(n, 0, sizeof *n);
    n->addr = addr;
    return n;
}

int print_reply(const struct options *o, struct device_list *devices, struct in_addr from,
                const char *name, size_t len, const char *ifname, double ms,
                const struct record_marks *marks)
{
    struct device *d = device_at(devices, from);
    if (d == NULL) {
        say("out of memory");
        return -1;
    }
    if (d->name != NULL && d->len == len && memcmp(d->name, name, len) == 0)
        return 0;  // printed with this name already (the last time it was printed)
    char *copy = (char *)malloc(len + 1);
    if (copy == NULL) {
        say("out of memory");
        return -1;
    }
    memcpy(copy, name, len);
    copy[len] = '\0';
    if (d->name == NULL)
        devices->named++;
    free(d->name);
    d->name = copy;
    d->len = len;
    print_record(o, from, name, len, ifname, ms, marks);
    return output_check() == 0 ? 1 : -2;
}

int note_sender_once(struct device_list *devices, struct in_addr from, unsigned kind)
{
    struct device *d = device_at(devices, from);
    if (d == NULL || (d->noted & kind))
        return 0;
    d->noted |= kind;
    return 1;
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

void devices_free(struct device_list *devices)
{
    for (size_t i = 0; i < devices->count; i++)
        free(devices->items[i].name);
    free(devices->items);
    memset(devices, 0, sizeof *devices);
}
