// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// fuzz_reply.cpp - the judgement of a received datagram that the client and the name-service
// module share: a reply exactly when the datagram was not cut and starts with the prefix, its
// name then all that follows, inside the datagram; anything else one kind of odd datagram.
// And of its sender: impossible exactly for 0.0.0.0, the limited broadcast, multicast and
// (unless a probe went there) loopback; a device the host reaches directly exactly when it
// came in on an interface known, none of whose networks is a loopback one, inside one of
// them and at none's broadcast, and is no address of the host's.
#include "fuzz_check.h"
#include "probe.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

// The sender, read from the same bytes: its address, the interface it came in on (0: not
// known), and up to four networks of the host, each an interface, the host's address, a
// prefix length and two flags (loopback, a broadcast set).
static void sender_contract(const uint8_t *data, size_t size)
{
    if (size < 5)
        return;
    struct in_addr from;
    memcpy(&from, data, sizeof from);
    unsigned ifindex = data[4] % 4u;
    struct network nets[4];
    struct target_list t;
    memset(&t, 0, sizeof t);
    t.networks = nets;
    for (size_t at = 5; at + 6 <= size && t.network_count < 4; at += 6) {
        struct network *w = &nets[t.network_count++];
        memset(w, 0, sizeof *w);
        w->ifindex = data[at] % 4u;
        uint32_t own;
        memcpy(&own, data + at + 1, sizeof own);
        w->own = ntohl(own);
        unsigned bits = (data[at + 5] & 0x3fu) % 33u;
        w->mask = bits > 0 ? ~0u << (32 - bits) : 0;
        w->net = w->own & w->mask;
        w->loopback = (data[at + 5] & 0x40u) != 0;
        w->broadcast = (data[at + 5] & 0x80u) ? (w->net | ~w->mask) : 0;
    }
    uint32_t a = ntohl(from.s_addr);
    int forged = a == 0 || a == 0xffffffffu || (a >> 28) == 14u;
    int loop = (a >> 24) == 127u;
    FUZZ_CHECK(sender_impossible(from, 0) == (forged || loop),
               "a sender no device can be taken, or a possible one refused");
    FUZZ_CHECK(sender_impossible(from, 1) == forged,
               "a loopback reply to a probe to loopback refused, or a forged one taken");
    int own = 0, on_loopback = 0, at_broadcast = 0, inside = 0;
    for (size_t i = 0; i < t.network_count; i++) {
        const struct network *w = &nets[i];
        own |= a == w->own || (w->broadcast != 0 && a == w->broadcast);
        if (w->ifindex != ifindex)
            continue;
        on_loopback |= w->loopback;
        if ((a & w->mask) != w->net)
            continue;
        if (~w->mask > 1u && a == (w->net | ~w->mask))
            at_broadcast = 1;
        else
            inside = 1;
    }
    int direct = ifindex != 0 && !forged && !loop && !own && !on_loopback && !at_broadcast && inside;
    FUZZ_CHECK(sender_direct(&t, from, ifindex) == direct,
               "a reply from this host, a forgery or off the link taken, or a device's refused");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sender_contract(data, size);
    // The first byte picks recvmsg's flags; the rest is the datagram, in a buffer of its own
    // size, so that a read past it is caught.
    int flags = size > 0 && (data[0] & 1) ? MSG_TRUNC : 0;
    size_t n = size > 0 ? size - 1 : 0;
    char *buf = (char *)malloc(n > 0 ? n : 1);
    if (n > 0)
        memcpy(buf, data + 1, n);
    const char *name = NULL;
    size_t len = 0;
    unsigned kind = reply_parse(buf, n, flags, &name, &len);
    int is_reply = !flags && n >= REPLY_PREFIX_LEN &&
                   memcmp(data + 1, REPLY_PREFIX, REPLY_PREFIX_LEN) == 0;
    FUZZ_CHECK((kind == 0) == (is_reply != 0), "a reply judged odd, or an odd datagram a reply");
    if (kind == 0) {
        FUZZ_CHECK(name == buf + REPLY_PREFIX_LEN && len == n - REPLY_PREFIX_LEN,
                   "the name is not all that follows the prefix");
    } else {
        FUZZ_CHECK(kind == (flags ? NOTED_TOO_LONG : NOTED_NO_REPLY),
                   "an odd datagram of the wrong kind");
    }
    free(buf);
    return 0;
}
