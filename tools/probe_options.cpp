// probe_options.cpp - the client's command line: the options, their ranges and defaults, the
// usage text, and what a usage error says.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns the command line into a struct options and words the complaints about it. options_parse
// walks the arguments with getopt_long and hands each option to take_option, which stores a flag
// directly or sends the value through parse_number or parse_duration. A bad value is reported
// where it is found, and the -1 travels back up to usage_error, which adds the synopsis. Apart
// from the interface array, fields for options not given keep what the caller put there, so
// defaults must be set before the call.
static const char usage_synopsis[] =
    "usage: " PROBE_NAME " [-jvw] [-1 | -n COUNT] [-i IFACE]... [-p PORT] [-r PROBES]\n"
    "                      [-s PORT] [-t TIME] [ADDRESS]\n"
    "       " PROBE_NAME " --help | --version\n";

static void usage_full(void)
{
    fputs(usage_synopsis, stdout);
    printf("Finds pellsorn devices: sends \"%s\" (-w: \"%s\")\n"
           "to UDP port %u and prints \"ADDRESS NAME\" once per device that answers\n"
           "within the wait.\n"
           "Without ADDRESS it probes every IPv4 interface that is up, not loopback and\n"
           "broadcast-capable, at each of its networks' broadcast addresses.\n",
           PROBE_TOKEN, PROBE_WAKEUP_TOKEN, DISC_PORT);
    // The limits printed here are the macros take_option checks against, but 1 to 65535 is typed
    // by hand in both places. The arguments must stay in the order of the conversions.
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
    fputs("Exit status: 0 a device answered (with ADDRESS: that one; with -n: N of them),\n"
          "1 none did, 2 usage error, 3 no probe could be sent, 4 standard output failed.\n",
          stdout);
}

// Goes to stderr, unlike the full help, so a mistake never mixes with records on standard output.
void options_usage_line(void)
{
    fputs(usage_synopsis, stderr);
}

static int usage_error(void)
{
    options_usage_line();
    return -1;
}

// A number in [lo, hi], or -1 with the option, the value and the range said.
static int parse_number(int opt, const char *text, long lo, long hi, long *out)
{
    char *end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    // Empty text leaves end at text, "5x" leaves it at the x, and a number too large for a long
    // shows only in errno, hence the reset above. *out is untouched on failure.
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        say("bad value for -%c: '%s' (%ld to %ld)", opt, text, lo, hi);
        return -1;
    }
    *out = v;
    return 0;
}

// The unit of a duration's suffix, in ms; 0 for a suffix that is none.
static long duration_unit(const char *suffix)
{
    // Matched whole and case-sensitively: "S" or "sec" yields 0, which parse_duration refuses.
    static const struct {
        const char *name;
        long ms;
    } units[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}};
    for (size_t i = 0; i < sizeof units / sizeof units[0]; i++)
        if (strcmp(suffix, units[i].name) == 0)
            return units[i].ms;
    return 0;
}

static const char *unit_name(long ms)
{
    return ms == 60000 ? "m" : ms == 1000 ? "s" : "ms";
}

// Integer arithmetic throughout: "1.5s" gives whole 1, fraction 5, scale 10, unit 1000, so 1000 +
// 5000 / 10 = 1500 ms. bare_ms is the unit of a number without suffix and must not be 0, since the
// error message divides by it.
int parse_duration(const char *option, const char *text, long bare_ms, long lo_ms, long hi_ms,
                   long *out_ms)
{
    // Whole and fractional digits, bounded so that no product below can overflow a long.
    const char *p = text;
    long whole = 0, fraction = 0, scale = 1;
    int digits = 0;
    // An eleventh digit stays at p, is then looked up as a unit and so refused; a seventh
    // fractional digit fares the same.
    for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++)
        whole = whole * 10 + (*p - '0');
    if (*p == '.' && digits > 0)
        for (p++; *p >= '0' && *p <= '9' && scale < 1000000; p++)
            fraction = fraction * 10 + (*p - '0'), scale *= 10;
    long unit = *p == '\0' ? bare_ms : duration_unit(p);
    long ms = whole * unit + fraction * unit / scale;
    // digits is tested first, so p[-1] is never read before the start of text. The p[-1] test
    // refuses "2." and "2.s"; the remainder test refuses a part of a millisecond, such as "1.5"
    // with bare_ms 1.
    if (digits == 0 || (p[-1] < '0' || p[-1] > '9') || unit == 0 ||
        (fraction * unit) % scale != 0 || ms < lo_ms || ms > hi_ms) {
        say("bad value for %s: '%s' (%ld to %ld %s; or with a unit: 500ms, 2s, 1m)", option, text,
            lo_ms / bare_ms, hi_ms / bare_ms, unit_name(bare_ms));
        return -1;
    }
    *out_ms = ms;
    return 0;
}

// Each long name returns its short letter, so take_option needs one case for both. The zero row
// ends the table.
static const struct option long_options[] = {
    {"interface", required_argument, NULL, 'i'}, {"probes", required_argument, NULL, 'r'},
    {"wait", required_argument, NULL, 't'},      {"port", required_argument, NULL, 'p'},
    {"source-port", required_argument, NULL, 's'}, {"count", required_argument, NULL, 'n'},
    {"wakeup", no_argument, NULL, 'w'},          {"first", no_argument, NULL, '1'},
    {"json", no_argument, NULL, 'j'},            {"verbose", no_argument, NULL, 'v'},
    {"help", no_argument, NULL, 'h'},            {"version", no_argument, NULL, 'V'},
    {NULL, 0, NULL, 0}};

// One option: 0, 1 when it printed help or the version, -1 on a bad value (said).
static int take_option(int opt, struct options *o)
{
    switch (opt) {
    // No bounds check: each -i uses up at least one argument after argv[0], so the argc slots
    // suffice. The pointers lead into argv, which must outlive o.
    case 'i': o->interfaces[o->interface_count++] = optarg; return 0;
    case 'r': return parse_number(opt, optarg, 1, MAX_PROBES, &o->probes);
    case 't': return parse_duration("-t", optarg, 1, 1, MAX_WAIT_MS, &o->wait_ms);
    case 'p': return parse_number(opt, optarg, 1, 65535, &o->port);
    case 's': return parse_number(opt, optarg, 1, 65535, &o->source_port);
    case 'n': return parse_number(opt, optarg, 1, MAX_COUNT, &o->wanted_devices);
    case 'w': o->probe_text = PROBE_WAKEUP_TOKEN; return 0;
    // Same field as -n, so the later of the two wins.
    case '1': o->wanted_devices = 1; return 0;
    case 'j': o->json = 1; return 0;
    case 'v': o->verbose = 1; return 0;
    // The 1 stops parsing at once; whatever follows on the command line is not checked.
    case 'h': usage_full(); return 1;
    case 'V': printf("%s %s\n", PROBE_NAME, PELLSORN_VERSION); return 1;
    default: return -1;  // getopt has said what is wrong
    }
}

int options_parse(int argc, char **argv, struct options *o)
{
    // getopt names the program by argv[0]: the short name, as every other message has it.
    static char program_name[] = PROBE_NAME;
    argv[0] = program_name;
    // Room for every argument as -i, so that -i can be given any number of times.
    o->interfaces = (const char **)calloc((size_t)argc, sizeof *o->interfaces);
    if (o->interfaces == NULL) {
        say("out of memory");
        return -1;
    }
    int opt;
    // The option -1 arrives as the character '1', distinct from the -1 that ends the loop.
    while ((opt = getopt_long(argc, argv, "i:r:t:p:s:n:w1jvhV", long_options, NULL)) != -1) {
        int taken = take_option(opt, o);
        if (taken != 0)
            return taken > 0 ? 1 : usage_error();
    }
    if (argc - optind > 1) {
        say("one address at most");
        return usage_error();
    }
    // optind now indexes the first argument that is no option. Without one, o->address is left
    // alone.
    if (optind < argc) {
        struct in_addr check;
        o->address = argv[optind];
        // Only the four-part dotted form passes: a host name or "10.1" is refused. The binary
        // result is dropped and the text kept.
        if (inet_pton(AF_INET, o->address, &check) != 1) {
            say("not an IPv4 address: '%s'", o->address);
            return usage_error();
        }
    }
    return 0;
}
