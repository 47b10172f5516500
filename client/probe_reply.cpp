// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_reply.cpp - what a received datagram is: a device's reply and the name in it, or an
// odd datagram of some kind; and whether its sender can be a device at all, by its address
// alone. The client and the name-service module judge replies with these routines, so that
// both read what a device sends, and who may send it, alike.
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

int reply_name_is(const char *name, size_t len, const char *want, size_t want_len)
{
    // Bytes alone: names are no text of any charset, and none is folded.
    return len == want_len && memcmp(name, want, len) == 0;
}

int sender_impossible(struct in_addr from, int loopback_probed)
{
    uint32_t a = ntohl(from.s_addr);
    // As the daemon judges its senders: these are forged, or this host's own.
    if (a == INADDR_ANY || a == INADDR_BROADCAST || IN_MULTICAST(a))
        return 1;
    return (a >> 24) == IN_LOOPBACKNET && !loopback_probed;
}
