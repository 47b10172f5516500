// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// export.cpp - pellsorn-export-bench: what -W's files for Prometheus cost after a change of
// the fleet: a synthetic table of DEVICES devices (names, interfaces, MAC addresses, a tenth
// of them gone), both files written COUNT times into FOLDER as the watch writes them (whole,
// renamed into place), and, for the cost between changes, a search that changed nothing (the
// metrics file alone). Prints one line per case and asserts nothing.
//
//   pellsorn-export-bench FOLDER [DEVICES [COUNT]]    defaults: 250 devices, 200 writes
#include "bench.h"
#include "probe.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

static double quantile_us(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    size_t r = (size_t)(q * (double)v.size() + 0.999999);
    return v[r < 1 ? 0 : r - 1];
}

static long file_bytes(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// One case: COUNT writes, each after a rename of one device when changed, timed apart.
static void run_case(struct exporter *x, const char *what, int changed, long count,
                     const std::string &sd, const std::string &prom)
{
    std::vector<double> us;
    struct export_search last = {0.6, 1800000000.0};
    for (long i = 0; i < count; i++) {
        if (changed) {
            struct export_device *d = &x->items[(size_t)i % x->count];
            char name[32];
            int len = snprintf(name, sizeof name, "renamed-%ld", i);
            export_event(x, d->addr, name, (size_t)len, d->ifname, "", '~');
        }
        int64_t t0 = bench_now_ns();
        export_searched(x, &last);
        us.push_back((double)(bench_now_ns() - t0) / 1000.0);
    }
    printf("%s: devices=%zu writes=%ld median_us=%.0f p99_us=%.0f max_us=%.0f sd_bytes=%ld "
           "metrics_bytes=%ld\n", what, x->count, count, quantile_us(us, 0.5),
           quantile_us(us, 0.99), quantile_us(us, 1.0), file_bytes(sd), file_bytes(prom));
}

int main(int argc, char **argv)
{
    long devices = 250, count = 200;
    if (argc < 2 || argc > 4 || (argc > 2 && bench_count(argv[2], &devices) != 0) ||
        (argc > 3 && bench_count(argv[3], &count) != 0)) {
        fprintf(stderr, "usage: pellsorn-export-bench FOLDER [DEVICES [COUNT]]\n");
        return 2;
    }
    std::string sd = std::string(argv[1]) + "/targets.json";
    std::string prom = std::string(argv[1]) + "/pellsorn.prom";
    struct exporter x;
    export_start(&x, sd.c_str(), 9100, prom.c_str());
    for (long i = 0; i < devices; i++) {
        struct in_addr a;
        a.s_addr = htonl(0x0a500000u + (uint32_t)i + 1);  // 10.80.0.1 on
        char name[32];
        int len = snprintf(name, sizeof name, "unit-%ld", i + 1);
        // No interface: the MAC lookup reads no neighbour table here.
        export_event(&x, a, name, (size_t)len, "", "", '+');
        snprintf(x.items[x.count - 1].ifname, IFNAMSIZ, "eth%ld", i % 3);
        snprintf(x.items[x.count - 1].mac, MAC_TEXT_BYTES, "02:00:00:00:%02lx:%02lx",
                 (i >> 8) & 0xff, i & 0xff);
        if (i % 10 == 9)
            export_event(&x, a, name, (size_t)len, "", "", '-');
    }
    run_case(&x, "after a change (both files)", 1, count, sd, prom);
    run_case(&x, "no change (the metrics file)", 0, count, sd, prom);
    export_free(&x);
    unlink(sd.c_str());
    unlink(prom.c_str());
    return 0;
}
