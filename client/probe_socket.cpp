// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_socket.cpp - the client's one UDP socket: how it is set up, how a probe leaves by
// the interface it is meant for, and what one received datagram tells.
#include "pktinfo.h"
#include "probe.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int socket_open(const struct options *o)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say("socket: %s", strerror(errno));
        return -1;
    }
    int one = 1;
    int size = RECEIVE_BUFFER_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
        say("SO_BROADCAST: %s", strerror(errno));
    // Tells each reply's interface.
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
        say("IP_PKTINFO: %s", strerror(errno));
    // Past the system's limit only with privilege; the ordinary request is capped, not refused.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (o->source_port != 0) {
        struct sockaddr_in local;
        memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        local.sin_port = htons((uint16_t)o->source_port);
        if (bind(fd, (const struct sockaddr *)(const void *)&local, sizeof local) != 0) {
            say("source port %ld: %s", o->source_port, strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

static void message_init(struct msghdr *msg, struct sockaddr_in *addr, struct iovec *iov)
{
    memset(msg, 0, sizeof *msg);
    msg->msg_name = addr;
    msg->msg_namelen = sizeof *addr;
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
}

// Sends one probe to a target. A probe for an interface is pinned to it, so that its
// broadcast leaves there whatever the routes say (with no default route, or one elsewhere).
int socket_send_probe(int fd, const struct target *t, const char *probe_text)
{
    // sendmsg takes writable pointers for what it only reads.
    char text[sizeof PROBE_WAKEUP_TOKEN];
    snprintf(text, sizeof text, "%s", probe_text);
    struct sockaddr_in to = t->to;
    struct iovec iov = {text, strlen(text)};
    struct msghdr msg;
    message_init(&msg, &to, &iov);
    union pktinfo_control control;
    if (t->ifindex != 0)
        pktinfo_put(&msg, &control, (int)t->ifindex, t->source);
    return sendmsg(fd, &msg, 0) < 0 ? -1 : 0;
}

int socket_receive(int fd, char *buf, size_t cap, struct in_addr *from, unsigned *ifindex,
                   int *flags)
{
    struct sockaddr_in sender;
    union pktinfo_control control;
    struct iovec iov = {buf, cap};
    struct msghdr msg;
    message_init(&msg, &sender, &iov);
    pktinfo_expect(&msg, &control);
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0)
        return -1;
    *from = sender.sin_addr;
    *flags = msg.msg_flags;
    struct in_pktinfo info;
    *ifindex = pktinfo_get(&msg, &info) ? (unsigned)info.ipi_ifindex : 0;
    return (int)n;
}
