// SPDX-License-Identifier: MIT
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
    int found;                    // -N: the device answered
    double last_device_ms;        // when the latest new device or new name came
    int progress;                 // a progress line is kept on standard error
    int progress_shown;
    double progress_ms;
    size_t progress_probed, progress_total;
};

static void progress_clear(struct finder *f)
{
    if (f->progress_shown)
        fputs("\r\033[K", stderr);
    f->progress_shown = 0;
}

static void progress_draw(struct finder *f)
{
    fprintf(stderr, "\r%zu/%zu addresses probed, %zu devices found\033[K", f->progress_probed,
            f->progress_total, f->devices.named);
    f->progress_shown = 1;
    f->progress_ms = clock_ms();
}

static void on_progress(void *ctx, const struct tally *t, size_t total)
{
    struct finder *f = (struct finder *)ctx;
    f->progress_probed = t->addresses_probed;
    f->progress_total = total;
    if (f->progress && (clock_ms() - f->progress_ms >= PROGRESS_EVERY_MS || t->addresses_probed == total))
        progress_draw(f);
}

// A progress line when standard error is a terminal and the sweep outlasts two seconds: the
// unicast probes at the rate, and the wait after them. -v has a line of its own each probe.
static int progress_wanted(const struct options *o, const struct target_list *t)
{
    double ms = (double)t->unicast_count * (double)o->probes * 1000.0 / (double)o->rate;
    return !o->verbose && t->unicast_count > 1 && ms + (double)o->wait_ms > 2000.0 &&
           isatty(STDERR_FILENO);
}

// -N: the device named ends the run, printed as its address alone (with -j its record);
// every other is said once with -v.
static int take_named(struct finder *f, const struct reply *r, const struct record_marks *marks)
{
    const struct options *o = f->o;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &r->from, addr, sizeof addr);
    if (r->len == o->find_len && memcmp(r->name, o->find_name, r->len) == 0) {
        progress_clear(f);
        if (o->json)
            print_record(o, r->from, r->name, r->len, r->ifname, r->ms, marks);
        else
            printf("%s\n", addr);
        f->found = 1;
        return output_check() == 0 ? 1 : -2;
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

static int on_reply(void *ctx, const struct reply *r)
{
    struct finder *f = (struct finder *)ctx;
    const struct options *o = f->o;
    struct record_marks marks = {0, o->link ? r->on_link : -1, NULL};
    if (o->find_name != NULL)
        return take_named(f, r, &marks);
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
    say("no reply from %s within %ld ms%s", list, o->wait_ms,
        others ? " (other addresses answered)" : "");
    free(list);
}

// The status of a run that listened to its end, and what it says when nothing (enough) came.
// A single address must answer itself; a sweep or a broadcast wants any device, or -n of them.
static int closing_status(const struct finder *f, const struct tally *t)
{
    const struct options *o = f->o;
    const struct target_list *targets = f->targets;
    if (t->probes_sent == 0)
        return EXIT_NOT_SENT;
    if (o->find_name != NULL) {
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

int exchange_run(const struct options *o, struct target_list *targets)
{
    struct finder f = {};
    f.o = o;
    f.targets = targets;
    f.progress = progress_wanted(o, targets);
    struct exchange_hooks hooks;
    memset(&hooks, 0, sizeof hooks);
    hooks.reply = on_reply;
    hooks.progress = on_progress;
    hooks.ctx = &f;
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
    if (o->verbose && f.devices.named > 0 && f.last_device_ms > tally.last_probe_ms)
        say("the last device answered after the last probe: devices may answer later than "
            "the wait; -t waits longer");
    devices_free(&f.devices);
    devices_free(&f.others);
    return status;
}
