// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_devices.cpp - the senders already heard from: each address once, the name last
// printed for it and its link-layer address, and the kinds of odd datagram already said of
// it. It prints nothing: the exchange keeps its notes here, and the printer its names.
#include "probe.h"

#include <stdlib.h>
#include <string.h>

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

int devices_rename(struct device_list *devices, struct in_addr from, const char *name,
                   size_t len, struct device **out)
{
    struct device *d = device_at(devices, from);
    *out = d;
    if (d == NULL)
        return -1;
    if (d->name != NULL && d->len == len && memcmp(d->name, name, len) == 0)
        return 0;
    char *copy = (char *)malloc(len + 1);
    if (copy == NULL)
        return -1;
    memcpy(copy, name, len);
    copy[len] = '\0';
    if (d->name == NULL)
        devices->named++;
    free(d->name);
    d->name = copy;
    d->len = len;
    return 1;
}

int note_sender_once(struct device_list *devices, struct in_addr from, unsigned kind)
{
    struct device *d = device_at(devices, from);
    if (d == NULL || (d->noted & kind))
        return 0;
    d->noted |= kind;
    return 1;
}

void devices_free(struct device_list *devices)
{
    for (size_t i = 0; i < devices->count; i++)
        free(devices->items[i].name);
    free(devices->items);
    memset(devices, 0, sizeof *devices);
}
