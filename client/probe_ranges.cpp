// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_ranges.cpp - the addresses a run is given: plain, as a prefix (10.90.0.0/24) or a
// range (10.90.0.1-10.90.0.254, or 10.90.0.1-254), and -b's remote broadcasts; their targets,
// and the index that finds the target a reply comes from among tens of thousands.
#include "probe.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#define RANGE_PLAIN 0
#define RANGE_PREFIX 1
#define RANGE_SPAN 2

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

// The addresses of a text, host order, first to last; its kind, or -1 when it is none. A
// prefix shorter than /31 leaves out its network and broadcast addresses, which no device
// holds and which would draw every device's answer.
static int range_of(const char *text, uint32_t *first, uint32_t *last)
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
        int kind = range_of(text, &first, &last);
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

// The interfaces of -i, or the routes (one entry of index 0) when there are none.
struct outlets {
    unsigned *ifindex;
    struct in_addr *source;
    const char **name;
    int count;
};

static int outlets_find(const struct options *o, const struct ifaddrs *list, struct outlets *w)
{
    size_t n = o->interface_count > 0 ? (size_t)o->interface_count : 1;
    w->ifindex = (unsigned *)calloc(n, sizeof *w->ifindex);
    w->source = (struct in_addr *)calloc(n, sizeof *w->source);
    w->name = (const char **)calloc(n, sizeof *w->name);
    if (w->ifindex == NULL || w->source == NULL || w->name == NULL) {
        say("out of memory");
        return -1;
    }
    if (o->interface_count == 0) {
        w->count = 1;  // calloc: index 0, source any, no name
        return 0;
    }
    w->count = targets_named_interfaces(o, list, w->ifindex, w->source, w->name);
    return w->count > 0 ? 0 : -1;
}

static int push(struct target_list *t, const struct outlets *w, struct sockaddr_in *to,
                uint32_t addr, int kind)
{
    to->sin_addr.s_addr = htonl(addr);
    for (int i = 0; i < w->count; i++) {
        struct target *n = target_append(t, to, w->source[i], w->ifindex[i], w->name[i]);
        if (n == NULL)
            return -1;
        n->kind = kind;
    }
    return 0;
}

int address_list_targets(const struct options *o, const struct ifaddrs *list,
                         struct target_list *t)
{
    struct outlets w;
    memset(&w, 0, sizeof w);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)o->port);
    int result = outlets_find(o, list, &w);
    for (int i = 0; result == 0 && i < o->broadcast_count; i++) {
        struct in_addr a;
        (void)inet_pton(AF_INET, o->broadcasts[i], &a);  // checked with the options
        result = push(t, &w, &to, ntohl(a.s_addr), TARGET_BROADCAST);
    }
    for (int i = 0; result == 0 && i < o->address_count; i++) {
        uint32_t first = 1, last = 0;
        int kind = range_of(o->addresses[i], &first, &last);  // checked with the options
        for (uint64_t a = first; result == 0 && a <= last; a++) {
            struct in_addr one = {htonl((uint32_t)a)};
            // A local network's broadcast given plainly is probed as one, as ever.
            int broadcast = kind == RANGE_PLAIN && target_is_broadcast(list, one);
            result = push(t, &w, &to, (uint32_t)a, broadcast ? TARGET_BROADCAST : TARGET_UNICAST);
        }
    }
    free(w.ifindex);
    free(w.source);
    free(w.name);
    return result;
}

static int slot_order(const void *a, const void *b)
{
    const struct address_slot *x = (const struct address_slot *)a;
    const struct address_slot *y = (const struct address_slot *)b;
    if (x->addr != y->addr)
        return x->addr < y->addr ? -1 : 1;
    return x->index < y->index ? -1 : x->index > y->index;
}

// Sorts the unicast targets by address; the second of an address given twice out of the same
// interface is marked, never to be probed.
int targets_index(struct target_list *t)
{
    size_t n = 0;
    for (size_t i = 0; i < t->count; i++)
        n += t->items[i].kind == TARGET_UNICAST;
    t->by_address = (struct address_slot *)calloc(n ? n : 1, sizeof *t->by_address);
    if (t->by_address == NULL) {
        say("out of memory");
        return -1;
    }
    n = 0;
    for (size_t i = 0; i < t->count; i++)
        if (t->items[i].kind == TARGET_UNICAST) {
            t->by_address[n].addr = ntohl(t->items[i].to.sin_addr.s_addr);
            t->by_address[n++].index = (uint32_t)i;
        }
    qsort(t->by_address, n, sizeof *t->by_address, slot_order);
    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        struct target *x = &t->items[t->by_address[i].index];
        int twice = 0;
        for (size_t k = kept; k > 0 && t->by_address[k - 1].addr == t->by_address[i].addr && !twice; k--)
            twice = t->items[t->by_address[k - 1].index].ifindex == x->ifindex;
        if (twice)
            x->kind = TARGET_DUPLICATE;
        else
            t->by_address[kept++] = t->by_address[i];
    }
    t->unicast_count = kept;
    t->unicast = t->count > 0;
    for (size_t i = 0; i < t->count; i++)
        if (t->items[i].kind == TARGET_BROADCAST)
            t->unicast = 0;
    return 0;
}

const struct address_slot *targets_at(const struct target_list *t, struct in_addr a, size_t *n)
{
    uint32_t key = ntohl(a.s_addr);
    size_t lo = 0, hi = t->unicast_count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (t->by_address[mid].addr < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    size_t end = lo;
    while (end < t->unicast_count && t->by_address[end].addr == key)
        end++;
    *n = end - lo;
    return t->by_address + lo;
}

int sender_on_link(const struct target_list *t, struct in_addr from, unsigned ifindex)
{
    if (ifindex == 0)
        return 1;  // nothing to judge by
    uint32_t a = ntohl(from.s_addr);
    for (size_t i = 0; i < t->network_count; i++)
        if (t->networks[i].ifindex == ifindex && (a & t->networks[i].mask) == t->networks[i].net)
            return 1;
    return 0;
}
