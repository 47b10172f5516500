// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_watch.cpp - -W: a search every interval, and one line each change: "+" a device that
// answers for the first time, "~" one that answers by another name, "-" one that missed
// --gone searches in a row; until SIGINT, SIGTERM or SIGHUP, a failed write or a closed
// pipe, or -n/-N met. Each search looks up the interfaces and their addresses anew.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop_asked;

static void on_stop_signal(int sig)
{
    (void)sig;
    stop_asked = 1;
}

struct watch {
    const struct options *o;
    struct options relook;    // the options of the later lookups of targets: quiet
    struct watch_table table;
    struct device_list notes; // the odd senders said with -v, once a watch
    int done;                 // -N's device answered, or -n's devices are there
    int blind;                // the latest lookup found nothing to probe (said)
    int mac_lookups;          // of the neighbour table, in this search
    struct exporter exporter; // --sd-file, --metrics-file
};

static double realtime_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// One event line, out at once: 0, or -2 when standard output failed (said).
static int print_event(struct watch *w, struct watch_device *d, char event)
{
    // Each look-up reads the whole neighbour table, which a flood of senders makes long: a
    // search makes MAC_LOOKUPS of them at most, and a device past them shows none yet.
    if (d->mac[0] == '\0' && d->ifname[0] != '\0' && w->mac_lookups < MAC_LOOKUPS) {
        w->mac_lookups++;
        (void)neigh_mac(d->addr, d->ifname, d->mac);
    }
    if (export_event(&w->exporter, d->addr, d->name, d->len, d->ifname, d->mac, event) != 0)
        say("out of memory: %s left out of the files for Prometheus", inet_ntoa(d->addr));
    struct record_marks marks = {event, w->o->link ? d->on_link : -1, d->mac};
    print_record(w->o, d->addr, d->name, d->len, d->ifname, d->ms, &marks);
    return output_check() == 0 ? 0 : -2;
}

// A copy of a name into *slot, whose old text goes: 0, or -1 without memory.
static int name_keep(char **slot, size_t *slot_len, const char *name, size_t len)
{
    char *copy = (char *)realloc(*slot, len + 1);
    if (copy == NULL)
        return -1;
    memcpy(copy, name, len);
    copy[len] = '\0';
    *slot = copy;
    *slot_len = len;
    return 0;
}

static int take_named(struct watch *w, const struct reply *r)
{
    const struct options *o = w->o;
    if (!reply_name_is(r->name, r->len, o->find_name, o->find_len))
        return 0;
    w->done = 1;
    return print_named(o, r);
}

// A device new to the watch is printed at once; a name other than the one printed waits for
// the search's end, so that a device renamed many times in one search gets one "~".
static int on_reply(void *ctx, const struct reply *r)
{
    struct watch *w = (struct watch *)ctx;
    const struct options *o = w->o;
    if (o->find_name != NULL)
        return take_named(w, r);
    struct watch_device *d = watch_table_find(&w->table, r->from);
    int added = 0;
    if (d == NULL && (added = watch_table_add(&w->table, r->from, &d)) > 0)
        return 0;  // the table is full: counted, said after the search
    if (added < 0 || (added == 0 && d->name == NULL && name_keep(&d->name, &d->len, r->name, r->len) != 0)) {
        say("out of memory");
        return -1;
    }
    double now_s = realtime_s();
    d->seen = 1;
    d->missed = 0;
    snprintf(d->ifname, sizeof d->ifname, "%s", r->ifname);
    d->ms = r->ms;
    d->on_link = r->on_link;
    d->last_seen_s = now_s;
    if (d->first_seen_s == 0) {
        d->first_seen_s = now_s;
        w->table.present++;
        if (print_event(w, d, '+') != 0)
            return -2;
        w->done = o->wanted_devices > 0 && w->table.present >= (size_t)o->wanted_devices;
        return w->done;
    }
    if (d->len == r->len && memcmp(d->name, r->name, r->len) == 0) {
        free(d->next_name);
        d->next_name = NULL;
        return 0;
    }
    if (name_keep(&d->next_name, &d->next_len, r->name, r->len) != 0) {
        say("out of memory");
        return -1;
    }
    return 0;
}

// After a search: each device renamed in it, by its latest name; each printed before that
// missed --gone searches in a row, gone; the senders the full table turned away.
static int search_ended(struct watch *w)
{
    for (size_t i = 0; i < w->table.count; i++) {
        struct watch_device *d = &w->table.items[i];
        if (d->next_name != NULL) {
            free(d->name);
            d->name = d->next_name;
            d->len = d->next_len;
            d->next_name = NULL;
            if (print_event(w, d, '~') != 0)
                return -2;
        }
        if (!d->seen && ++d->missed >= w->o->gone) {
            d->gone = 1;
            w->table.present--;
            if (print_event(w, d, '-') != 0)
                return -2;
        }
        d->seen = 0;
    }
    if (w->table.refused > 0)
        say("%zu new senders not followed: a watch follows %d devices at most", w->table.refused,
            MAX_WATCHED);
    return 0;
}

// After a search: a send that failed before and worked throughout this search is said to
// work again, so that the next failure is said anew.
static void sends_recovered(struct target_list *t)
{
    int sent = 0;
    for (size_t i = 0; i < t->count; i++) {
        struct target *n = &t->items[i];
        uint64_t *said = n->errors_said;
        if (n->kind == TARGET_UNICAST)
            sent |= n->probes_sent > 0;
        if ((said[0] | said[1] | said[2] | said[3]) == 0 || n->sends_failed > 0 || n->probes_sent == 0)
            continue;
        say("send to %s: sent again", n->label);
        memset(n->errors_said, 0, sizeof n->errors_said);
    }
    uint64_t *said = t->sweep_errors_said;
    if ((said[0] | said[1] | said[2] | said[3]) != 0 && t->sweep_failed == 0 && sent) {
        say("send to the addresses: sent again");
        memset(t->sweep_errors_said, 0, sizeof t->sweep_errors_said);
    }
}

// The interfaces and their addresses looked up again, as a run without -W does at its start,
// so that a renewed address, an interface made anew and a new network are probed: the fresh
// targets replace the old, and keep what was said of a send to the same destination. A lookup
// that finds nothing leaves no target, and the watch says so when it starts and when it ends.
static int targets_relook(struct watch *w, struct target_list *targets)
{
    struct target_list fresh;
    memset(&fresh, 0, sizeof fresh);
    int found = targets_find(&w->relook, &fresh);
    if (found != 0)
        targets_free(&fresh);
    // A sweep's addresses share the list's record of errors: only the others are matched.
    int sweep = fresh.unicast_count > 1;
    for (size_t i = 0; i < fresh.count; i++)
        for (size_t k = 0; k < targets->count && !(sweep && fresh.items[i].kind == TARGET_UNICAST); k++)
            if (strcmp(fresh.items[i].label, targets->items[k].label) == 0) {
                memcpy(fresh.items[i].errors_said, targets->items[k].errors_said,
                       sizeof fresh.items[i].errors_said);
                break;
            }
    memcpy(fresh.sweep_errors_said, targets->sweep_errors_said, sizeof fresh.sweep_errors_said);
    targets_free(targets);
    *targets = fresh;
    if (found != 0 && !w->blind)
        say("no interface to probe: looked up again each search");
    else if (found == 0 && w->blind)
        say("interfaces to probe again");
    w->blind = found != 0;
    return found;
}

// A reader gone from standard output's pipe (`| head -3`) shows as POLLERR on it, which a
// watch that prints nothing for hours would otherwise learn of only at its next line: it ends
// as a write would have, by SIGPIPE unless its starter ignores that, then with status 4.
static int output_closed(void)
{
    struct sigaction was;
    if (sigaction(SIGPIPE, NULL, &was) == 0 && was.sa_handler == SIG_DFL)
        raise(SIGPIPE);
    say("standard output: %s", strerror(EPIPE));
    return -1;
}

// Sleeps until until_ms or a stop signal; the signals are let in only while it waits. 0, or
// -1 when standard output's reader went away (said). Standard output is looked at once even
// when the search outlasted the interval: searches back to back (a wait as long as the
// interval) would otherwise never see the reader go.
static int pause_until(double until_ms, const sigset_t *wait_mask)
{
    struct pollfd out = {STDOUT_FILENO, 0, 0};
    nfds_t watched = 1;
    for (int looked = 0; !stop_asked; looked = 1) {
        double left = until_ms - clock_ms();
        if (left <= 0 && looked)
            return 0;
        if (left < 0)
            left = 0;
        struct timespec ts;
        ts.tv_sec = (time_t)(left / 1000.0);
        ts.tv_nsec = (long)((left - (double)ts.tv_sec * 1000.0) * 1e6);
        if (ts.tv_nsec > 999999999L)
            ts.tv_nsec = 999999999L;
        int ready = ppoll(watched ? &out : NULL, watched, &ts, wait_mask);
        if (ready < 0 && errno != EINTR)
            return 0;
        if (ready > 0 && (out.revents & POLLERR))
            return output_closed();
        if (ready > 0)
            watched = 0;  // not one that poll can watch: the interval is slept out
    }
    return 0;
}

// The stop signals are blocked but while the client waits, so that one arriving between a
// look at the flag and the wait still ends the wait. One ignored from the start (nohup, a
// shell's background job) stays ignored, as its starter asked.
static int catch_stop_signals(sigset_t *wait_mask)
{
    static const int stops[] = {SIGINT, SIGTERM, SIGHUP};
    sigset_t block;
    sigemptyset(&block);
    struct sigaction sa, was;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof stops / sizeof stops[0]; i++) {
        if (sigaction(stops[i], NULL, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        sigaddset(&block, stops[i]);
        if (sigaction(stops[i], &sa, NULL) != 0) {
            say("sigaction: %s", strerror(errno));
            return -1;
        }
    }
    if (sigprocmask(SIG_BLOCK, &block, wait_mask) != 0) {
        say("sigprocmask: %s", strerror(errno));
        return -1;
    }
    for (size_t i = 0; i < sizeof stops / sizeof stops[0]; i++)
        if (sigismember(&block, stops[i]))
            sigdelset(wait_mask, stops[i]);
    return 0;
}

int watch_run(const struct options *o, struct target_list *targets)
{
    sigset_t wait_mask;
    if (catch_stop_signals(&wait_mask) != 0)
        return EXIT_NOT_SENT;
    struct watch w;
    memset(&w, 0, sizeof w);
    w.o = o;
    w.relook = *o;
    w.relook.quiet = 1;
    export_start(&w.exporter, o->sd_file, o->sd_port, o->metrics_file);
    struct exchange_hooks hooks;
    memset(&hooks, 0, sizeof hooks);
    hooks.reply = on_reply;
    hooks.ctx = &w;
    hooks.notes = &w.notes;
    hooks.stop = &stop_asked;
    hooks.wait_mask = &wait_mask;
    int status = EXIT_ANSWERED;
    for (int search = 0;; search++) {
        double start = clock_ms();
        struct tally tally = {};
        int ended = 0;
        // The first search has the targets of the start, whose lookup the caller judged.
        if (search == 0 || targets_relook(&w, targets) == 0)
            ended = exchange_search(o, targets, &hooks, &tally);
        if (ended < 0) {  // no socket, or no memory (said), or standard output failed
            status = ended == -2 ? EXIT_OUTPUT : EXIT_NOT_SENT;
            break;
        }
        if (tally.stopped || w.done)
            break;
        sends_recovered(targets);
        if (search_ended(&w) != 0) {
            status = EXIT_OUTPUT;
            break;
        }
        export_search_ended(&w.exporter, start);
        // The table is complete here: present devices, and those gone in this search.
        watch_table_forget_gone(&w.table);
        w.mac_lookups = 0;
        if (pause_until(start + (double)o->interval_ms, &wait_mask) != 0) {
            status = EXIT_OUTPUT;
            break;
        }
        if (stop_asked)
            break;
    }
    watch_table_free(&w.table);
    devices_free(&w.notes);
    export_free(&w.exporter);
    return status;
}
