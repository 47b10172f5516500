// SPDX-License-Identifier: MIT
// probe_reply.cpp - what a received datagram is: a device's reply and the name in it, or an
// odd datagram of some kind. The client and the name-service module judge replies with this
// one routine, so that both read what a device sends alike.
#include "probe.h"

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
