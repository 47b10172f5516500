// pellsorn-probe - finds devices: probes every broadcast-capable IPv4 interface (or the
// interfaces or the one address named) several times over the wait and prints each device
// once, as "ADDRESS NAME" or as one JSON object a line. Statuses: see usage() and the manual.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef PELLSORN_VERSION
#define PELLSORN_VERSION "unknown"
#endif

#define PROBE_PORT 7877
#define PROBE_TEXT "vork discovery"
#define PROBE_WAKEUP_TEXT "vork discoverywakeup"
#define REPLY_PREFIX "name:"
#define DEFAULT_WAIT_MS 1000
#define DEFAULT_PROBES 3
#define MAX_PROBES 100
#define MAX_WAIT_MS 3600000
#define MAX_INTERFACES 32   // -i given this often at most
#define MAX_TARGETS 64      // interface addresses probed in one run
#define DATAGRAM_BYTES 2048 // a reply is at most 132 bytes; room for foreign ones
// A broadcast on a large network answers all at once: room for a storm of replies.
#define RECEIVE_BUFFER_BYTES (8 * 1024 * 1024)

// Exit statuses.
#define EXIT_ANSWERED 0
#define EXIT_SILENCE 1
#define EXIT_USAGE 2
#define EXIT_NOT_SENT 3

struct options {
    const char *probe;
    long wait_ms;
    long port;
    long probes;
    int first_only;   // -1: end at the first device
    int verbose;
    int json;
    const char *address;  // NULL: every interface, or those of -i
    const char *interfaces[MAX_INTERFACES];
    int interface_count;
};

// One destination of every probe round: an interface's directed broadcast, or the address given.
struct target {
    struct sockaddr_in to;
    struct in_addr source;  // the interface's own address, the probe's source
    unsigned ifindex;       // 0: let routing choose (an explicit address)
    char label[IFNAMSIZ + INET_ADDRSTRLEN + 8];
    int failed;
};

// A device already printed: its address and the name it gave.
struct device {
    struct in_addr addr;
    size_t len;
    char *name;
};

struct run {
    struct target targets[MAX_TARGETS];
    int target_count;
    int sent;        // probes that left
    int unicast;     // an explicit address that is no broadcast: one device can answer
    struct device *devices;
    size_t device_count, device_room;
    long round_ms;   // when the latest round was sent
    unsigned cached_ifindex;
    char cached_ifname[IFNAMSIZ];
};

static const char *const usage_text =
    "usage: pellsorn-probe [-1jvw] [-i IFACE]... [-p PORT] [-r PROBES] [-t MS] [ADDRESS]\n"
    "       pellsorn-probe --help | --version\n"
    "Finds pellsorn devices: sends \"" PROBE_TEXT "\" (-w: \"" PROBE_WAKEUP_TEXT "\") to UDP port\n"
    "7877 and prints \"ADDRESS NAME\" once per device that answers within the wait.\n"
    "Without ADDRESS it probes every IPv4 interface that is up, not loopback and\n"
    "broadcast-capable, at its directed broadcast address.\n"
    "  -i, --interface IFACE  only this interface (repeatable)\n"
    "  -r, --probes N         probes spread over the wait (default 3, 1 to 100)\n"
    "  -t, --wait MS          how long to listen, in ms (default 1000)\n"
    "  -p, --port PORT        UDP port (default 7877)\n"
    "  -w, --wakeup           send the wakeup form of the probe\n"
    "  -1, --first            end at the first device (a unicast ADDRESS always does)\n"
    "  -j, --json             one JSON object a line: address, name, interface, ms\n"
    "  -v, --verbose          add the interface and reply time; say each probe sent\n"
    "  -h, --help             this text;  -V, --version  the version\n"
    "Exit status: 0 a device answered, 1 none did, 2 usage error, 3 no probe could be sent.\n";

static void usage(FILE *to)
{
    fputs(usage_text, to);
}

static int parse_number(const char *text, long lo, long hi, long *out)
{
    char *end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return -1;
    *out = v;
    return 0;
}

static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static double now_ms_exact(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Returns -1 with the message written when the command line is wrong, 1 when it asked for help
// or the version (printed), 0 otherwise.
static int parse_options(int argc, char **argv, struct options *o)
{
    static const struct option longs[] = {
        {"interface", required_argument, NULL, 'i'}, {"probes", required_argument, NULL, 'r'},
        {"wait", required_argument, NULL, 't'},      {"port", required_argument, NULL, 'p'},
        {"wakeup", no_argument, NULL, 'w'},          {"first", no_argument, NULL, '1'},
        {"json", no_argument, NULL, 'j'},            {"verbose", no_argument, NULL, 'v'},
        {"help", no_argument, NULL, 'h'},            {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "i:r:t:p:w1jvhV", longs, NULL)) != -1) {
        int bad = 0;
        switch (opt) {
        case 'i':
            if (o->interface_count == MAX_INTERFACES) {
                fprintf(stderr, "pellsorn-probe: -i at most %d times\n", MAX_INTERFACES);
                return -1;
            }
            o->interfaces[o->interface_count++] = optarg;
            break;
        case 'r': bad = parse_number(optarg, 1, MAX_PROBES, &o->probes); break;
        case 't': bad = parse_number(optarg, 1, MAX_WAIT_MS, &o->wait_ms); break;
        case 'p': bad = parse_number(optarg, 1, 65535, &o->port); break;
        case 'w': o->probe = PROBE_WAKEUP_TEXT; break;
        case '1': o->first_only = 1; break;
        case 'j': o->json = 1; break;
        case 'v': o->verbose = 1; break;
        case 'h': usage(stdout); return 1;
        case 'V': printf("pellsorn-probe %s\n", PELLSORN_VERSION); return 1;
        default: usage(stderr); return -1;
        }
        if (bad) {
            fprintf(stderr, "pellsorn-probe: bad value for -%c: '%s'\n", opt, optarg);
            usage(stderr);
            return -1;
        }
    }
    if (argc - optind > 1) {
        fprintf(stderr, "pellsorn-probe: one address at most\n");
        usage(stderr);
        return -1;
    }
    if (optind < argc)
        o->address = argv[optind];
    if (o->address != NULL && o->interface_count > 0) {
        fprintf(stderr, "pellsorn-probe: -i and an address exclude each other\n");
        return -1;
    }
    return 0;
}

static int add_target(struct run *r, const struct sockaddr_in *to, const struct in_addr *source,
                      unsigned ifindex, const char *ifname)
{
    for (int i = 0; i < r->target_count; i++)
        if (r->targets[i].ifindex == ifindex &&
            r->targets[i].to.sin_addr.s_addr == to->sin_addr.s_addr)
            return 0;  // a second address of the interface in the same network
    if (r->target_count == MAX_TARGETS)
        return -1;
    struct target *t = &r->targets[r->target_count++];
    memset(t, 0, sizeof *t);
    t->to = *to;
    t->source = *source;
    t->ifindex = ifindex;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &to->sin_addr, addr, sizeof addr);
    if (ifname != NULL)
        snprintf(t->label, sizeof t->label, "%s on %s", addr, ifname);
    else
        snprintf(t->label, sizeof t->label, "%s", addr);
    return 0;
}

static int interface_wanted(const struct options *o, const char *name)
{
    if (o->interface_count == 0)
        return 1;
    for (int i = 0; i < o->interface_count; i++)
        if (strcmp(o->interfaces[i], name) == 0)
            return 1;
    return 0;
}

// Whether an explicit address is a broadcast: the limited one, or one of the local networks'.
static int is_broadcast(const struct ifaddrs *list, struct in_addr a)
{
    if (a.s_addr == htonl(INADDR_BROADCAST) || IN_MULTICAST(ntohl(a.s_addr)))
        return 1;
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next)
        if (ifa->ifa_addr != NULL && ifa->ifa_addr->sa_family == AF_INET &&
            (ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr != NULL &&
            ((const struct sockaddr_in *)(const void *)ifa->ifa_broadaddr)->sin_addr.s_addr ==
                a.s_addr)
            return 1;
    return 0;
}

// Says why a named interface gets no probe: it does not exist, is down or has no broadcast.
static void report_unusable(const struct ifaddrs *list, const char *name)
{
    const char *why = "no such interface";
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        if (strcmp(ifa->ifa_name, name) != 0)
            continue;
        if (!(ifa->ifa_flags & IFF_UP))
            why = "down";
        else if ((ifa->ifa_flags & IFF_LOOPBACK) || !(ifa->ifa_flags & IFF_BROADCAST))
            why = "not broadcast-capable";
        else
            why = "no IPv4 address";
        break;
    }
    fprintf(stderr, "pellsorn-probe: interface %s: %s, not probed\n", name, why);
}

// Fills the run's targets: the address given, or the directed broadcast of every interface
// wanted. Returns 0, or -1 with the reason written when there is nothing to probe.
static int find_targets(const struct options *o, struct run *r)
{
    struct ifaddrs *list = NULL;
    if (getifaddrs(&list) != 0) {
        fprintf(stderr, "pellsorn-probe: getifaddrs: %s\n", strerror(errno));
        list = NULL;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)o->port);
    if (o->address != NULL) {
        (void)inet_pton(AF_INET, o->address, &to.sin_addr);  // checked by the caller
        struct in_addr any = {INADDR_ANY};
        (void)add_target(r, &to, &any, 0, NULL);
        r->unicast = !is_broadcast(list, to.sin_addr);
        freeifaddrs(list);
        return 0;
    }
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        const unsigned wanted = IFF_UP | IFF_BROADCAST;
        if (ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_INET ||
            (ifa->ifa_flags & wanted) != wanted || (ifa->ifa_flags & IFF_LOOPBACK) ||
            ifa->ifa_broadaddr == NULL || !interface_wanted(o, ifa->ifa_name))
            continue;
        to.sin_addr = ((const struct sockaddr_in *)(const void *)ifa->ifa_broadaddr)->sin_addr;
        const struct in_addr *own = &((const struct sockaddr_in *)(const void *)ifa->ifa_addr)->sin_addr;
        if (add_target(r, &to, own, if_nametoindex(ifa->ifa_name), ifa->ifa_name) != 0)
            fprintf(stderr, "pellsorn-probe: more than %d interface addresses; %s not probed\n",
                    MAX_TARGETS, ifa->ifa_name);
    }
    for (int i = 0; i < o->interface_count; i++) {
        int found = 0;
        for (int t = 0; t < r->target_count && !found; t++)
            found = r->targets[t].ifindex == if_nametoindex(o->interfaces[i]);
        if (!found)
            report_unusable(list, o->interfaces[i]);
    }
    freeifaddrs(list);
    if (r->target_count == 0) {
        if (o->interface_count == 0)
            fprintf(stderr, "pellsorn-probe: no interface to probe: none is up, not loopback and "
                            "broadcast-capable with an IPv4 address\n");
        return -1;
    }
    return 0;
}

static int open_socket(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "pellsorn-probe: socket: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    int size = RECEIVE_BUFFER_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
        fprintf(stderr, "pellsorn-probe: SO_BROADCAST: %s\n", strerror(errno));
    // Tells each reply's interface.
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
        fprintf(stderr, "pellsorn-probe: IP_PKTINFO: %s\n", strerror(errno));
    // Past the system's limit only with privilege; the ordinary request is capped, not refused.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// Room for one IP_PKTINFO record, aligned as a control message header needs.
union pktinfo_control {
    char buf[CMSG_SPACE(sizeof(struct in_pktinfo))];
    struct cmsghdr align;
};

static void message_init(struct msghdr *msg, struct sockaddr_in *addr, struct iovec *iov)
{
    memset(msg, 0, sizeof *msg);
    msg->msg_name = addr;
    msg->msg_namelen = sizeof *addr;
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
}

// Sends one probe to a target. An interface's probe is pinned to it, so that its directed
// broadcast leaves there whatever the routes say (with no default route, or one elsewhere).
static int send_probe(int fd, const struct target *t, const char *probe)
{
    // sendmsg takes writable pointers for what it only reads.
    char text[sizeof PROBE_WAKEUP_TEXT];
    snprintf(text, sizeof text, "%s", probe);
    struct sockaddr_in to = t->to;
    struct iovec iov = {text, strlen(text)};
    struct msghdr msg;
    message_init(&msg, &to, &iov);
    union pktinfo_control control;
    if (t->ifindex != 0) {
        memset(&control, 0, sizeof control);
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info;
        memset(&info, 0, sizeof info);
        info.ipi_ifindex = (int)t->ifindex;
        info.ipi_spec_dst = t->source;
        memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    return sendmsg(fd, &msg, 0) < 0 ? -1 : 0;
}

// One probe to every target still working. A target that cannot send is reported and left
// out from then on; the others go on.
static void send_round(int fd, struct run *r, const struct options *o, long round)
{
    for (int i = 0; i < r->target_count; i++) {
        struct target *t = &r->targets[i];
        if (t->failed)
            continue;
        if (send_probe(fd, t, o->probe) != 0) {
            fprintf(stderr, "pellsorn-probe: send to %s: %s\n", t->label, strerror(errno));
            t->failed = 1;
            continue;
        }
        r->sent++;
        if (o->verbose)
            fprintf(stderr, "pellsorn-probe: probe %ld of %ld to %s\n", round + 1, o->probes,
                    t->label);
    }
    r->round_ms = now_ms();
}

static int targets_left(const struct run *r)
{
    for (int i = 0; i < r->target_count; i++)
        if (!r->targets[i].failed)
            return 1;
    return 0;
}

// Remembers a device; returns 1 when it is new (or newly named), 0 when seen, -1 without memory.
static int remember(struct run *r, struct in_addr addr, const char *name, size_t len)
{
    for (size_t i = 0; i < r->device_count; i++) {
        const struct device *d = &r->devices[i];
        if (d->addr.s_addr == addr.s_addr && d->len == len && memcmp(d->name, name, len) == 0)
            return 0;
    }
    if (r->device_count == r->device_room) {
        size_t room = r->device_room ? r->device_room * 2 : 64;
        struct device *more = (struct device *)realloc(r->devices, room * sizeof *more);
        if (more == NULL)
            return -1;
        r->devices = more;
        r->device_room = room;
    }
    char *copy = (char *)malloc(len + 1);
    if (copy == NULL)
        return -1;
    memcpy(copy, name, len);
    copy[len] = '\0';
    struct device *d = &r->devices[r->device_count++];
    d->addr = addr;
    d->len = len;
    d->name = copy;
    return 1;
}

// Names come from a configuration file someone else wrote: keep control bytes off the
// terminal, and keep a line in space-separated fields. The empty name is "", which no name
// prints as, since '"' is escaped.
static void print_name_text(const char *name, size_t len)
{
    if (len == 0)
        fputs("\"\"", stdout);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c > 0x20 && c < 0x7f && c != '\\' && c != '"')
            putchar(c);
        else
            printf("\\x%02x", c);
    }
}

// Length of the valid UTF-8 sequence at s (1 to 4), or 0 when the byte there starts none:
// no overlong forms, no surrogates, nothing past U+10FFFF.
static size_t utf8_sequence(const unsigned char *s, size_t left, unsigned *code)
{
    unsigned c = s[0];
    size_t n;
    unsigned min;
    if (c < 0x80) {
        *code = c;
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        n = 2, min = 0x80, c &= 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, min = 0x800, c &= 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, min = 0x10000, c &= 0x07;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        c = (c << 6) | (s[i] & 0x3f);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    *code = c;
    return n;
}

// A JSON string: valid UTF-8 as it is, control characters (C0, DEL, C1) as \u00XX, and each
// byte that is not UTF-8 as the lone surrogate \udcXX, which is how Python's
// "surrogateescape" keeps such a byte: the original bytes come back with
// name.encode("utf-8", "surrogateescape").
static void print_json_string(const char *text, size_t len)
{
    const unsigned char *s = (const unsigned char *)text;
    putchar('"');
    for (size_t i = 0; i < len;) {
        unsigned code = 0;
        size_t n = utf8_sequence(s + i, len - i, &code);
        if (n == 0) {
            printf("\\udc%02x", s[i]);
            i++;
            continue;
        }
        if (code == '"' || code == '\\')
            printf("\\%c", (char)code);
        else if (code < 0x20 || (code >= 0x7f && code <= 0x9f))
            printf("\\u%04x", code);
        else
            fwrite(s + i, 1, n, stdout);
        i += n;
    }
    putchar('"');
}

static void print_device(const struct options *o, struct in_addr from, const char *name,
                         size_t len, const char *ifname, double ms)
{
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from, addr, sizeof addr);
    if (o->json) {
        printf("{\"address\": \"%s\", \"name\": ", addr);
        print_json_string(name, len);
        printf(", \"interface\": ");
        print_json_string(ifname, strlen(ifname));
        printf(", \"ms\": %.1f}\n", ms);
    } else {
        printf("%s ", addr);
        print_name_text(name, len);
        if (o->verbose)
            printf(" %s %.1f ms", ifname[0] ? ifname : "?", ms);
        putchar('\n');
    }
    fflush(stdout);
}

static const char *interface_name(struct run *r, unsigned ifindex)
{
    if (ifindex == 0)
        return "";
    if (ifindex != r->cached_ifindex) {
        if (if_indextoname(ifindex, r->cached_ifname) == NULL)
            snprintf(r->cached_ifname, sizeof r->cached_ifname, "#%u", ifindex);
        r->cached_ifindex = ifindex;
    }
    return r->cached_ifname;
}

// Reads every datagram waiting. Returns how many devices it printed, or -1 without memory.
static int take_replies(int fd, struct run *r, const struct options *o, double round_exact)
{
    int printed = 0;
    for (;;) {
        char buf[DATAGRAM_BYTES];
        struct sockaddr_in from;
        union pktinfo_control control;
        struct iovec iov = {buf, sizeof buf};
        struct msghdr msg;
        message_init(&msg, &from, &iov);
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0)
            return printed;  // drained, or an error report of an earlier send: nothing to print
        double ms = now_ms_exact() - round_exact;
        size_t prefix = strlen(REPLY_PREFIX);
        if ((size_t)n < prefix || memcmp(buf, REPLY_PREFIX, prefix) != 0)
            continue;  // not a discovery reply
        unsigned ifindex = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof info);
                ifindex = (unsigned)info.ipi_ifindex;
            }
        int fresh = remember(r, from.sin_addr, buf + prefix, (size_t)n - prefix);
        if (fresh < 0) {
            fprintf(stderr, "pellsorn-probe: out of memory\n");
            return -1;
        }
        if (fresh == 0)
            continue;
        print_device(o, from.sin_addr, buf + prefix, (size_t)n - prefix,
                     interface_name(r, ifindex), ms);
        printed++;
        if (o->first_only || r->unicast)
            return printed;
    }
}

// Probe rounds at 0, 1/N, 2/N ... of the wait, listening all along. Returns the exit status.
static int probe_and_listen(int fd, struct run *r, const struct options *o)
{
    long start = now_ms();
    long deadline = start + o->wait_ms;
    long round = 0;
    double round_exact = now_ms_exact();
    int printed = 0;
    for (;;) {
        long now = now_ms();
        long next = start + round * o->wait_ms / o->probes;
        if (round < o->probes && now >= next && targets_left(r)) {
            round_exact = now_ms_exact();
            send_round(fd, r, o, round);
            round++;
            if (r->sent == 0 && !targets_left(r))
                return EXIT_NOT_SENT;
            continue;
        }
        if (now >= deadline)
            break;
        long until = round < o->probes && targets_left(r) && next < deadline ? next : deadline;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, (int)(until - now));
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "pellsorn-probe: poll: %s\n", strerror(errno));
            break;
        }
        if (ready <= 0)
            continue;
        int got = take_replies(fd, r, o, round_exact);
        if (got < 0)
            break;
        printed += got;
        if (printed > 0 && (o->first_only || r->unicast))
            break;
    }
    if (printed > 0)
        return EXIT_ANSWERED;
    if (o->address != NULL) {
        fprintf(stderr, "pellsorn-probe: no reply from %s within %ld ms\n", o->address, o->wait_ms);
    } else {
        fprintf(stderr, "pellsorn-probe: no reply within %ld ms on", o->wait_ms);
        for (int i = 0; i < r->target_count; i++)
            fprintf(stderr, "%s %s", i ? "," : "", r->targets[i].label);
        fputc('\n', stderr);
    }
    return EXIT_SILENCE;
}

int main(int argc, char **argv)
{
    struct options o;
    memset(&o, 0, sizeof o);
    o.probe = PROBE_TEXT;
    o.wait_ms = DEFAULT_WAIT_MS;
    o.port = PROBE_PORT;
    o.probes = DEFAULT_PROBES;
    int parsed = parse_options(argc, argv, &o);
    if (parsed != 0)
        return parsed > 0 ? EXIT_ANSWERED : EXIT_USAGE;
    struct in_addr check;
    if (o.address != NULL && inet_pton(AF_INET, o.address, &check) != 1) {
        fprintf(stderr, "pellsorn-probe: not an IPv4 address: '%s'\n", o.address);
        return EXIT_USAGE;
    }

    static struct run r;
    if (find_targets(&o, &r) != 0)
        return EXIT_NOT_SENT;
    int fd = open_socket();
    if (fd < 0)
        return EXIT_NOT_SENT;
    int status = probe_and_listen(fd, &r, &o);
    close(fd);
    for (size_t i = 0; i < r.device_count; i++)
        free(r.devices[i].name);
    free(r.devices);
    return status;
}
