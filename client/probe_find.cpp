// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_find.cpp - one run of the command line: each device printed as it answers, or with
// -N the address of the one device by that name alone; the progress of a long sweep on a
// terminal; and what the run's status is.
#include "probe.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PROGRESS_EVERY_MS 100.0

// What one run of the command line holds besides the search's own.
struct finder {
    const struct options *o;
    struct target_list *targets;
    struct device_list devices;   // printed
    struct device_list others;    // -N: devices by another name, said with -v
    struct device_list named;     // -N: the devices that answered the name, each once
    int found;                    // -N: the device answered (printed, or held for --unique)
    struct reply first;           // --unique: the first device by the name, printed at the end
    char first_ifname[IFNAMSIZ];
    double last_device_ms;        // when the latest new device or new name came
    int progress;                 // a progress line is kept on standard error
    int progress_shown;
    double progress_ms;
    size_t progress_sent, progress_planned;
    double start_ms;
};

static const char *plural(size_t n)
{
    return n == 1 ? "" : "s";
}

static void progress_clear(struct finder *f)
{
    if (f->progress_shown)
        fputs("\r\033[K", stderr);
    f->progress_shown = 0;
}

// Probes sent of those planned (an address that answered gets no more, so a sweep may end
// short of them): the retries share the rate with the first probes, and count alike.
static void progress_draw(struct finder *f)
{
    fprintf(stderr, "\r%zu/%zu probes sent, %zu device%s found\033[K", f->progress_sent,
            f->progress_planned, f->devices.named, plural(f->devices.named));
    f->progress_shown = 1;
    f->progress_ms = clock_ms();
}

static void on_progress(void *ctx, const struct tally *t, size_t total)
{
    struct finder *f = (struct finder *)ctx;
    (void)total;
    f->progress_sent = (size_t)t->unicast_sent;
    if (f->progress && (clock_ms() - f->progress_ms >= PROGRESS_EVERY_MS ||
                        f->progress_sent == f->progress_planned))
        progress_draw(f);
}

// How long a sweep lasts at most: its probes at the rate, and the wait after them.
static double sweep_ms(const struct options *o, const struct target_list *t)
{
    return (double)t->unicast_count * (double)o->probes * 1000.0 / (double)o->rate + (double)o->wait_ms;
}

// A progress line when standard error is a terminal and the sweep outlasts two seconds. -v
// has a line of its own each probe.
static int progress_wanted(const struct options *o, const struct target_list *t)
{
    return !o->verbose && t->unicast_count > 1 && sweep_ms(o, t) > 2000.0 && isatty(STDERR_FILENO);
}

// A sweep on a terminal, or with -v, says at its start how long it will take at most and at
// its end what it found, as one line each on standard error.
static int sweep_told(const struct options *o, const struct target_list *t)
{
    return t->unicast_count > 1 && o->find_name == NULL && (o->verbose || isatty(STDERR_FILENO));
}

// -N: the first device by the name ends the run, printed at once; with --unique the run goes
// on to its end and each device by the name is noted. Another device by the name (one whose
// reply was already there when the first ended the run) is said with -v; every other name
// is said once with -v.
static int take_named(struct finder *f, const struct reply *r)
{
    const struct options *o = f->o;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &r->from, addr, sizeof addr);
    if (reply_name_is(r->name, r->len, o->find_name, o->find_len)) {
        if (!note_sender_once(&f->named, r->from, NOTED_OTHER_NAME))
            return f->found && !o->unique;
        if (f->found) {
            if (o->verbose)
                say("%s answered by the name %s too: not printed", addr, o->find_name);
            return !o->unique;
        }
        f->found = 1;
        progress_clear(f);
        if (!o->unique)
            return print_named(o, r);
        f->first = *r;
        snprintf(f->first_ifname, sizeof f->first_ifname, "%s", r->ifname);
        f->first.ifname = f->first_ifname;
        f->first.name = o->find_name;
        return 0;
    }
    if (!o->verbose || !note_sender_once(&f->others, r->from, NOTED_OTHER_NAME))
        return 0;
    char *text = NULL;
    size_t size = 0;
    FILE *name = open_memstream(&text, &size);
    if (name == NULL)
        return 0;
    print_name_text(name, r->name, r->len);
    if (fclose(name) == 0)
        say("%s %s answered: not the name asked for", addr, text);
    free(text);
    return 0;
}

// --unique at the end of the run: the one device by the name printed, or the addresses of
// each of them said and status 5.
static int unique_status(struct finder *f)
{
    const struct options *o = f->o;
    if (f->named.count == 1)
        return print_named(o, &f->first) == 1 ? EXIT_ANSWERED : EXIT_OUTPUT;
    size_t room = f->named.count * (INET_ADDRSTRLEN + 2) + 1;
    char *list = (char *)malloc(room);
    if (list != NULL) {
        size_t used = 0;
        for (size_t i = 0; i < f->named.count; i++) {
            char addr[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &f->named.items[i].addr, addr, sizeof addr);
            used += (size_t)snprintf(list + used, room - used, "%s%s", i ? ", " : "", addr);
        }
    }
    say("%zu devices answered by the name %s within %ld ms: %s", f->named.count, o->find_name,
        o->wait_ms, list != NULL ? list : "(out of memory)");
    free(list);
    return EXIT_AMBIGUOUS;
}

static int on_reply(void *ctx, const struct reply *r)
{
    struct finder *f = (struct finder *)ctx;
    const struct options *o = f->o;
    if (o->find_name != NULL)
        return take_named(f, r);
    struct record_marks marks = {0, o->link ? r->on_link : -1, NULL};
    int shown = f->progress_shown;
    progress_clear(f);
    int printed = print_reply(o, &f->devices, r->from, r->name, r->len, r->ifname, r->ms, &marks);
    if (shown)
        progress_draw(f);
    if (printed < 0)
        return printed;
    if (printed > 0)
        f->last_device_ms = clock_ms();
    return o->wanted_devices > 0 && f->devices.named >= (size_t)o->wanted_devices;
}

// The closing message of a run that heard nothing: the broadcasts that really were probed,
// and how many addresses besides.
static void say_silent_targets(const struct target_list *t, long wait_ms)
{
    size_t room = 1;
    for (size_t i = 0; i < t->count; i++)
        if (t->items[i].kind == TARGET_BROADCAST)
            room += sizeof t->items[i].label + 2;
    char *list = (char *)malloc(room);
    if (list == NULL) {
        say("no reply within %ld ms", wait_ms);
        return;
    }
    size_t used = 0;
    list[0] = '\0';
    for (size_t i = 0; i < t->count; i++)
        if (t->items[i].kind == TARGET_BROADCAST && t->items[i].probes_sent > 0)
            used += (size_t)snprintf(list + used, room - used, "%s %s", used ? "," : "",
                                     t->items[i].label);
    if (t->unicast_count > 0)
        say("no reply within %ld ms on%s and from %zu addresses", wait_ms, list, t->unicast_count);
    else
        say("no reply within %ld ms on%s", wait_ms, list);
    free(list);
}

// The address texts given, for a message: as they were written, one after another.
static void say_silent_addresses(const struct options *o, int others)
{
    size_t room = 1;
    for (int i = 0; i < o->address_count; i++)
        room += strlen(o->addresses[i]) + 2;
    char *list = (char *)malloc(room);
    if (list == NULL) {
        say("no reply within %ld ms", o->wait_ms);
        return;
    }
    size_t used = 0;
    for (int i = 0; i < o->address_count; i++)
        used += (size_t)snprintf(list + used, room - used, "%s%s", i ? ", " : "", o->addresses[i]);
    // An address that ends in 255 is most often a remote network's broadcast, which only -b
    // probes as one (any device may answer it).
    struct in_addr a;
    int remote_broadcast = o->address_count == 1 && inet_pton(AF_INET, o->address, &a) == 1 &&
                           (ntohl(a.s_addr) & 0xffu) == 0xffu;
    say("no reply from %s within %ld ms%s%s%s%s", list, o->wait_ms,
        others ? " (other addresses answered)" : "",
        remote_broadcast ? " (a remote network's broadcast address? -b " : "",
        remote_broadcast ? o->address : "", remote_broadcast ? ")" : "");
    free(list);
}

// A run of several addresses that some answered: each plain address of the list (not of a
// prefix or a range) that did not is named, once however often it was given.
static void say_silent_of_list(const struct finder *f)
{
    const struct options *o = f->o;
    for (int i = 0; i < o->address_count && f->targets->unicast; i++) {
        const char *text = o->addresses[i];
        struct in_addr a;
        int again = 0;
        for (int k = 0; k < i && !again; k++)
            again = strcmp(o->addresses[k], text) == 0;
        if (again || strpbrk(text, "/-") != NULL || inet_pton(AF_INET, text, &a) != 1)
            continue;
        size_t n = 0;
        const struct address_slot *slots = targets_at(f->targets, a, &n);
        int answered = 0;
        for (size_t k = 0; k < n; k++)
            answered |= f->targets->items[slots[k].index].answered;
        if (n > 0 && !answered)
            say("no reply from %s within %ld ms", text, o->wait_ms);
    }
}

// The status of a run that listened to its end, and what it says when nothing (enough) came.
// A single address must answer itself; a sweep or a broadcast wants any device, or -n of them.
static int closing_status(struct finder *f, const struct tally *t)
{
    const struct options *o = f->o;
    const struct target_list *targets = f->targets;
    if (t->probes_sent == 0)
        return EXIT_NOT_SENT;
    if (o->find_name != NULL) {
        if (f->found && o->unique)
            return unique_status(f);
        if (f->found)
            return EXIT_ANSWERED;
        say("no device named %s answered within %ld ms", o->find_name, o->wait_ms);
        return EXIT_SILENCE;
    }
    int single = targets->unicast && o->address_count == 1 && strpbrk(o->address, "/-") == NULL;
    int counted = o->wanted_devices > 0 && f->devices.named >= (size_t)o->wanted_devices;
    if (counted || (single && t->address_answered))
        return EXIT_ANSWERED;
    if (!single && o->wanted_devices == 0 && f->devices.named > 0)
        return EXIT_ANSWERED;
    if (o->wanted_devices > 0 && !single)
        say("%zu of %ld devices answered within %ld ms", f->devices.named, o->wanted_devices,
            o->wait_ms);
    else if (targets->unicast)
        say_silent_addresses(o, t->others_answered);
    else
        say_silent_targets(targets, o->wait_ms);
    if (f->devices.named == 0)
        print_firewall_pointer();
    return EXIT_SILENCE;
}

int find_run(const struct options *o, struct target_list *targets)
{
    struct finder f = {};
    f.o = o;
    f.targets = targets;
    f.progress = progress_wanted(o, targets);
    f.progress_planned = targets->unicast_count * (size_t)o->probes;
    f.start_ms = clock_ms();
    if (sweep_told(o, targets))
        say("%zu addresses, %ld probe%s each at %ld a second: about %.0f s at most",
            targets->unicast_count, o->probes, plural((size_t)o->probes), o->rate,
            sweep_ms(o, targets) / 1000.0);
    struct exchange_hooks hooks;
    memset(&hooks, 0, sizeof hooks);
    hooks.reply = on_reply;
    hooks.progress = on_progress;
    hooks.ctx = &f;
    // -v names each other device by the name whose reply came with the first's.
    hooks.drain = o->find_name != NULL && o->verbose;
    struct tally tally = {};
    int ended = exchange_search(o, targets, &hooks, &tally);
    progress_clear(&f);
    int status;
    if (ended == -1 && tally.probes_sent == 0)
        status = EXIT_NOT_SENT;
    else if (ended == -2)
        status = EXIT_OUTPUT;
    else
        status = closing_status(&f, &tally);  // out of memory (said) ends early; what came counts
    if (status == EXIT_ANSWERED && o->find_name == NULL && o->wanted_devices == 0 && o->address_count > 1)
        say_silent_of_list(&f);
    if (sweep_told(o, targets) && status != EXIT_OUTPUT)
        say("%zu device%s found, %zu addresses probed, in %.1f s", f.devices.named,
            plural(f.devices.named), tally.addresses_probed, (clock_ms() - f.start_ms) / 1000.0);
    if (o->verbose && f.devices.named > 0 && f.last_device_ms > tally.last_probe_ms)
        say("the last device answered after the last probe: devices may answer later than "
            "the wait; -t waits longer");
    devices_free(&f.devices);
    devices_free(&f.others);
    devices_free(&f.named);
    return status;
}
