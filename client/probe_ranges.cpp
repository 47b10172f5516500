// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_ranges.cpp - the address texts a run is given: plain, as a prefix (10.90.0.0/24) or a
// range (10.90.0.1-10.90.0.254, or 10.90.0.1-254), read as the addresses each holds, and how
// many they hold together. A parser: where the probes go is the targets' to say.
#include "probe.h"

#include <arpa/inet.h>
#include <string.h>

// A number of decimal digits alone in [0, hi], or -1.
static long small_number(const char *text, long hi)
{
    long v = 0;
    if (*text == '\0' || strlen(text) > 3)
        return -1;
    for (; *text != '\0'; text++) {
        if (*text < '0' || *text > '9')
            return -1;
        v = v * 10 + (*text - '0');
    }
    return v <= hi ? v : -1;
}

// A prefix shorter than /31 leaves out its network and broadcast addresses, which no device
// holds and which would draw every device's answer.
int range_parse(const char *text, uint32_t *first, uint32_t *last)
{
    char head[INET_ADDRSTRLEN];
    size_t n = strcspn(text, "/-");
    struct in_addr a;
    if (n >= sizeof head)
        return -1;
    memcpy(head, text, n);
    head[n] = '\0';
    if (inet_pton(AF_INET, head, &a) != 1)
        return -1;
    *first = *last = ntohl(a.s_addr);
    if (text[n] == '\0')
        return RANGE_PLAIN;
    const char *tail = text + n + 1;
    if (text[n] == '/') {
        long bits = small_number(tail, 32);
        if (bits < 0)
            return -1;
        uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
        *first &= mask;
        *last = *first | ~mask;
        if (bits < 31) {
            (*first)++;
            (*last)--;
        }
        return RANGE_PREFIX;
    }
    struct in_addr b;
    long octet = small_number(tail, 255);
    if (octet >= 0)
        *last = (*first & ~0xffu) | (uint32_t)octet;
    else if (inet_pton(AF_INET, tail, &b) == 1)
        *last = ntohl(b.s_addr);
    else
        return -1;
    return *first <= *last ? RANGE_SPAN : -1;
}

int range_count(const struct options *o, uint64_t *count)
{
    static const char *const what[] = {"an IPv4 address", "an IPv4 prefix", "an IPv4 range"};
    *count = 0;
    for (int i = 0; i < o->address_count; i++) {
        const char *text = o->addresses[i];
        uint32_t first = 1, last = 0;
        int kind = range_parse(text, &first, &last);
        if (kind < 0) {
            // A word where an address goes is most likely a device's name.
            size_t n = strcspn(text, "/-");
            int word = strspn(text, "0123456789./-") != strlen(text);
            say("not %s: '%s'%s%s%s", what[text[n] == '/' ? 1 : text[n] == '-' ? 2 : 0], text,
                word ? " (a device by its name: -N " : "", word ? text : "", word ? ")" : "");
            return -1;
        }
        if (kind == RANGE_PLAIN && first == INADDR_ANY) {
            say("not a device's address: '%s'", text);
            return -1;
        }
        *count += (uint64_t)(last - first) + 1;
    }
    if (*count > MAX_ADDRESSES) {
        say("%llu addresses: at most %d in one run", (unsigned long long)*count, MAX_ADDRESSES);
        return -1;
    }
    return 0;
}
