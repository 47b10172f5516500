// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_reply.cpp - what a received datagram is: a device's reply and the name in it, or an
// odd datagram of some kind; and whether its sender can be a device at all. The client and
// the name-service module judge replies with these routines, so that both read what a device
// sends, and who may send it, alike.
#include "probe.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

unsigned reply_parse(const char *buf, size_t n, int flags, const char **name, size_t *len)
{
    // Cut by the kernel: the name read would be only part of what the device sent.
    if (flags & MSG_TRUNC)
        return NOTED_TOO_LONG;
    if (n < REPLY_PREFIX_LEN || memcmp(buf, REPLY_PREFIX, REPLY_PREFIX_LEN) != 0)
        return NOTED_NO_REPLY;
    *name = buf + REPLY_PREFIX_LEN;
    *len = n - REPLY_PREFIX_LEN;
    return 0;
}

int sender_impossible(struct in_addr from, int loopback_probed)
{
    uint32_t a = ntohl(from.s_addr);
    // As the daemon judges its senders: these are forged, or this host's own.
    if (a == INADDR_ANY || a == INADDR_BROADCAST || IN_MULTICAST(a))
        return 1;
    return (a >> 24) == IN_LOOPBACKNET && !loopback_probed;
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
        if ((a & w->mask) != w->net)
            continue;
        // A /31 has no broadcast: both its addresses are hosts.
        if (~w->mask > 1u && a == (w->net | ~w->mask))
            return 0;
        inside = 1;
    }
    return inside;
}
