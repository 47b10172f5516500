// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// pktinfo.h - the IP_PKTINFO control message, as the daemon and the client both send and read
// it: where a datagram leaves from (and by which interface), and where one arrived.
#ifndef PELLSORN_PKTINFO_H
#define PELLSORN_PKTINFO_H

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

// Room for the record either way, and to spare for others that the options of a socket handed
// over may add on receipt; aligned as a cmsghdr must be.
#define PKTINFO_SPACE 64                // bytes
union pktinfo_control {
    char buf[PKTINFO_SPACE];
    struct cmsghdr align;
};

// Puts one IP_PKTINFO control message into msg, in control: the datagram leaves from
// spec_dst and, unless ifindex is 0, by that interface. The daemon's replies and the
// client's pinned probes both send this way.
static inline void pktinfo_put(struct msghdr *msg, union pktinfo_control *control, int ifindex,
                               struct in_addr spec_dst)
{
    memset(control, 0, sizeof *control);
    msg->msg_control = control->buf;
    msg->msg_controllen = CMSG_SPACE(sizeof(struct in_pktinfo));
    struct cmsghdr *c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo info;
    memset(&info, 0, sizeof info);
    info.ipi_ifindex = ifindex;
    info.ipi_spec_dst = spec_dst;
    memcpy(CMSG_DATA(c), &info, sizeof info);
}

// Makes room in control for what recvmsg tells of a datagram's arrival.
static inline void pktinfo_expect(struct msghdr *msg, union pktinfo_control *control)
{
    msg->msg_control = control->buf;
    msg->msg_controllen = sizeof control->buf;
}

// After recvmsg: 1 with the datagram's IP_PKTINFO record in info, or 0 when it came with none.
static inline int pktinfo_get(struct msghdr *msg, struct in_pktinfo *info)
{
    int found = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != NULL; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            memcpy(info, CMSG_DATA(c), sizeof *info);
            found = 1;
        }
    }
    return found;
}

#endif
