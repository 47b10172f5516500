// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_watch_table.cpp - the devices a watch follows: found by their address through a hash
// index, at most MAX_WATCHED of them, and those gone forgotten, so that what a watch holds
// and what each reply costs stay bounded whatever senders a network has.
#include "probe.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// A sender does not choose where its address lands: the hash is seeded per watch, so that a
// flood of forged addresses cannot be made to collide into one long probe sequence.
static uint32_t address_hash(const struct watch_table *t, struct in_addr a)
{
    uint32_t h = a.s_addr ^ t->seed;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// The slot of an address: the one holding it, or the free one where it would go.
static size_t slot_of(const struct watch_table *t, struct in_addr a)
{
    size_t mask = t->slot_count - 1;
    size_t s = address_hash(t, a) & mask;
    while (t->slots[s] != 0 && t->items[t->slots[s] - 1].addr.s_addr != a.s_addr)
        s = (s + 1) & mask;
    return s;
}

// The index made anew from the items, in slot_count slots (a power of two): 0, or -1
// without memory (the old index kept).
static int index_rebuild(struct watch_table *t, size_t slot_count)
{
    uint32_t *slots = (uint32_t *)calloc(slot_count, sizeof *slots);
    if (slots == NULL)
        return -1;
    free(t->slots);
    t->slots = slots;
    t->slot_count = slot_count;
    for (size_t i = 0; i < t->count; i++)
        t->slots[slot_of(t, t->items[i].addr)] = (uint32_t)(i + 1);
    return 0;
}

struct watch_device *watch_table_find(struct watch_table *t, struct in_addr a)
{
    if (t->slot_count == 0)
        return NULL;
    uint32_t at = t->slots[slot_of(t, a)];
    return at != 0 ? &t->items[at - 1] : NULL;
}

int watch_table_add(struct watch_table *t, struct in_addr a, struct watch_device **out)
{
    if (t->count == MAX_WATCHED) {
        t->refused++;
        return 1;
    }
    if (t->seed == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        t->seed = (uint32_t)ts.tv_nsec ^ ((uint32_t)getpid() << 16) ^ 1u;
    }
    if (t->count == t->room) {
        size_t room = t->room ? t->room * 2 : 64;
        struct watch_device *more = (struct watch_device *)realloc(t->items, room * sizeof *more);
        if (more == NULL)
            return -1;
        t->items = more;
        t->room = room;
    }
    // Half full at most, so that a probe sequence stays short.
    if ((t->count + 1) * 2 > t->slot_count && index_rebuild(t, t->room * 2) != 0)
        return -1;
    size_t s = slot_of(t, a);
    struct watch_device *d = &t->items[t->count];
    *d = {};
    d->addr = a;
    t->slots[s] = (uint32_t)++t->count;
    *out = d;
    return 0;
}

static void device_free(struct watch_device *d)
{
    free(d->name);
    free(d->next_name);
}

void watch_table_forget_gone(struct watch_table *t)
{
    size_t kept = 0;
    for (size_t i = 0; i < t->count; i++) {
        if (t->items[i].gone)
            device_free(&t->items[i]);
        else
            t->items[kept++] = t->items[i];
    }
    int changed = kept != t->count;
    t->count = kept;
    t->refused = 0;
    // Fewer items fit the slots there are: the index is laid anew in place.
    if (changed) {
        memset(t->slots, 0, t->slot_count * sizeof *t->slots);
        for (size_t i = 0; i < t->count; i++)
            t->slots[slot_of(t, t->items[i].addr)] = (uint32_t)(i + 1);
    }
}

void watch_table_free(struct watch_table *t)
{
    for (size_t i = 0; i < t->count; i++)
        device_free(&t->items[i]);
    free(t->items);
    free(t->slots);
    memset(t, 0, sizeof *t);
}
