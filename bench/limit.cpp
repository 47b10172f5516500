// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// limit.cpp - pellsorn-limit: the fastest that any daemon built on this lookup can answer. It
// calls the daemon's own get_name, one spawn of the fixed pipeline per "probe" (posix_spawn,
// a read of its first line, waitpid), with no socket in between, and reports it in the load
// client's terms.
//
//   pellsorn-limit [-e NAME] [-l FILE] seq COUNT        COUNT lookups back to back
//   pellsorn-limit [-e NAME] [-l FILE] rate RATE COUNT  COUNT lookups due at RATE per second,
//                                                       each started when due or when the
//                                                       one before it ends
//
// A lookup's latency runs from the moment it was due, so in rate mode a lookup that waits for
// the one before it counts its wait, as a probe in the daemon's receive queue does.
#include "bench.h"
#include "pellsorn.h"

#include <sys/resource.h>
#include <unistd.h>

// CPU time of this process alone, the pipelines it waited for not counted: the share of a
// lookup that any caller of the pipeline pays itself, to set a daemon's own CPU time against.
static long self_cpu_us(void)
{
    struct rusage self;
    memset(&self, 0, sizeof self);
    (void)getrusage(RUSAGE_SELF, &self);
    return (long)(self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1000000L +
           (long)(self.ru_utime.tv_usec + self.ru_stime.tv_usec);
}

static void usage(void)
{
    fprintf(stderr, "usage: pellsorn-limit [-e NAME] [-l FILE] seq COUNT | rate RATE COUNT\n"
                    "  runs the daemon's name lookup COUNT times and prints one summary line\n");
}

int main(int argc, char **argv)
{
    const char *expect = NULL;
    const char *raw = NULL;
    int opt;
    while ((opt = getopt(argc, argv, "e:l:h")) != -1) {
        if (opt == 'e') {
            expect = optarg;
        } else if (opt == 'l') {
            raw = optarg;
        } else {
            usage();
            return opt == 'h' ? 0 : 2;
        }
    }
    argc -= optind;
    argv += optind;
    double rate = 0.0;  // stays 0 for seq
    long count = 0;
    if (bench_mode(argc, argv, &rate, &count) == 0) {
        usage();
        return 2;
    }

    std::vector<int64_t> latency;
    latency.reserve((size_t)count);
    long cpu_before = self_cpu_us();
    long wrong = 0;
    int64_t start = bench_now_ns();
    int64_t due = start;
    int64_t end = start;
    for (long i = 0; i < count; i++) {
        if (rate > 0.0) {
            due = start + (int64_t)((double)i * 1e9 / rate);
            if (bench_now_ns() < due)
                bench_sleep_until(due);
        } else {
            due = bench_now_ns();
        }
        char name[NAME_SIZE];
        memset(name, 0, sizeof name);
        int rc = get_name(name, NAME_SIZE);
        end = bench_now_ns();
        if (rc != NAME_OK || (expect != NULL && strcmp(name, expect) != 0))
            wrong++;
        else
            latency.push_back(end - due);
    }
    double span_s = (double)(due - start) / 1e9;
    double offered = rate > 0.0 ? rate : (span_s > 0 ? (double)(count - 1) / span_s : 0.0);
    char extra[64];
    snprintf(extra, sizeof extra, " self_cpu_us=%ld", self_cpu_us() - cpu_before);
    return bench_summary(raw, count, wrong, latency, end - due, end - start, offered, extra);
}
