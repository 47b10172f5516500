// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// bench.h - what the two bench programs share: the clock, the command line's numbers, and the
// one summary line that bench/run reads from either of them.
#ifndef PELLSORN_BENCH_H
#define PELLSORN_BENCH_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#define BENCH_MAX_PROBES 20000   // probes in one run; every run is bounded by it
#define BENCH_MAX_RATE 100000.0  // probes per second
#define BENCH_TAIL_MAX_MS 10000  // a run ends at the latest this long after its last probe

static inline int64_t bench_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static inline void bench_sleep_until(int64_t at_ns)
{
    struct timespec ts = {(time_t)(at_ns / 1000000000), (long)(at_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
    }
}

static inline int bench_count(const char *text, long *out)
{
    char *end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > BENCH_MAX_PROBES)
        return -1;
    *out = v;
    return 0;
}

static inline int bench_rate(const char *text, double *out)
{
    char *end = NULL;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v > 0.0) || v > BENCH_MAX_RATE)
        return -1;
    *out = v;
    return 0;
}

// The two runs that both programs know: "seq COUNT" and "rate RATE COUNT". Returns 1 for seq,
// 2 for rate (with *rate set), 0 for anything else.
static inline int bench_mode(int argc, char **argv, double *rate, long *count)
{
    if (argc == 2 && strcmp(argv[0], "seq") == 0 && bench_count(argv[1], count) == 0)
        return 1;
    if (argc == 3 && strcmp(argv[0], "rate") == 0 && bench_rate(argv[1], rate) == 0 &&
        bench_count(argv[2], count) == 0)
        return 2;
    return 0;
}

// Nearest rank: the smallest sample that at least q of all samples do not exceed.
static inline double bench_quantile_us(const std::vector<int64_t> &sorted_ns, double q)
{
    if (sorted_ns.empty())
        return 0.0;
    size_t rank = (size_t)(q * (double)sorted_ns.size() + 0.999999);
    if (rank < 1)
        rank = 1;
    if (rank > sorted_ns.size())
        rank = sorted_ns.size();
    return (double)sorted_ns[rank - 1] / 1000.0;
}

// With -l FILE, every latency is appended to FILE too, in microseconds, one a line, so that
// several runs can be pooled into one distribution.
static inline int bench_write_raw(const char *path, const std::vector<int64_t> &latency)
{
    if (path == NULL)
        return 0;
    FILE *f = fopen(path, "a");
    if (f == NULL) {
        perror(path);
        return -1;
    }
    for (int64_t ns : latency)
        fprintf(f, "%.1f\n", (double)ns / 1000.0);
    return fclose(f) == 0 ? 0 : -1;
}

// The one line bench/run parses. latency: one entry per answered probe. drain: from the last
// probe sent (or scheduled) to the last reply, the backlog left when the offered load stopped.
// span: from the first probe to the last reply. offered: the rate the probes went out at.
// extra: further fields of the caller's, "" for none. Returns the program's exit status.
static inline int bench_summary(const char *raw_path, long sent, long wrong,
                                std::vector<int64_t> latency, int64_t drain_ns, int64_t span_ns,
                                double offered_per_s, const char *extra)
{
    if (bench_write_raw(raw_path, latency) != 0)
        return 1;
    std::sort(latency.begin(), latency.end());
    printf("sent=%ld answered=%zu wrong=%ld median_us=%.1f p99_us=%.1f max_us=%.1f "
           "drain_us=%.1f span_us=%.1f offered_per_s=%.1f%s\n",
           sent, latency.size(), wrong, bench_quantile_us(latency, 0.5),
           bench_quantile_us(latency, 0.99), bench_quantile_us(latency, 1.0),
           (double)drain_ns / 1000.0, (double)span_ns / 1000.0, offered_per_s, extra);
    return 0;
}

#endif
