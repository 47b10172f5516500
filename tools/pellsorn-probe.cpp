// pellsorn-probe - finds devices: sends one discovery probe and prints every reply,
// "ADDRESS NAME" a line, until the wait is over. Exit 0 when something answered, 1 when
// nothing did, 2 for a bad address or option.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define PROBE_PORT 7877
#define PROBE_TEXT "vork discovery"
#define PROBE_WAKEUP_TEXT "vork discoverywakeup"
#define REPLY_PREFIX "name:"
#define DEFAULT_WAIT_MS 1000
// A broadcast on a large network answers all at once: room for a storm of replies.
#define RECEIVE_BUFFER_BYTES (8 * 1024 * 1024)

static void usage(void)
{
    fprintf(stderr,
            "usage: pellsorn-probe [-w] [-t MILLISECONDS] [-p PORT] [IPV4-ADDRESS]\n"
            "  sends \"%s\" (with -w \"%s\") to the address, by default the broadcast\n"
            "  address 255.255.255.255, and prints \"ADDRESS NAME\" for each reply\n"
            "  received within the wait (default %d ms)\n",
            PROBE_TEXT, PROBE_WAKEUP_TEXT, DEFAULT_WAIT_MS);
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

// Names come from a configuration file someone else wrote: keep control bytes off the terminal.
static void print_reply(const struct sockaddr_in *from, const char *data, size_t len)
{
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from->sin_addr, addr, sizeof addr);
    printf("%s ", addr);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)data[i];
        if (c >= 0x20 && c < 0x7f && c != '\\')
            putchar(c);
        else
            printf("\\x%02x", c);
    }
    putchar('\n');
    fflush(stdout);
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
    // Past the system's limit only with privilege; the ordinary request is capped, not refused.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

static int collect_replies(int fd, long wait_ms)
{
    int replies = 0;
    long deadline = now_ms() + wait_ms;
    for (;;) {
        long left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, (int)left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buf[2048];
        struct sockaddr_in from;
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &from_len);
        if (n < 0)
            continue;
        size_t prefix = strlen(REPLY_PREFIX);
        if ((size_t)n < prefix || memcmp(buf, REPLY_PREFIX, prefix) != 0)
            continue;  // not a discovery reply
        print_reply(&from, buf + prefix, (size_t)n - prefix);
        replies++;
    }
    return replies;
}

int main(int argc, char **argv)
{
    const char *probe = PROBE_TEXT;
    long wait_ms = DEFAULT_WAIT_MS;
    long port = PROBE_PORT;
    int opt;
    while ((opt = getopt(argc, argv, "wt:p:h")) != -1) {
        if (opt == 'w') {
            probe = PROBE_WAKEUP_TEXT;
        } else if ((opt == 't' && parse_number(optarg, 1, 3600000, &wait_ms) == 0) ||
                   (opt == 'p' && parse_number(optarg, 1, 65535, &port) == 0)) {
            // stored by parse_number
        } else if (opt == 'h') {
            usage();
            return 0;
        } else {
            if (opt == 't' || opt == 'p')
                fprintf(stderr, "pellsorn-probe: bad value for -%c: '%s'\n", opt, optarg);
            usage();
            return 2;
        }
    }
    if (argc - optind > 1) {
        fprintf(stderr, "pellsorn-probe: one address at most\n");
        usage();
        return 2;
    }

    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    const char *target = optind < argc ? argv[optind] : "255.255.255.255";
    if (inet_pton(AF_INET, target, &to.sin_addr) != 1) {
        fprintf(stderr, "pellsorn-probe: not an IPv4 address: '%s'\n", target);
        return 2;
    }

    int fd = open_socket();
    if (fd < 0)
        return 2;
    if (sendto(fd, probe, strlen(probe), 0, (struct sockaddr *)&to, sizeof to) < 0) {
        fprintf(stderr, "pellsorn-probe: send to %s: %s\n", target, strerror(errno));
        close(fd);
        return 1;
    }
    int replies = collect_replies(fd, wait_ms);
    close(fd);
    if (replies == 0) {
        fprintf(stderr, "pellsorn-probe: no reply from %s within %ld ms\n", target, wait_ms);
        return 1;
    }
    return 0;
}
