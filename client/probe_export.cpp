// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_export.cpp - -W's files for Prometheus: the devices present as file_sd scrape targets
// (JSON), and every device, present or gone, as metrics for node_exporter's textfile
// collector; each file written whole beside its place and renamed into it, so that a reader
// never sees half of one.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// A label value as the file_sd JSON has it: the name as -j gives it.
static void sd_label(FILE *out, const char *key, const char *text, size_t len)
{
    fprintf(out, "\"%s\": ", key);
    print_json_string(out, text, len);
}

static void name_hex(FILE *out, const char *name, size_t len)
{
    for (size_t i = 0; i < len; i++)
        fprintf(out, "%02x", (unsigned char)name[i]);
}

void export_format_sd(FILE *out, const struct export_device *d, size_t n, long port)
{
    const char *sep = "\n";
    putc('[', out);
    for (size_t i = 0; i < n; i++) {
        if (!d[i].up)
            continue;
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &d[i].addr, addr, sizeof addr);
        fprintf(out, "%s  {\"targets\": [\"%s:%ld\"], \"labels\": {", sep, addr, port);
        sd_label(out, "pellsorn_name", d[i].name, d[i].len);
        if (!utf8_valid(d[i].name, d[i].len)) {
            fputs(", \"pellsorn_name_hex\": \"", out);
            name_hex(out, d[i].name, d[i].len);
            putc('"', out);
        }
        fputs(", ", out);
        sd_label(out, "pellsorn_interface", d[i].ifname, strlen(d[i].ifname));
        if (d[i].mac[0])
            fprintf(out, ", \"pellsorn_mac\": \"%s\"", d[i].mac);
        fputs("}}", out);
        sep = ",\n";
    }
    fputs(sep[0] == ',' ? "\n]\n" : "]\n", out);
}

// A label value of the text exposition format: '\\', '"' and line feed escaped, as it
// requires, and each byte that is not part of valid UTF-8 as U+FFFD, as -j has it (the
// format's readers take UTF-8 alone; name_hex keeps the bytes).
static void metric_label(FILE *out, const char *key, const char *text, size_t len)
{
    const unsigned char *s = (const unsigned char *)text;
    fprintf(out, "%s=\"", key);
    for (size_t i = 0; i < len;) {
        unsigned code = 0;
        size_t n = utf8_sequence(s + i, len - i, &code);
        if (n == 0) {
            fputs("\xef\xbf\xbd", out);
            i++;
            continue;
        }
        if (code == '\\' || code == '"')
            fprintf(out, "\\%c", (char)code);
        else if (code == '\n')
            fputs("\\n", out);
        else
            fwrite(s + i, 1, n, out);
        i += n;
    }
    putc('"', out);
}

void export_format_metrics(FILE *out, const struct export_device *d, size_t n,
                           const struct export_search *last)
{
    size_t present = 0;
    fputs("# HELP pellsorn_device_up Whether the device answers (1) or went (0), by -W of "
          PROBE_NAME ".\n# TYPE pellsorn_device_up gauge\n", out);
    for (size_t i = 0; i < n; i++) {
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &d[i].addr, addr, sizeof addr);
        fprintf(out, "pellsorn_device_up{address=\"%s\",", addr);
        metric_label(out, "name", d[i].name, d[i].len);
        if (!utf8_valid(d[i].name, d[i].len)) {
            fputs(",name_hex=\"", out);
            name_hex(out, d[i].name, d[i].len);
            putc('"', out);
        }
        putc(',', out);
        metric_label(out, "interface", d[i].ifname, strlen(d[i].ifname));
        if (d[i].mac[0])
            fprintf(out, ",mac=\"%s\"", d[i].mac);
        fprintf(out, "} %d\n", d[i].up ? 1 : 0);
        present += d[i].up != 0;
    }
    fprintf(out, "# HELP pellsorn_devices Devices that answer.\n"
                 "# TYPE pellsorn_devices gauge\npellsorn_devices %zu\n", present);
    if (last == NULL)
        return;  // no search yet
    fprintf(out, "# HELP pellsorn_search_duration_seconds How long the last search took.\n"
                 "# TYPE pellsorn_search_duration_seconds gauge\n"
                 "pellsorn_search_duration_seconds %.3f\n"
                 "# HELP pellsorn_last_search_timestamp_seconds When the last search ended, "
                 "in seconds since the epoch.\n"
                 "# TYPE pellsorn_last_search_timestamp_seconds gauge\n"
                 "pellsorn_last_search_timestamp_seconds %.3f\n",
            last->duration_s, last->end_s);
}

// What an exporter knows of an address: the entry, or NULL.
static struct export_device *export_find(struct exporter *x, struct in_addr addr)
{
    // A plain scan: the table holds at most limit gone devices beside those present.
    for (size_t i = 0; i < x->count; i++)
        if (x->items[i].addr.s_addr == addr.s_addr)
            return &x->items[i];
    return NULL;
}

// Past the limit, the device that went first goes from the table: a flood of forged names
// cannot grow it without end, and what went last is what an alert is about.
static void export_bound(struct exporter *x)
{
    while (x->count > x->limit) {
        size_t oldest = x->count;
        for (size_t i = 0; i < x->count; i++)
            if (!x->items[i].up && (oldest == x->count || x->items[i].gone_at < x->items[oldest].gone_at))
                oldest = i;
        if (oldest == x->count)
            return;  // every one of them answers: the watch's own table holds as many
        free(x->items[oldest].name);
        memmove(&x->items[oldest], &x->items[oldest + 1],
                (x->count - oldest - 1) * sizeof x->items[0]);
        x->count--;
    }
}

// The MAC is the watch's, looked up as it prints (a bounded number a search): the files cost
// no look-up of their own.
int export_event(struct exporter *x, struct in_addr addr, const char *name, size_t len,
                 const char *ifname, const char *mac, char event)
{
    if (x->sd_path == NULL && x->metrics_path == NULL)
        return 0;
    struct export_device *d = export_find(x, addr);
    if (event == '-') {
        if (d != NULL && d->up) {
            d->up = 0;
            d->gone_at = ++x->goings;
            x->sd_stale = 1;
        }
        return 0;
    }
    char *copy = (char *)malloc(len + 1);
    if (copy == NULL)
        return -1;
    if (d == NULL) {
        if (x->count == x->room) {
            size_t room = x->room ? x->room * 2 : 64;
            struct export_device *more =
                (struct export_device *)realloc(x->items, room * sizeof *more);
            if (more == NULL) {
                free(copy);
                return -1;
            }
            x->items = more;
            x->room = room;
        }
        d = &x->items[x->count++];
        memset(d, 0, sizeof *d);
        d->addr = addr;
    }
    memcpy(copy, name, len);
    copy[len] = '\0';
    free(d->name);
    d->name = copy;
    d->len = len;
    d->up = 1;
    snprintf(d->ifname, sizeof d->ifname, "%s", ifname);
    snprintf(d->mac, sizeof d->mac, "%s", mac != NULL ? mac : "");
    x->sd_stale = 1;
    export_bound(x);
    return 0;
}

// Writes path whole through a file of its own in the same folder, renamed into place: 0, or
// -1 and errno.
static int export_replace(const struct exporter *x, const char *path, int sd,
                          const struct export_search *last)
{
    size_t plen = strlen(path);
    char *tmp = (char *)malloc(plen + 16);
    if (tmp == NULL)
        return -1;
    // ".NAME.XXXXXX" beside NAME: neither a collector's "*.prom" nor a "*.json" of file_sd.
    const char *base = strrchr(path, '/');
    size_t dir_len = base != NULL ? (size_t)(base + 1 - path) : 0;
    snprintf(tmp, plen + 16, "%.*s.%s.XXXXXX", (int)dir_len, path, path + dir_len);
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        free(tmp);
        return -1;
    }
    FILE *out = fdopen(fd, "w");
    int failed = out == NULL || fchmod(fd, (mode_t)x->mode) != 0;
    if (!failed) {
        if (sd)
            export_format_sd(out, x->items, x->count, x->sd_port);
        else
            export_format_metrics(out, x->items, x->count, last);
        failed = fflush(out) != 0 || ferror(out);
    }
    int saved = errno;
    if (out != NULL ? fclose(out) != 0 && !failed : close(fd) != 0 && !failed)
        failed = 1, saved = errno;
    if (!failed && rename(tmp, path) != 0)
        failed = 1, saved = errno;
    if (failed)
        (void)unlink(tmp);
    free(tmp);
    errno = saved;
    return failed ? -1 : 0;
}

// One file written, and a failure said when it starts and when it ends, not at each search.
static void export_write(struct exporter *x, const char *path, int sd,
                         const struct export_search *last, int *failing)
{
    errno = 0;
    if (export_replace(x, path, sd, last) != 0) {
        if (!*failing)
            say("%s: %s; the watch goes on", path, errno ? strerror(errno) : "write error");
        *failing = 1;
        return;
    }
    if (*failing)
        say("%s: written again", path);
    *failing = 0;
}

// The mode of a new file: 0644 less what the umask takes away.
static mode_t export_mode(void)
{
    mode_t mask = umask(022);
    umask(mask);
    return (mode_t)(0644 & ~mask);
}

void export_start(struct exporter *x, const char *sd_path, long sd_port,
                  const char *metrics_path)
{
    memset(x, 0, sizeof *x);
    x->sd_path = sd_path;
    x->sd_port = sd_port;
    x->metrics_path = metrics_path;
    x->limit = EXPORT_MAX_DEVICES;
    x->mode = export_mode();
    x->sd_stale = 1;
    export_searched(x, NULL);
}

void export_searched(struct exporter *x, const struct export_search *last)
{
    if (x->sd_path != NULL && x->sd_stale) {
        export_write(x, x->sd_path, 1, last, &x->sd_failing);
        x->sd_stale = x->sd_failing;  // tried again after the next search
    }
    if (x->metrics_path != NULL)
        export_write(x, x->metrics_path, 0, last, &x->metrics_failing);
}

void export_search_ended(struct exporter *x, double started_ms)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct export_search last;
    last.duration_s = (clock_ms() - started_ms) / 1000.0;
    last.end_s = (double)now.tv_sec + (double)now.tv_nsec / 1e9;
    export_searched(x, &last);
}

void export_free(struct exporter *x)
{
    for (size_t i = 0; i < x->count; i++)
        free(x->items[i].name);
    free(x->items);
    memset(x, 0, sizeof *x);
}
