// SPDX-License-Identifier: MIT
// probe_watch.cpp - -W: a search every interval, and one line each change: "+" a device that
// answers for the first time, "~" one that answers by another name, "-" one that missed
// --gone searches in a row; until SIGINT, SIGTERM or SIGHUP, a failed write, or -n/-N met.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop_asked;

static void on_stop_signal(int sig)
{
    (void)sig;
    stop_asked = 1;
}

// A device of the watch: what was last printed for it, and how it fares.
struct watched {
    struct in_addr addr;
    char *name;
    size_t len;
    char ifname[IFNAMSIZ];
    double ms;
    int on_link;
    int present;              // printed with "+" and not since gone
    int seen;                 // answered in this search
    long missed;              // searches missed in a row
};

struct watch {
    const struct options *o;
    struct watched *items;
    size_t count, room;
    size_t present;
    int done;                 // -N's device answered, or -n's devices are there
    struct exporter exporter; // --sd-file, --metrics-file
};

static struct watched *watched_at(struct watch *w, struct in_addr addr)
{
    for (size_t i = 0; i < w->count; i++)
        if (w->items[i].addr.s_addr == addr.s_addr)
            return &w->items[i];
    if (w->count == w->room) {
        size_t room = w->room ? w->room * 2 : 64;
        struct watched *more = (struct watched *)realloc(w->items, room * sizeof *more);
        if (more == NULL)
            return NULL;
        w->items = more;
        w->room = room;
    }
    struct watched *n = &w->items[w->count++];
    *n = {};
    n->addr = addr;
    return n;
}

// One event line, out at once: 0, or -2 when standard output failed (said).
static int print_event(struct watch *w, const struct watched *d, char event)
{
    if (export_event(&w->exporter, d->addr, d->name, d->len, d->ifname, event) != 0)
        say("out of memory: %s left out of the files for Prometheus", inet_ntoa(d->addr));
    struct record_marks marks = {event, w->o->link ? d->on_link : -1, NULL};
    print_record(w->o, d->addr, d->name, d->len, d->ifname, d->ms, &marks);
    return output_check() == 0 ? 0 : -2;
}

static int on_reply(void *ctx, const struct reply *r)
{
    struct watch *w = (struct watch *)ctx;
    const struct options *o = w->o;
    if (o->find_name != NULL) {
        if (r->len != o->find_len || memcmp(r->name, o->find_name, r->len) != 0)
            return 0;
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &r->from, addr, sizeof addr);
        struct record_marks marks = {0, o->link ? r->on_link : -1, NULL};
        if (o->json)
            print_record(o, r->from, r->name, r->len, r->ifname, r->ms, &marks);
        else
            printf("%s\n", addr);
        w->done = 1;
        return output_check() == 0 ? 1 : -2;
    }
    struct watched *d = watched_at(w, r->from);
    char *copy = (char *)malloc(r->len + 1);
    if (d == NULL || copy == NULL) {
        free(copy);
        say("out of memory");
        return -1;
    }
    memcpy(copy, r->name, r->len);
    copy[r->len] = '\0';
    d->seen = 1;
    d->missed = 0;
    snprintf(d->ifname, sizeof d->ifname, "%s", r->ifname);
    d->ms = r->ms;
    d->on_link = r->on_link;
    char event = 0;
    if (!d->present)
        event = '+';
    else if (d->len != r->len || memcmp(d->name, r->name, r->len) != 0)
        event = '~';
    if (event == 0) {
        free(copy);
        return 0;
    }
    free(d->name);
    d->name = copy;
    d->len = r->len;
    if (!d->present)
        w->present++;
    d->present = 1;
    if (print_event(w, d, event) != 0)
        return -2;
    w->done = o->wanted_devices > 0 && w->present >= (size_t)o->wanted_devices;
    return w->done;
}

// After a search: a device printed before that missed --gone of them in a row is gone.
static int note_missing(struct watch *w)
{
    for (size_t i = 0; i < w->count; i++) {
        struct watched *d = &w->items[i];
        if (d->present && !d->seen && ++d->missed >= w->o->gone) {
            d->present = 0;
            w->present--;
            if (print_event(w, d, '-') != 0)
                return -2;
        }
        d->seen = 0;
    }
    return 0;
}

// Sleeps until until_ms or a stop signal; the signals are let in only while it waits.
static void pause_until(double until_ms, const sigset_t *wait_mask)
{
    while (!stop_asked) {
        double left = until_ms - clock_ms();
        if (left <= 0)
            return;
        struct timespec ts;
        ts.tv_sec = (time_t)(left / 1000.0);
        ts.tv_nsec = (long)((left - (double)ts.tv_sec * 1000.0) * 1e6);
        if (ts.tv_nsec > 999999999L)
            ts.tv_nsec = 999999999L;
        if (ppoll(NULL, 0, &ts, wait_mask) < 0 && errno != EINTR)
            return;
    }
}

// The stop signals are blocked but while the client waits, so that one arriving between a
// look at the flag and the wait still ends the wait. One ignored from the start (nohup, a
// shell's background job) stays ignored, as its starter asked.
static int stop_signals(sigset_t *wait_mask)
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
    if (stop_signals(&wait_mask) != 0)
        return EXIT_NOT_SENT;
    struct watch w;
    memset(&w, 0, sizeof w);
    w.o = o;
    export_start(&w.exporter, o->sd_file, o->sd_port, o->metrics_file);
    struct exchange_hooks hooks;
    memset(&hooks, 0, sizeof hooks);
    hooks.reply = on_reply;
    hooks.ctx = &w;
    hooks.stop = &stop_asked;
    hooks.wait_mask = &wait_mask;
    int status = EXIT_ANSWERED;
    for (;;) {
        double start = clock_ms();
        struct tally tally = {};
        int ended = exchange_search(o, targets, &hooks, &tally);
        if (ended < 0) {  // no socket, or no memory (said), or standard output failed
            status = ended == -2 ? EXIT_OUTPUT : EXIT_NOT_SENT;
            break;
        }
        if (tally.stopped || w.done)
            break;
        if (note_missing(&w) != 0) {
            status = EXIT_OUTPUT;
            break;
        }
        export_search_ended(&w.exporter, start);
        pause_until(start + (double)o->interval_ms, &wait_mask);
        if (stop_asked)
            break;
    }
    for (size_t i = 0; i < w.count; i++)
        free(w.items[i].name);
    free(w.items);
    export_free(&w.exporter);
    return status;
}
