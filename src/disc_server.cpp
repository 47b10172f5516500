// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// disc_server.cpp - the discovery protocol: one UDP socket, one reply with the device's name
// for every exact probe, the name looked up afresh each time.
#include "pellsorn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

// One received datagram's sender and where it arrived: the address a reply leaves from (for a
// broadcast, the address of the interface it came in on), the header's destination, and that
// interface. has_dst is 0 when the datagram tells none of them.
struct disc_peer {
    struct sockaddr_in from;
    int has_dst;
    struct in_addr dst;
    struct in_addr to;
    int ifindex;
};

// Set by start-up, cleared by the signal report, read here before every receive.
volatile sig_atomic_t server_running = 0;

static_assert(REPLY_SIZE > REPLY_MAX, "the reply buffer holds the longest reply and a zero");

int probe_wanted(const char *rx)
{
    // strncmp stops at the token's own terminator: the bound keeps the comparison inside the
    // receive area, and no token is read past its end.
    // NOLINTBEGIN(bugprone-not-null-terminated-result)
    if (strncmp(rx, PROBE_TOKEN, RX_SIZE) == 0)
        return 1;
    if (strncmp(rx, PROBE_TOKEN PROBE_WAKEUP_SUFFIX, RX_SIZE) == 0)
        return 1;
    // NOLINTEND(bugprone-not-null-terminated-result)
    return 0;
}

int datagram_wanted(char *rx, size_t n)
{
    rx[n] = '\0';
    return probe_wanted(rx);
}

int sender_possible(const struct sockaddr_in *from, int has_ifindex, int ifindex)
{
    uint32_t a = ntohl(from->sin_addr.s_addr);
    // A reply to port 0 cannot be sent, and one to 0.0.0.0 goes to this host itself.
    if (from->sin_port == 0 || a == INADDR_ANY)
        return 0;
    if (a == INADDR_BROADCAST || IN_MULTICAST(a))
        return 0;
    // Only this host sends from loopback, and only over the loopback interface.
    if ((a >> 24) == IN_LOOPBACKNET && has_ifindex && ifindex != LOOPBACK_IFINDEX)
        return 0;
    return 1;
}

int destination_possible(struct in_addr to, int ifindex)
{
    // A loopback destination from the wire (route_localnet) would be answered from loopback
    // onto the wire, which no one there can answer to.
    return (ntohl(to.s_addr) >> 24) != IN_LOOPBACKNET || ifindex == LOOPBACK_IFINDEX;
}

int disc_socket_usable(int fd, uint32_t port)
{
    int type = 0, protocol = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM)
        return 0;
    len = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_UDP)
        return 0;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    len = sizeof addr;
    if (getsockname(fd, (struct sockaddr *)&addr, &len) != 0 || len != sizeof addr)
        return 0;
    return addr.sin_family == AF_INET && addr.sin_port == htons((uint16_t)(port & 0xffffu));
}

// What the server needs of its socket, handed over or its own. Each ignored on purpose:
// without it the server still answers every probe.
static void disc_options(int fd)
{
    int one = 1;
    // Where each probe was sent to, so that the reply leaves from that address. Without it
    // the replies leave by the address the routing table chooses.
    (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // Only for the reply to a sender on none of the interface's networks (disc_reply_to).
    (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
}

// The handed socket is PID 1's as well, which binds it with SO_REUSEADDR: on UDP that lets
// any local user bind the port beside it and take the unicast probes. Cleared on the shared
// socket, it stays cleared across the daemon's restarts. Blocking, as the server's own is.
static int disc_adopt(int fd)
{
    int zero = 0;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero);
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) != 0)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    disc_options(fd);
    return fd;
}

static int disc_open(const struct server_info *info)
{
    if (info->handed)
        return disc_adopt(info->fd);
    // Close-on-exec: the shell pipeline of every lookup must not inherit the listening socket.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DIAG_ERRNO("disc_server");
        return DISC_ERR_SOCKET;
    }
    int one = 1;
    // A second daemon may bind the port as well, but only one of the same effective user:
    // the kernel refuses SO_REUSEPORT to anyone else, where SO_REUSEADDR would let any local
    // process take the unicast probes. Ignored on purpose: without it the bind below decides.
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    disc_options(fd);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)(info->port & 0xffffu));
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) == -1) {
        DIAG_ERRNO("disc_server");
        close(fd);
        return DISC_ERR_BIND;
    }
    return fd;
}

static ssize_t disc_receive(int fd, char *rx, struct disc_peer *peer)
{
    union pktinfo_control control;
    struct iovec iov = {rx, RX_SIZE};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    memset(peer, 0, sizeof *peer);
    msg.msg_name = &peer->from;
    msg.msg_namelen = sizeof peer->from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    pktinfo_expect(&msg, &control);
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0)
        return n;
    struct in_pktinfo info;
    // A datagram queued before IP_PKTINFO was set (on a handed socket, during a restart) comes
    // with a record of interface 0 and no source: where it arrived is unknown, which is no
    // reason to take a loopback sender for a forged one.
    if (pktinfo_get(&msg, &info) && info.ipi_ifindex != 0) {
        peer->has_dst = 1;
        peer->dst = info.ipi_spec_dst;
        peer->to = info.ipi_addr;
        peer->ifindex = info.ipi_ifindex;
    }
    return n;
}

// 1 when from lies on one of the networks of the interface ifindex, 0 when on none of them.
// Read afresh each time from the kernel's list of addresses: addresses change while the
// daemon runs. Whatever cannot be read counts as on the network, so the reply stays unicast.
static int disc_on_link(int fd, int ifindex, struct in_addr from)
{
    struct ifreq slots[IFCONF_SLOTS];
    struct ifconf conf;
    memset(&conf, 0, sizeof conf);
    conf.ifc_len = (int)sizeof slots;
    conf.ifc_req = slots;
    // A full list may have left addresses out: then what is missing might be the sender's.
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0 || conf.ifc_len >= (int)sizeof slots)
        return 1;
    int found = 0;
    for (size_t i = 0; i < (size_t)conf.ifc_len / sizeof slots[0]; i++) {
        struct ifreq one = slots[i];
        if (one.ifr_addr.sa_family != AF_INET)
            continue;
        struct sockaddr_in addr;
        memcpy(&addr, &one.ifr_addr, sizeof addr);
        // An address's label ("eth0:1") names its interface up to the colon. Asked on this
        // socket: if_nametoindex would open one of its own, of a family the unit refuses.
        struct ifreq dev;
        memset(&dev, 0, sizeof dev);
        memcpy(dev.ifr_name, one.ifr_name, sizeof dev.ifr_name);
        dev.ifr_name[IF_NAMESIZE - 1] = '\0';
        char *colon = strchr(dev.ifr_name, ':');
        if (colon != NULL)
            *colon = '\0';
        if (ioctl(fd, SIOCGIFINDEX, &dev) != 0 || dev.ifr_ifindex != ifindex)
            continue;
        found = 1;
        if (ioctl(fd, SIOCGIFNETMASK, &one) != 0)
            return 1;
        struct sockaddr_in mask;
        memcpy(&mask, &one.ifr_netmask, sizeof mask);
        uint32_t m = mask.sin_addr.s_addr;
        if ((addr.sin_addr.s_addr & m) == (from.s_addr & m))
            return 1;
    }
    return found ? 0 : 1;
}

// Where the reply goes: to the sender, but for a limited broadcast from a sender on none of
// the interface's networks (a device given a static address on a link-local network), which
// no unicast reply can reach: then a limited broadcast out of that interface, to the sender's
// port. A limited broadcast never crosses a router, so nothing routed gets this.
static void disc_reply_to(int fd, const struct disc_peer *peer, struct sockaddr_in *to,
                          int *ifindex)
{
    *to = peer->from;
    *ifindex = 0;
    if (!peer->has_dst || peer->to.s_addr != htonl(INADDR_BROADCAST) || peer->ifindex <= 0)
        return;
    if (disc_on_link(fd, peer->ifindex, peer->from.sin_addr))
        return;
    to->sin_addr.s_addr = htonl(INADDR_BROADCAST);
    *ifindex = peer->ifindex;
}

static void disc_answer(int fd, char *name, struct disc_peer *peer)
{
    char reply[REPLY_SIZE];
    // A failed lookup has written its own diagnostic and left the previous name in place.
    (void)get_name(name, NAME_SIZE);
    int len = snprintf(reply, sizeof reply, REPLY_FORMAT, name);
    if (len < 0)
        return;
    if ((size_t)len >= sizeof reply)
        len = (int)sizeof reply - 1;

    struct sockaddr_in to;
    int ifindex;
    disc_reply_to(fd, peer, &to, &ifindex);
    struct iovec iov = {reply, (size_t)len};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    union pktinfo_control control;
    if (peer->has_dst) {
        // The source address; the interface is left to the routing table, as for a reply
        // from an unbound socket, but for a broadcast to an off-link sender.
        pktinfo_put(&msg, &control, ifindex, peer->dst);
    }
    // A lost reply is the client's to retry; the server has no one to tell.
    (void)sendmsg(fd, &msg, 0);
}

static void disc_pause(void)
{
    struct timespec left = {0, RECV_FAIL_PAUSE_NS};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int disc_server(const struct server_info *info)
{
    char rx[RX_SIZE + 1];
    char name[NAME_SIZE];
    memset(name, 0, sizeof name);

    int fd = disc_open(info);
    if (fd < 0)
        return fd;

    while (server_running) {
        struct disc_peer peer;
        ssize_t n = disc_receive(fd, rx, &peer);
        if (n < 0) {
            // An interrupted wait is no failure; anything else is said once per failed call,
            // and waited out a little, so that a failure that persists costs no CPU. Either
            // way back to the top, where a cleared flag is seen.
            if (errno != EINTR) {
                DIAG_ERRNO("disc_server");
                disc_pause();
            }
            continue;
        }
        // Impossible senders cost nothing: no lookup, no reply, no diagnostic.
        if (datagram_wanted(rx, (size_t)n) &&
            sender_possible(&peer.from, peer.has_dst, peer.ifindex) &&
            (!peer.has_dst || destination_possible(peer.to, peer.ifindex)))
            disc_answer(fd, name, &peer);
    }
    close(fd);
    return DISC_OK;
}
