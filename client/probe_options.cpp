// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_options.cpp - the client's command line: the options, their ranges and defaults, the
// usage text, and what a usage error says.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char usage_synopsis[] =
    "usage: " PROBE_NAME " [-jLvwW] [-1 | -n COUNT | -N NAME] [-i IFACE]... [-x IFACE]...\n"
    "                      [-f FILE] [-p PORT] [-r PROBES] [-s PORT] [-t TIME]\n"
    "                      [--rate N] [--interval TIME] [--gone K] [--unique]\n"
    "                      [--sd-file PATH] [--sd-port PORT] [--metrics-file PATH]\n"
    "                      [-b ADDRESS]... [ADDRESS]...\n"
    "       " PROBE_NAME " --help | --version\n";

// The options that say what to search for, and how long.
static void usage_search(void)
{
    printf("  -N, --name NAME         print the address of the device NAME alone, as soon as\n"
           "                          the first answers; none by that name: status 1\n"
           "      --unique            with -N, listen the whole wait; more than one device\n"
           "                          by the name: status 5, and their addresses said\n"
           "  -W, --watch             search again and again; print \"+ ADDRESS NAME\" for a\n"
           "                          device that came, \"- ...\" gone, \"~ ...\" renamed\n"
           "      --interval TIME     between searches of -W (default %d s, 1 to %d s)\n"
           "      --gone K            searches a device may miss before it is gone (default\n"
           "                          %d, 1 to %d)\n"
           "      --sd-file PATH      -W: keep PATH a Prometheus file_sd list of the devices\n"
           "      --sd-port PORT      the port of each of its targets (default %d)\n"
           "      --metrics-file PATH -W: keep PATH the devices' metrics, for the node\n"
           "                          exporter's textfile collector\n"
           "      --rate N            unicast probes a second at most (default %d, 1 to %d)\n"
           "  -b, --broadcast ADDRESS a remote network's broadcast address (repeatable)\n"
           "  -L, --link              also the limited broadcast out of each interface, for\n"
           "                          devices with an address of another network\n"
           "  -f, --file FILE         the addresses, prefixes and ranges of FILE too, one a\n"
           "                          line, '#' comments (-: standard input), one sweep\n"
           "  -x, --exclude IFACE     leave these interfaces out; shell patterns such as\n"
           "                          'docker*' (repeatable)\n",
           DEFAULT_INTERVAL_S, MAX_INTERVAL_S, DEFAULT_GONE, MAX_GONE, DEFAULT_SD_PORT,
           DEFAULT_RATE, MAX_RATE);
    printf("ADDRESS, repeatable, is an address, a prefix (10.90.0.0/24) or a range\n"
           "(10.90.0.1-10.90.0.254, or 10.90.0.1-254), up to %d addresses, each probed by\n"
           "unicast.\n",
           MAX_ADDRESSES);
}

static void usage_full(void)
{
    fputs(usage_synopsis, stdout);
    printf("Finds pellsorn devices: sends \"%s\" (-w: \"%s\")\n"
           "to UDP port %u and prints \"ADDRESS NAME\" once per device that answers\n"
           "within the wait.\n"
           "Without ADDRESS it probes every IPv4 interface that is up, not loopback and\n"
           "broadcast-capable, at each of its networks' broadcast addresses.\n",
           PROBE_TOKEN, PROBE_WAKEUP_TOKEN, DISC_PORT);
    printf("  -i, --interface IFACE   only this interface, aliases included (repeatable);\n"
           "                          with ADDRESS, send the probe out of it\n"
           "  -r, --probes N          probes spread over the wait (default %d, 1 to %d)\n"
           "  -t, --wait TIME         how long to listen: ms, or with a unit, 500ms, 2s, 1m\n"
           "                          (default %d ms, 1 to %d ms)\n"
           "  -p, --port PORT         the devices' UDP port (default %u, 1 to 65535)\n"
           "  -s, --source-port PORT  send from this local port, for a firewall rule\n"
           "                          (default: any free port; 1 to 65535)\n"
           "  -n, --count N           end when N devices answered (1 to %d; default:\n"
           "                          listen the whole wait); fewer: status 1\n"
           "  -1, --first             the same as -n 1\n"
           "  -w, --wakeup            send the wakeup form of the probe\n"
           "  -j, --json              one JSON object a line: address, name (and name_hex\n"
           "                          when it is no UTF-8), interface, mac, ms\n"
           "  -v, --verbose           add the interface, MAC and reply time; say each probe\n"
           "                          sent and each sender of datagrams that are no reply\n"
           "  -h, --help              this text;  -V, --version  the version\n",
           DEFAULT_PROBES, MAX_PROBES, DEFAULT_WAIT_MS, MAX_WAIT_MS, DISC_PORT, MAX_COUNT);
    usage_search();
    fputs("Exit status: 0 a device answered (with ADDRESS: that one; with -n: N of them),\n"
          "1 none did, 2 usage error, 3 no probe could be sent, 4 standard output failed,\n"
          "5 more than one device answered the name of -N with --unique.\n",
          stdout);
}

static void options_usage_line(void)
{
    fputs(usage_synopsis, stderr);
}

// Returns -1 so that options_parse can end with this call. The reason has been said by then, and
// the synopsis follows it.
static int usage_error(void)
{
    options_usage_line();
    return -1;
}

// A number in [lo, hi], or -1 with the option (as written: "-t", "--rate"), the value and the
// range said.
static int parse_named_number(const char *name, const char *text, long lo, long hi, long *out)
{
    char *end = NULL;
    // strtol sets errno only when it fails and never clears it, so an ERANGE left from an earlier
    // call would make a good number look bad.
    errno = 0;
    long v = strtol(text, &end, 10);
    // An empty text leaves end at text, and "5x" leaves it at the x; both are refused, as is a
    // number too large for a long. *out is written only on success, so a bad value leaves the
    // earlier one in place.
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        say("bad value for %s: '%s' (%ld to %ld)", name, text, lo, hi);
        return -1;
    }
    *out = v;
    return 0;
}

// The unit of a duration's suffix, in ms; 0 for a suffix that is none.
static long duration_unit(const char *suffix)
{
    static const struct {
        const char *name;
        long ms;
    } units[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}};
    // The whole suffix is compared, case included, so "ms" is not taken for "m", and "S" or "sec"
    // is no unit. An empty suffix gives 0 too; parse_duration handles a bare number before it asks
    // here.
    for (size_t i = 0; i < sizeof units / sizeof units[0]; i++)
        if (strcmp(suffix, units[i].name) == 0)
            return units[i].ms;
    return 0;
}

// Names the unit of a bare number for the range message: with 1000 the limits are divided down to
// seconds and shown with "s".
static const char *unit_name(long ms)
{
    return ms == 60000 ? "m" : ms == 1000 ? "s" : "ms";
}

// A duration for option (its name as said, "-t"): digits, a fraction allowed, with ms, s or
// m after them, or alone in units of bare_ms; in [lo_ms, hi_ms], in ms. 0, or -1 with the
// option, the value, its unit and its range said.
static int parse_duration(const char *option, const char *text, long bare_ms, long lo_ms,
                          long hi_ms, long *out_ms)
{
    // Whole and fractional digits, bounded so that no product below can overflow a long.
    const char *p = text;
    long whole = 0, fraction = 0, scale = 1;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++)
        whole = whole * 10 + (*p - '0');
    if (*p == '.' && digits > 0)
        for (p++; *p >= '0' && *p <= '9' && scale < 1000000; p++)
            fraction = fraction * 10 + (*p - '0'), scale *= 10;
    long unit = *p == '\0' ? bare_ms : duration_unit(p);
    long ms = whole * unit + fraction * unit / scale;
    if (digits == 0 || (p[-1] < '0' || p[-1] > '9') || unit == 0 ||
        (fraction * unit) % scale != 0 || ms < lo_ms || ms > hi_ms) {
        // The examples are in the option's range: --interval takes no 500ms.
        say("bad value for %s: '%s' (%ld to %ld %s; or with a unit: %s, 2s, 1m)", option, text,
            lo_ms / bare_ms, hi_ms / bare_ms, unit_name(bare_ms), lo_ms > 500 ? "1500ms" : "500ms");
        return -1;
    }
    *out_ms = ms;
    return 0;
}

static int parse_number(int opt, const char *text, long lo, long hi, long *out)
{
    // Rebuilds the option as typed, 't' becoming "-t", for the message. A long form such as
    // --probes arrives as its short letter and is therefore reported as "-r".
    char name[3] = {'-', (char)opt, '\0'};
    return parse_named_number(name, text, lo, hi, out);
}

// -W's interval: seconds when bare, as a duration with a unit.
static int parse_interval(const char *text, long *out_ms)
{
    return parse_duration("--interval", text, 1000, 1000, MAX_INTERVAL_S * 1000L, out_ms);
}

// The long options without a short form.
#define OPT_RATE 256
#define OPT_INTERVAL 257
#define OPT_GONE 258
#define OPT_UNIQUE 259
#define OPT_SD_FILE 260
#define OPT_SD_PORT 261
#define OPT_METRICS_FILE 262

// The options of the search beyond one snapshot: 0, -1 on a bad value (said), 1 not one of
// them.
static int take_search_option(int opt, struct options *o)
{
    struct in_addr check;
    switch (opt) {
    case 'N':
        // An unset variable ("-N $name") would find the devices whose name is empty.
        if (optarg[0] == '\0') {
            say("-N: an empty name (an unset variable?): a device's name to find");
            return -1;
        }
        o->find_name = optarg;
        o->find_len = strlen(optarg);
        return 0;
    case OPT_UNIQUE: o->unique = 1; return 0;
    case 'W': o->watch = 1; return 0;
    case 'L': o->link = 1; return 0;
    case 'x': o->excludes[o->exclude_count++] = optarg; return 0;
    case 'b':
        if (inet_pton(AF_INET, optarg, &check) != 1) {
            say("not an IPv4 address: '%s'", optarg);
            return -1;
        }
        o->broadcasts[o->broadcast_count++] = optarg;
        return 0;
    case OPT_RATE: return parse_named_number("--rate", optarg, 1, MAX_RATE, &o->rate);
    case OPT_INTERVAL: return parse_interval(optarg, &o->interval_ms);
    case OPT_GONE: return parse_named_number("--gone", optarg, 1, MAX_GONE, &o->gone);
    case OPT_SD_FILE: o->sd_file = optarg; return 0;
    case OPT_SD_PORT: return parse_named_number("--sd-port", optarg, 1, 65535, &o->sd_port);
    case OPT_METRICS_FILE: o->metrics_file = optarg; return 0;
    default: return 1;
    }
}

static const struct option long_options[] = {
    {"interface", required_argument, NULL, 'i'}, {"probes", required_argument, NULL, 'r'},
    {"wait", required_argument, NULL, 't'},      {"port", required_argument, NULL, 'p'},
    {"source-port", required_argument, NULL, 's'}, {"count", required_argument, NULL, 'n'},
    {"wakeup", no_argument, NULL, 'w'},          {"first", no_argument, NULL, '1'},
    {"json", no_argument, NULL, 'j'},            {"verbose", no_argument, NULL, 'v'},
    {"help", no_argument, NULL, 'h'},            {"version", no_argument, NULL, 'V'},
    {"name", required_argument, NULL, 'N'},      {"watch", no_argument, NULL, 'W'},
    {"broadcast", required_argument, NULL, 'b'}, {"link", no_argument, NULL, 'L'},
    {"exclude", required_argument, NULL, 'x'},   {"rate", required_argument, NULL, OPT_RATE},
    {"interval", required_argument, NULL, OPT_INTERVAL},
    {"gone", required_argument, NULL, OPT_GONE},
    {"file", required_argument, NULL, 'f'},
    {"unique", no_argument, NULL, OPT_UNIQUE},
    {"sd-file", required_argument, NULL, OPT_SD_FILE},
    {"sd-port", required_argument, NULL, OPT_SD_PORT},
    {"metrics-file", required_argument, NULL, OPT_METRICS_FILE},
    {NULL, 0, NULL, 0}};

// One option: 0, 1 when it printed help or the version, -1 on a bad value (said).
static int take_option(int opt, struct options *o)
{
    switch (opt) {
    case 'i': o->interfaces[o->interface_count++] = optarg; return 0;
    case 'f': o->target_file = optarg; return 0;
    case 'r': return parse_number(opt, optarg, 1, MAX_PROBES, &o->probes);
    case 't': return parse_duration("-t", optarg, 1, 1, MAX_WAIT_MS, &o->wait_ms);
    case 'p': return parse_number(opt, optarg, 1, 65535, &o->port);
    case 's': return parse_number(opt, optarg, 1, 65535, &o->source_port);
    case 'n': return parse_number(opt, optarg, 1, MAX_COUNT, &o->wanted_devices);
    case 'w': o->probe_text = PROBE_WAKEUP_TOKEN; return 0;
    case '1': o->wanted_devices = 1; return 0;
    case 'j': o->json = 1; return 0;
    case 'v': o->verbose = 1; return 0;
    case 'h': usage_full(); return 1;
    case 'V': printf("%s %s\n", PROBE_NAME, PELLSORN_VERSION); return 1;
    default: {
        int taken = take_search_option(opt, o);
        return taken > 0 ? -1 : taken;  // getopt has said what is wrong
    }
    }
}

// The limits and defaults of the options only the command line sets, filled in where unset.
// They are filled in here, once the line is read, and not with options_defaults: until then
// 0 says that an option was not given, which is how options_agree tells one given without the
// option it goes with; and the name-service module, which starts from options_defaults, sets
// none of them.
static void options_complete(struct options *o)
{
    if (o->rate == 0)
        o->rate = DEFAULT_RATE;
    if (o->interval_ms == 0)
        o->interval_ms = DEFAULT_INTERVAL_S * 1000L;
    if (o->gone == 0)
        o->gone = DEFAULT_GONE;
    if (o->sd_port == 0)
        o->sd_port = DEFAULT_SD_PORT;
}

// What the options say together: 0, or -1 with the reason said.
static int options_agree(const struct options *o)
{
    uint64_t count = 0;
    if (o->find_name != NULL && o->wanted_devices > 0) {
        say("-N ends at one device by its name: not with -n or -1");
        return -1;
    }
    if (o->unique && (o->find_name == NULL || o->watch)) {
        say("--unique goes with -N, and not with -W");
        return -1;
    }
    if (!o->watch && (o->interval_ms != 0 || o->gone != 0)) {
        say("--interval and --gone go with -W");
        return -1;
    }
    if ((!o->watch && (o->sd_file != NULL || o->metrics_file != NULL)) ||
        (o->sd_file == NULL && o->sd_port != 0)) {
        say("--sd-file and --metrics-file go with -W, --sd-port with --sd-file");
        return -1;
    }
    return range_count(o, &count);
}

// -f: the whole file (or standard input), at most MAX_TARGET_FILE_BYTES: its text, or NULL
// with the reason said.
static char *file_slurp(const char *path)
{
    FILE *in = strcmp(path, "-") == 0 ? stdin : fopen(path, "re");
    if (in == NULL) {
        say("-f %s: %s", path, strerror(errno));
        return NULL;
    }
    size_t room = 4096, used = 0;
    char *text = (char *)malloc(room);
    const char *failed = text == NULL ? "out of memory" : NULL;
    while (failed == NULL) {
        if (used + 1 == room) {
            char *more = room < MAX_TARGET_FILE_BYTES ? (char *)realloc(text, room * 2) : NULL;
            if (more == NULL) {
                failed = room < MAX_TARGET_FILE_BYTES ? "out of memory" : "larger than 16 MiB";
                break;
            }
            text = more;
            room *= 2;
        }
        size_t n = fread(text + used, 1, room - 1 - used, in);
        used += n;
        if (n == 0 && ferror(in))
            failed = strerror(errno);
        if (n == 0)
            break;
    }
    if (in != stdin)
        fclose(in);
    if (failed != NULL) {
        say("-f %s: %s", path, failed);
        free(text);
        return NULL;
    }
    text[used] = '\0';
    return text;
}

// -f's addresses, prefixes and ranges, one a line, with '#' comments and blank lines, added
// to those of the command line: 0, or -1 with the reason said.
static int targets_file_read(struct options *o, int argc)
{
    o->file_text = file_slurp(o->target_file);
    if (o->file_text == NULL)
        return -1;
    size_t lines = 1;
    for (const char *p = o->file_text; *p != '\0'; p++)
        lines += *p == '\n';
    const char **more = (const char **)realloc(o->addresses, ((size_t)argc + lines) * sizeof *more);
    if (more == NULL) {
        say("out of memory");
        return -1;
    }
    o->addresses = more;
    for (char *line = o->file_text, *next; line != NULL; line = next) {
        next = strchr(line, '\n');
        if (next != NULL)
            *next++ = '\0';
        line[strcspn(line, "#")] = '\0';
        line += strspn(line, " \t\r");
        size_t n = strcspn(line, " \t\r");
        if (line[n + strspn(line + n, " \t\r")] != '\0') {
            say("-f %s: one address, prefix or range a line: '%s'", o->target_file, line);
            return -1;
        }
        line[n] = '\0';
        if (n > 0)
            o->addresses[o->address_count++] = line;
    }
    return 0;
}

int options_parse(int argc, char **argv, struct options *o)
{
    // getopt names the program by argv[0]: the short name, as every other message has it.
    static char program_name[] = PROBE_NAME;
    argv[0] = program_name;
    // Room for every argument as -i, so that -i can be given any number of times.
    o->interfaces = (const char **)calloc((size_t)argc, sizeof *o->interfaces);
    o->addresses = (const char **)calloc((size_t)argc, sizeof *o->addresses);
    o->broadcasts = (const char **)calloc((size_t)argc, sizeof *o->broadcasts);
    o->excludes = (const char **)calloc((size_t)argc, sizeof *o->excludes);
    if (o->interfaces == NULL || o->addresses == NULL || o->broadcasts == NULL || o->excludes == NULL) {
        say("out of memory");
        return -1;
    }
    int opt;
    while ((opt = getopt_long(argc, argv, "i:r:t:p:s:n:w1jvhVN:Wb:Lx:f:", long_options, NULL)) != -1) {
        int taken = take_option(opt, o);
        if (taken != 0)
            return taken > 0 ? 1 : usage_error();
    }
    for (int i = optind; i < argc; i++)
        o->addresses[o->address_count++] = argv[i];
    if (o->target_file != NULL && targets_file_read(o, argc) != 0)
        return usage_error();
    o->address = o->address_count > 0 ? o->addresses[0] : NULL;
    if (options_agree(o) != 0)
        return usage_error();
    options_complete(o);
    return 0;
}
