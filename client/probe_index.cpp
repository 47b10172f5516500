// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_index.cpp - what a reply is judged by once its sender is known: the unicast target at
// its address, found among tens of thousands by an index sorted by address, and the host's
// networks, which say whether it is on the link it came by and whether it is a device the
// host reaches directly. The client and the name-service module judge senders alike here.
#include "probe.h"

#include <arpa/inet.h>
#include <stdlib.h>

// Whether an address, host order, is inside a network.
static int network_holds(const struct network *w, uint32_t a)
{
    return (a & w->mask) == w->net;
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
        if (t->networks[i].ifindex == ifindex && network_holds(&t->networks[i], a))
            return 1;
    return 0;
}

int sender_direct(const struct target_list *t, struct in_addr from, unsigned ifindex)
{
    // Without the interface it came in on, nothing tells the wire from this host.
    if (ifindex == 0 || sender_impossible(from, 0))
        return 0;
    uint32_t a = ntohl(from.s_addr);
    int inside = 0;
    for (size_t i = 0; i < t->network_count; i++) {
        const struct network *w = &t->networks[i];
        // Whatever interface it names, a reply from the host's own address is a local
        // program's, which a packet from the wire with that source never is.
        if (a == w->own || (w->broadcast != 0 && a == w->broadcast))
            return 0;
        if (w->ifindex != ifindex)
            continue;
        if (w->loopback)
            return 0;
        if (!network_holds(w, a))
            continue;
        // A /31 has no broadcast: both its addresses are hosts.
        if (~w->mask > 1u && a == (w->net | ~w->mask))
            return 0;
        inside = 1;
    }
    return inside;
}
