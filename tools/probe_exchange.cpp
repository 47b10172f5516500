// probe_exchange.cpp - the probe rounds on their schedule and the datagrams that come back,
// until the wait is over or the answers asked for are in; what the run's status is.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

// What one run holds while it probes and listens.
struct exchange {
    const struct options *o;
    struct target_list *targets;
    int fd;
    double round_ms;          // when the latest round left
    struct tally tally;
    struct device_list devices;
    unsigned cached_ifindex;  // the interface name looked up last
    char cached_ifname[IFNAMSIZ];
};

// One probe to every target. A send that fails skips that probe only: a firewall, a rate
// limit or a link flap may let the next one through. Each error is said once a target.
static void send_round(struct exchange *x, long round)
{
    x->round_ms = clock_ms();
    for (size_t i = 0; i < x->targets->count; i++) {
        struct target *t = &x->targets->items[i];
        if (socket_send_probe(x->fd, t, x->o->probe_text) != 0) {
            unsigned e = (unsigned)errno % 256u;
            uint64_t bit = (uint64_t)1 << (e % 64u);
            if (!(t->errors_said[e / 64u] & bit))
                say("send to %s: %s", t->label, strerror(errno));
            t->errors_said[e / 64u] |= bit;
            continue;
        }
        t->probes_sent++;
        x->tally.probes_sent++;
        if (x->o->verbose)
            say("probe %ld of %ld to %s", round + 1, x->o->probes, t->label);
    }
}

static const char *interface_name(struct exchange *x, unsigned ifindex)
{
    if (ifindex == 0)
        return "";
    if (ifindex != x->cached_ifindex) {
        if (if_indextoname(ifindex, x->cached_ifname) == NULL)
            snprintf(x->cached_ifname, sizeof x->cached_ifname, "#%u", ifindex);
        x->cached_ifindex = ifindex;
    }
    return x->cached_ifname;
}

// Says, with -v, a sender's odd datagram, once for each sender and kind.
static void note_odd(struct exchange *x, struct in_addr from, unsigned kind)
{
    if (!x->o->verbose || !note_sender_once(&x->devices, from, kind))
        return;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from, addr, sizeof addr);
    if (kind == NOTED_OTHER)
        say("reply from %s, not from %s: printed, but %s has not answered", addr,
            x->o->address, x->o->address);
    else if (kind == NOTED_TOO_LONG)
        say("datagram longer than %d bytes from %s: no reply, ignored", DATAGRAM_BYTES, addr);
    else
        say("datagram without \"" REPLY_PREFIX "\" from %s: no reply, ignored", addr);
}

// Judges one datagram: 0, or what print_reply says went wrong (negative).
static int take_datagram(struct exchange *x, const char *buf, size_t n, int flags,
                         struct in_addr from, unsigned ifindex)
{
    double ms = clock_ms() - x->round_ms;
    const char *name = NULL;
    size_t len = 0;
    unsigned odd = reply_parse(buf, n, flags, &name, &len);
    if (odd != 0) {
        note_odd(x, from, odd);
        return 0;
    }
    int from_address = x->targets->items[0].to.sin_addr.s_addr == from.s_addr;
    if (x->targets->unicast && !from_address) {
        x->tally.others_answered++;
        note_odd(x, from, NOTED_OTHER);
    }
    int printed = print_reply(x->o, &x->devices, from, name, len, interface_name(x, ifindex), ms);
    if (printed < 0)
        return printed;
    if (x->targets->unicast && from_address)
        x->tally.address_answered = 1;
    return 0;
}

static int answers_complete(const struct exchange *x)
{
    if (x->targets->unicast && x->tally.address_answered)
        return 1;
    return x->o->wanted_devices > 0 && x->devices.named >= (size_t)x->o->wanted_devices;
}

// Reads the datagrams waiting, until none is left or the clock reaches until_ms, so that a
// flood cannot hold back a probe or the end of the run. 0, or negative when the run must end.
static int receive_until(struct exchange *x, double until_ms)
{
    do {
        char buf[DATAGRAM_BYTES];
        struct in_addr from;
        unsigned ifindex;
        int flags;
        int n = socket_receive(x->fd, buf, sizeof buf, &from, &ifindex, &flags);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return 0;
        if (n < 0)
            continue;  // an error report of an earlier send: nothing to print
        int taken = take_datagram(x, buf, (size_t)n, flags, from, ifindex);
        if (taken < 0)
            return taken;
        if (answers_complete(x))
            return 0;
    } while (clock_ms() < until_ms);
    return 0;
}

// The closing message of a run that heard nothing: the targets that really were probed.
static void say_silent_targets(const struct target_list *t, long wait_ms)
{
    size_t room = 1;
    for (size_t i = 0; i < t->count; i++)
        room += sizeof t->items[i].label + 2;
    char *list = (char *)malloc(room);
    if (list == NULL) {
        say("no reply within %ld ms", wait_ms);
        return;
    }
    size_t used = 0;
    list[0] = '\0';
    for (size_t i = 0; i < t->count; i++)
        if (t->items[i].probes_sent > 0)
            used += (size_t)snprintf(list + used, room - used, "%s %s", used ? "," : "",
                                     t->items[i].label);
    say("no reply within %ld ms on%s", wait_ms, list);
    free(list);
}

// The status of a run that listened to its end, and what it says when nothing (enough) came.
static int closing_status(const struct exchange *x)
{
    const struct options *o = x->o;
    if (x->tally.probes_sent == 0)
        return EXIT_NOT_SENT;
    int any_device = !x->targets->unicast && o->wanted_devices == 0 && x->devices.named > 0;
    if (answers_complete(x) || any_device)
        return EXIT_ANSWERED;
    if (x->targets->unicast) {
        say("no reply from %s within %ld ms%s", o->address, o->wait_ms,
            x->tally.others_answered ? " (other addresses answered)" : "");
    } else if (o->wanted_devices > 0) {
        say("%zu of %ld devices answered within %ld ms", x->devices.named, o->wanted_devices,
            o->wait_ms);
    } else {
        say_silent_targets(x->targets, o->wait_ms);
    }
    if (x->devices.named == 0)
        print_firewall_pointer();
    return EXIT_SILENCE;
}

// Probe rounds at 0, 1/N, 2/N ... of the wait, listening all along. 0, or negative when the
// run must end at once (standard output failed, or no memory).
static int probe_and_listen(struct exchange *x)
{
    const struct options *o = x->o;
    double start = clock_ms();
    double deadline = start + (double)o->wait_ms;
    long round = 0;
    for (;;) {
        double now = clock_ms();
        double next = start + (double)(round * o->wait_ms) / (double)o->probes;
        if (round < o->probes && now >= next) {
            send_round(x, round++);
            continue;
        }
        if (now >= deadline)
            return 0;
        double until = round < o->probes && next < deadline ? next : deadline;
        struct pollfd pfd = {x->fd, POLLIN, 0};
        int ready = poll(&pfd, 1, (int)(until - now + 0.999));
        if (ready < 0 && errno != EINTR) {
            say("poll: %s", strerror(errno));
            return 0;
        }
        if (ready > 0) {
            int received = receive_until(x, until);
            if (received < 0)
                return received;
        }
        if (answers_complete(x))
            return 0;
    }
}

int exchange_run(const struct options *o, struct target_list *targets)
{
    static struct exchange x;  // zero: nothing sent, nothing heard
    x.o = o;
    x.targets = targets;
    x.fd = socket_open(o);
    if (x.fd < 0)
        return EXIT_NOT_SENT;
    int ended = probe_and_listen(&x);
    close(x.fd);
    // Out of memory (said) ends the run early; what was printed still counts.
    int status = ended == -2 ? EXIT_OUTPUT : closing_status(&x);
    devices_free(&x.devices);
    return status;
}
