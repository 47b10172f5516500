// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_exchange.cpp - one search: the probes on their schedule and the datagrams that come
// back, each reply handed to the caller, until the last probe's wait is over, every address
// answered, or the caller has what it wants. It writes nothing to standard output and keeps
// no state of the process, so that a library can search with it.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// What one search holds while it probes and listens.
struct exchange {
    const struct options *o;
    struct target_list *targets;
    const struct exchange_hooks *hooks;
    struct tally *tally;
    int fd;
    double start_ms;          // when the search began: its first round
    double first_probe_ms;    // its first probe that left (0: none yet)
    double end_ms;            // when the latest probe's wait is over
    size_t broadcasts;        // targets of the rounds
    long round;               // rounds sent
    double spacing_ms;        // between two unicast probes: the rate
    double next_unicast_ms;   // the pace: the next slot, no unicast probe before
    double *recent;           // the latest unicast probes' times, a tenth of a second's worth
    size_t recent_room, recent_at;
    long pass;                // the next unicast probe: its number, to the target at cursor
    size_t cursor;
    size_t unanswered;        // unicast addresses yet to answer
    struct device_list notes; // odd senders already said
    int loopback_probed;      // a probe went to loopback: its replies come from there
    unsigned cached_ifindex;  // the interface name looked up last
    char cached_ifname[IFNAMSIZ];
};

// One probe to one target. A send that fails skips that probe only: a firewall, a rate limit
// or a link flap may let the next one through. Each error is said once a target, until a
// caller that searches again clears what was said (a watch, once the sends work again).
static void send_probe(struct exchange *x, struct target *t, long number)
{
    double now = clock_ms();
    if (t->first_ms == 0)
        t->first_ms = now;
    if (socket_send_probe(x->fd, t, x->o->probe_text) != 0) {
        // A sweep's addresses share one route, and mostly one error: said once for them all.
        int sweep = t->kind == TARGET_UNICAST && x->targets->unicast_count > 1;
        uint64_t *said = sweep ? x->targets->sweep_errors_said : t->errors_said;
        if (sweep)
            x->targets->sweep_failed++;
        else
            t->sends_failed++;
        unsigned e = (unsigned)errno % 256u;
        uint64_t bit = (uint64_t)1 << (e % 64u);
        if (!(said[e / 64u] & bit))
            say("send to %s: %s%s", t->label, strerror(errno),
                said == t->errors_said ? "" : " (said once for every address)");
        said[e / 64u] |= bit;
        return;
    }
    if (x->first_probe_ms == 0)
        x->first_probe_ms = now;
    t->probes_sent++;
    x->tally->probes_sent++;
    x->tally->last_probe_ms = now;
    if (x->o->verbose)
        say("probe %ld of %ld to %s", number + 1, x->o->probes, t->label);
}

// One probe to every broadcast target.
static void send_round(struct exchange *x)
{
    for (size_t i = 0; i < x->targets->count; i++)
        if (x->targets->items[i].kind == TARGET_BROADCAST)
            send_probe(x, &x->targets->items[i], x->round);
    x->round++;
}

// When the next unicast probe is due (INFINITY: none is left), the cursor moved past the
// addresses that answered. Probe k of an address is due k/N of the wait after its first.
static double next_unicast_due(struct exchange *x)
{
    const struct target_list *t = x->targets;
    while (x->pass < x->o->probes && x->unanswered > 0) {
        for (; x->cursor < t->count; x->cursor++) {
            const struct target *n = &t->items[x->cursor];
            if (n->kind != TARGET_UNICAST || n->answered)
                continue;
            double due = x->pass == 0 ? 0
                                      : n->first_ms + (double)(x->pass * x->o->wait_ms) / (double)x->o->probes;
            // The oldest of a tenth's worth of probes a tenth of a second back, at least.
            double window = x->recent[x->recent_at] + 100.0;
            if (due < x->next_unicast_ms)
                due = x->next_unicast_ms;
            return due > window ? due : window;
        }
        x->cursor = 0;
        x->pass++;
    }
    return INFINITY;
}

static void send_unicast(struct exchange *x)
{
    struct target *t = &x->targets->items[x->cursor++];
    int first = t->first_ms == 0;
    double slot = x->next_unicast_ms;
    int sent_before = t->probes_sent;
    send_probe(x, t, x->pass);
    double now = clock_ms();
    // Slot after slot, so that the waits' own delays (a timer's slack is tens of microseconds)
    // do not slow the rate; a probe later than a slot and a millisecond starts the slots anew,
    // so that the ones missed are not made up in a burst, and the window of recent probes
    // holds any tenth of a second to a tenth of the rate.
    double late = now - slot;
    x->next_unicast_ms = late > x->spacing_ms + 1.0 ? now + x->spacing_ms : slot + x->spacing_ms;
    x->recent[x->recent_at] = now;
    x->recent_at = (x->recent_at + 1) % x->recent_room;
    double over = t->first_ms + (double)x->o->wait_ms;
    double last = now + (double)x->o->wait_ms / (double)x->o->probes;
    if (over > x->end_ms)
        x->end_ms = over;
    if (last > x->end_ms)
        x->end_ms = last;
    x->tally->unicast_sent += (size_t)(t->probes_sent - sent_before);
    x->tally->addresses_probed += first;
    if (x->hooks->progress != NULL)
        x->hooks->progress(x->hooks->ctx, x->tally, x->targets->unicast_count);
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
    struct device_list *notes = x->hooks->notes != NULL ? x->hooks->notes : &x->notes;
    // A list kept across searches is bounded: a sender past the bound is not said.
    if (!x->o->verbose || (notes->count >= MAX_WATCHED && x->hooks->notes != NULL) ||
        !note_sender_once(notes, from, kind))
        return;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from, addr, sizeof addr);
    if (kind == NOTED_OTHER && x->o->address_count == 1 && strpbrk(x->o->address, "/-") == NULL)
        say("reply from %s, not from %s: printed, but %s has not answered", addr,
            x->o->address, x->o->address);
    else if (kind == NOTED_OTHER)
        say("reply from %s, not an address probed: printed", addr);
    else if (kind == NOTED_IMPOSSIBLE)
        say("datagram from %s, an address no device sends from: ignored", addr);
    else if (kind == NOTED_TOO_LONG)
        say("datagram longer than %d bytes from %s: no reply, ignored", DATAGRAM_BYTES, addr);
    else
        say("datagram without \"" REPLY_PREFIX "\" from %s: no reply, ignored", addr);
}

// When the probe that a reply answers left, at the latest: the first probe to its address, or
// the first round to a broadcast that reached it; identical probes leave no later one to be
// sure of, and a time from the first never under-reports.
static double answered_probe_ms(struct exchange *x, const struct address_slot *slots, size_t n,
                                unsigned ifindex)
{
    double best = INFINITY;
    for (size_t i = 0; i < n; i++) {
        const struct target *t = &x->targets->items[slots[i].index];
        if (t->probes_sent > 0 && t->first_ms < best)
            best = t->first_ms;
    }
    for (size_t i = 0; i < x->targets->count && x->broadcasts > 0; i++) {
        const struct target *t = &x->targets->items[i];
        if (t->kind == TARGET_BROADCAST && t->probes_sent > 0 &&
            (t->ifindex == 0 || t->ifindex == ifindex) && t->first_ms < best)
            best = t->first_ms;
    }
    return best != INFINITY ? best : x->first_probe_ms;
}

// Judges one datagram: 0, or what the caller's hook says (1: enough; negative: an error).
static int take_datagram(struct exchange *x, const char *buf, size_t n, int flags,
                         struct in_addr from, unsigned ifindex)
{
    double now = clock_ms();
    if (sender_impossible(from, x->loopback_probed)) {
        note_odd(x, from, NOTED_IMPOSSIBLE);
        return 0;
    }
    const char *name = NULL;
    size_t len = 0;
    unsigned odd = reply_parse(buf, n, flags, &name, &len);
    if (odd != 0) {
        note_odd(x, from, odd);
        return 0;
    }
    size_t count = 0;
    const struct address_slot *slots = targets_at(x->targets, from, &count);
    if (x->targets->unicast && count == 0) {
        x->tally->others_answered++;
        note_odd(x, from, NOTED_OTHER);
    }
    for (size_t i = 0; i < count; i++) {
        struct target *t = &x->targets->items[slots[i].index];
        if (!t->answered) {
            t->answered = 1;
            x->unanswered--;
        }
        x->tally->address_answered = 1;
    }
    struct reply r;
    r.from = from;
    r.name = name;
    r.len = len;
    r.ifname = interface_name(x, ifindex);
    r.ifindex = ifindex;
    r.ms = now - answered_probe_ms(x, slots, count, ifindex);
    r.on_link = sender_on_link(x->targets, from, ifindex);
    return x->hooks->reply(x->hooks->ctx, &r);
}

static int stopped(const struct exchange *x)
{
    return x->hooks->stop != NULL && *x->hooks->stop;
}

// One datagram that is waiting, judged: 1 with what take_datagram said in *taken, or 0 when
// none is waiting.
static int receive_one(struct exchange *x, int *taken)
{
    char buf[DATAGRAM_BYTES];
    struct in_addr from;
    unsigned ifindex;
    int flags;
    int n = socket_receive(x->fd, buf, sizeof buf, &from, &ifindex, &flags);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    // n < 0: an error report of an earlier send, nothing to print.
    *taken = n < 0 ? 0 : take_datagram(x, buf, (size_t)n, flags, from, ifindex);
    return 1;
}

// Once the caller has what it wants, what already came is handed to it too, up to a bound,
// without waiting: another device's reply that arrived with the one that ended the run.
static void receive_queued(struct exchange *x)
{
    int taken = 0;
    for (int i = 0; i < DRAIN_DATAGRAMS && taken >= 0 && receive_one(x, &taken); i++)
        continue;
}

// Reads the datagrams waiting, until none is left or the clock reaches until_ms, so that a
// flood cannot hold back a probe or the end of the run. 0, or nonzero when the run must end.
static int receive_until(struct exchange *x, double until_ms)
{
    do {
        int taken = 0;
        if (!receive_one(x, &taken))
            return 0;
        if (taken > 0 && x->hooks->drain)
            receive_queued(x);
        if (taken != 0)
            return taken;
        if (x->targets->unicast && x->unanswered == 0)
            return 0;
    } while (clock_ms() < until_ms && !stopped(x));
    return 0;
}

// Waits for a datagram until until_ms, or a signal of the caller's.
static int wait_readable(struct exchange *x, double until_ms)
{
    double left = until_ms - clock_ms();
    if (left < 0)
        left = 0;
    struct timespec ts;
    ts.tv_sec = (time_t)(left / 1000.0);
    ts.tv_nsec = (long)((left - (double)ts.tv_sec * 1000.0) * 1e6);
    if (ts.tv_nsec > 999999999L)
        ts.tv_nsec = 999999999L;
    struct pollfd pfd = {x->fd, POLLIN, 0};
    int ready = ppoll(&pfd, 1, &ts, x->hooks->wait_mask);
    if (ready < 0 && errno != EINTR)
        say("poll: %s", strerror(errno));
    return ready > 0;
}

// Broadcast rounds at 0, 1/N, 2/N ... of the wait; unicast probes one after another at the
// rate, each address's retries 1/N of the wait apart; listening all along.
static int probe_and_listen(struct exchange *x)
{
    const struct options *o = x->o;
    for (;;) {
        if (stopped(x)) {
            x->tally->stopped = 1;
            return 0;
        }
        double now = clock_ms();
        double next_round = x->broadcasts > 0 && x->round < o->probes
                                ? x->start_ms + (double)(x->round * o->wait_ms) / (double)o->probes
                                : INFINITY;
        if (now >= next_round) {
            send_round(x);
            continue;
        }
        double due = next_unicast_due(x);
        if (now >= due) {
            send_unicast(x);
            continue;
        }
        if (x->targets->unicast && x->unanswered == 0)
            return 0;
        if (next_round == INFINITY && due == INFINITY && now >= x->end_ms)
            return 0;
        // The end counts once nothing is left to send: every probe moves it on.
        double until = next_round < due ? next_round : due;
        if (until == INFINITY)
            until = x->end_ms;
        if (wait_readable(x, until)) {
            int received = receive_until(x, until);
            if (received != 0)
                return received > 0 ? 0 : received;
        }
    }
}

int exchange_search(const struct options *o, struct target_list *targets,
                    const struct exchange_hooks *hooks, struct tally *tally)
{
    struct exchange x = {};
    x.o = o;
    x.targets = targets;
    x.hooks = hooks;
    x.tally = tally;
    // Options that only options_defaults made (the name-service module's) have no rate.
    long rate = o->rate > 0 ? o->rate : DEFAULT_RATE;
    x.spacing_ms = 1000.0 / (double)rate;
    x.recent_room = (size_t)(rate + 9) / 10;
    x.recent = (double *)malloc(x.recent_room * sizeof *x.recent);
    if (x.recent == NULL) {
        say("out of memory");
        return -1;
    }
    for (size_t i = 0; i < x.recent_room; i++)
        x.recent[i] = -HUGE_VAL;
    for (size_t i = 0; i < targets->count; i++) {
        struct target *t = &targets->items[i];
        t->answered = 0;
        t->first_ms = 0;
        t->sends_failed = 0;
        x.broadcasts += t->kind == TARGET_BROADCAST;
        x.loopback_probed |= (ntohl(t->to.sin_addr.s_addr) >> 24) == IN_LOOPBACKNET;
    }
    x.unanswered = targets->unicast_count;
    targets->sweep_failed = 0;
    x.fd = socket_open(o);
    if (x.fd < 0) {
        int e = errno;  // why, for a caller that says it (the name-service module)
        free(x.recent);
        errno = e;
        return -1;
    }
    x.start_ms = clock_ms();
    if (x.broadcasts > 0)
        x.end_ms = x.start_ms + (double)o->wait_ms;
    int ended = probe_and_listen(&x);
    close(x.fd);
    free(x.recent);
    devices_free(&x.notes);
    return ended;
}
