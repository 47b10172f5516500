// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// load.cpp - pellsorn-load: the benchmark's client. It probes a responder over UDP and reports
// how long the replies took, in the one summary line of bench.h.
//
//   pellsorn-load [-a ADDRESS] [-p PORT] [-e NAME] [-l FILE] [-t MS] seq COUNT
//       COUNT probes one after the other, each sent when the one before is answered (or lost
//       after MS milliseconds);
//   pellsorn-load [...] rate RATE COUNT
//       COUNT probes at RATE per second whatever comes back (open loop); the run ends when
//       every probe is answered or nothing came back for MS milliseconds;
//   pellsorn-load [...] burst K
//       K clients, one probe each, all sent at once, and their replies as above;
//   pellsorn-load [-p PORT] [-e NAME] serve COUNT
//       the reference responder: answers COUNT probes at once with "name:" NAME, no lookup, and
//       ends, or ends after a minute without one. What any UDP responder costs besides its work;
//   pellsorn-load queue
//       how many probes a UDP socket with the system's default receive buffer holds unread;
//   pellsorn-load stop PID
//       SIGTERM to PID, and the time until it has exited.
//
// The reply says nothing about which probe it answers, so every probe of a rate or burst run
// goes out from a socket of its own and the port it came back to names it. A reply other than
// "name:" and NAME (with -e) counts as wrong, not as answered.
//
// A reply's time is the kernel's receive timestamp, so the latency ends when the reply reached
// the client's socket, not when this client got round to it: the responder is measured, not
// the client's own wake-up or its turn among hundreds of sockets.
#include "bench.h"
#include "protocol.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#define DEFAULT_WAIT_MS 1000
#define STOP_WAIT_MS 5000
#define QUEUE_PROBES 1000  // more than any default receive buffer holds
#define SERVE_IDLE_S 60    // the reference responder gives up after this long without a probe

struct load_opts {
    struct sockaddr_in to;
    char expect[160];  // the whole reply wanted, empty for any "name:" reply
    long wait_ms;
    const char *raw;  // -l: where the latencies go, one a line
};

static void usage(void)
{
    fprintf(stderr,
            "usage: pellsorn-load [-a ADDRESS] [-p PORT] [-e NAME] [-l FILE] [-t MS] seq COUNT\n"
            "       pellsorn-load [-a ADDRESS] [-p PORT] [-e NAME] [-l FILE] rate RATE COUNT\n"
            "       pellsorn-load [-a ADDRESS] [-p PORT] [-e NAME] [-l FILE] burst K\n"
            "       pellsorn-load [-p PORT] [-e NAME] serve COUNT\n"
            "       pellsorn-load queue\n"
            "       pellsorn-load stop PID\n");
}

static int reply_ok(const struct load_opts *o, const char *buf, ssize_t n)
{
    if (o->expect[0] != '\0')
        return (size_t)n == strlen(o->expect) && memcmp(buf, o->expect, (size_t)n) == 0;
    return n >= (ssize_t)REPLY_PREFIX_LEN && memcmp(buf, REPLY_PREFIX, REPLY_PREFIX_LEN) == 0;
}

static int64_t real_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int open_client(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0)
        perror("pellsorn-load: socket");
    else if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)
        perror("pellsorn-load: SO_TIMESTAMPNS");
    return fd;
}

// One datagram and the moment it arrived (CLOCK_REALTIME, the timestamps' clock).
static ssize_t recv_reply(int fd, char *buf, size_t cap, int64_t *arrived)
{
    struct iovec iov = {buf, cap};
    union {
        char space[CMSG_SPACE(sizeof(struct timespec))];
        struct cmsghdr align;
    } control;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof control.space;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0)
        return n;
    *arrived = real_ns();
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            *arrived = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
        }
    }
    return n;
}

static int send_probe(int fd, const struct load_opts *o)
{
    ssize_t n = sendto(fd, PROBE_TOKEN, strlen(PROBE_TOKEN), 0, (const struct sockaddr *)&o->to,
                       sizeof o->to);
    if (n < 0)
        perror("pellsorn-load: sendto");
    return n < 0 ? -1 : 0;
}

static int run_seq(const struct load_opts *o, long count)
{
    std::vector<int64_t> latency;
    long wrong = 0;
    int fd = open_client();
    if (fd < 0)
        return 1;
    int64_t start = real_ns();
    int64_t sent = start;
    int64_t last_reply = start;
    for (long i = 0; i < count; i++) {
        int64_t deadline = bench_now_ns() + o->wait_ms * 1000000;
        sent = real_ns();
        if (send_probe(fd, o) != 0)
            break;
        int answered = 0;
        for (;;) {
            int64_t left_ms = (deadline - bench_now_ns()) / 1000000;
            struct pollfd pfd = {fd, POLLIN, 0};
            if (left_ms <= 0 || poll(&pfd, 1, (int)left_ms) <= 0)
                break;
            char buf[256];
            ssize_t n = recv_reply(fd, buf, sizeof buf, &last_reply);
            if (n < 0)
                continue;
            if (reply_ok(o, buf, n)) {
                latency.push_back(last_reply - sent);
                answered = 1;
            } else {
                wrong++;
            }
            break;
        }
        if (!answered) {
            // A late reply must not pass for the next probe's: the next goes from a new port.
            close(fd);
            fd = open_client();
            if (fd < 0)
                return 1;
        }
    }
    close(fd);
    double span_s = (double)(sent - start) / 1e9;
    return bench_summary(o->raw, count, wrong, latency, last_reply - sent, last_reply - start,
                         span_s > 0 ? (double)(count - 1) / span_s : 0.0, "");
}

// Probes from many sockets, sent on a schedule (gap_ns apart; 0: all at once), and their replies.
static int run_many(const struct load_opts *o, long count, int64_t gap_ns)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < (rlim_t)count + 64) {
        lim.rlim_cur = lim.rlim_max < (rlim_t)count + 64 ? lim.rlim_max : (rlim_t)count + 64;
        (void)setrlimit(RLIMIT_NOFILE, &lim);
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (ep < 0 || timer < 0) {
        perror("pellsorn-load: epoll/timerfd");
        return 1;
    }
    std::vector<int> fds((size_t)count, -1);
    std::vector<int64_t> sent_at((size_t)count, 0);
    std::vector<char> done((size_t)count, 0);
    for (long i = 0; i < count; i++) {
        fds[(size_t)i] = open_client();
        if (fds[(size_t)i] < 0)
            return 1;
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.u64 = (uint64_t)i;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fds[(size_t)i], &ev) != 0) {
            perror("pellsorn-load: epoll_ctl");
            return 1;
        }
    }
    struct epoll_event tev;
    memset(&tev, 0, sizeof tev);
    tev.events = EPOLLIN;
    tev.data.u64 = (uint64_t)count;
    (void)epoll_ctl(ep, EPOLL_CTL_ADD, timer, &tev);

    std::vector<int64_t> latency;
    long wrong = 0;
    long next = 0;
    long pending = 0;
    int64_t start = bench_now_ns() + 1000000;  // 1 ms to settle before the first probe
    int64_t last_reply = 0;
    int64_t last_activity = start;
    for (;;) {
        int64_t now = bench_now_ns();
        while (next < count && start + next * gap_ns <= now) {
            sent_at[(size_t)next] = real_ns();
            if (send_probe(fds[(size_t)next], o) != 0)
                return 1;
            last_activity = bench_now_ns();
            next++;
            pending++;
        }
        int timeout_ms = -1;
        if (next < count) {
            int64_t due = start + next * gap_ns;
            struct itimerspec its;
            memset(&its, 0, sizeof its);
            its.it_value.tv_sec = (time_t)(due / 1000000000);
            its.it_value.tv_nsec = (long)(due % 1000000000);
            (void)timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, NULL);
        } else {
            int64_t last_due = start + (count - 1) * gap_ns;
            if (pending == 0 || now - last_due > (int64_t)BENCH_TAIL_MAX_MS * 1000000 ||
                now - last_activity > (int64_t)o->wait_ms * 1000000)
                break;
            timeout_ms = (int)o->wait_ms - (int)((now - last_activity) / 1000000);
            if (timeout_ms < 1)
                timeout_ms = 1;
        }
        struct epoll_event evs[64];
        int n = epoll_wait(ep, evs, 64, timeout_ms);
        if (n > 0)
            last_activity = bench_now_ns();
        for (int k = 0; k < n; k++) {
            long i = (long)evs[k].data.u64;
            if (i == count) {
                uint64_t ticks;
                ssize_t r = read(timer, &ticks, sizeof ticks);
                (void)r;  // only to clear the expiry; the schedule is kept above
                continue;
            }
            char buf[256];
            ssize_t len;
            int64_t got = 0;
            while ((len = recv_reply(fds[(size_t)i], buf, sizeof buf, &got)) >= 0) {
                if (done[(size_t)i])
                    continue;  // a second reply to one probe is not an answer to another
                done[(size_t)i] = 1;
                pending--;
                if (reply_ok(o, buf, len)) {
                    latency.push_back(got - sent_at[(size_t)i]);
                    if (got > last_reply)
                        last_reply = got;
                } else {
                    wrong++;
                }
            }
        }
    }
    for (long i = 0; i < count; i++)
        close(fds[(size_t)i]);
    close(timer);
    close(ep);
    int64_t first = sent_at[0];
    int64_t last = sent_at[(size_t)count - 1];
    if (last_reply == 0)
        last_reply = last;
    double span_s = (double)(last - first) / 1e9;
    return bench_summary(o->raw, count, wrong, latency, last_reply - last, last_reply - first,
                         span_s > 0 ? (double)(count - 1) / span_s : 0.0, "");
}

// Like the daemon, less the lookup: the same socket, the same blocking receive, the same match
// and the same kind of reply.
static int run_serve(const struct load_opts *o, long count)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    struct timeval idle = {SERVE_IDLE_S, 0};
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = o->to.sin_port;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0 ||
        bind(fd, (struct sockaddr *)&at, sizeof at) != 0) {
        perror("pellsorn-load: serve");
        return 1;
    }
    const char *reply = o->expect[0] != '\0' ? o->expect : REPLY_PREFIX;
    for (long served = 0; served < count;) {
        char rx[RX_SIZE + 1];
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd, rx, RX_SIZE, 0, (struct sockaddr *)&peer, &len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;  // a minute without a probe: nobody is measuring any more
        rx[n] = '\0';
        if (strcmp(rx, PROBE_TOKEN) != 0)
            continue;
        ssize_t sent = sendto(fd, reply, strlen(reply), 0, (struct sockaddr *)&peer, len);
        (void)sent;  // as the daemon: a lost reply is the client's to retry
        served++;
    }
    close(fd);
    return 0;
}

// What a burst meets: the same socket as the daemon's (no SO_RCVBUF of its own), filled with
// probes that nobody reads. Loopback delivers each one within its sendto, so what the queue
// refused is known as soon as the sending is done.
static int run_queue(void)
{
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int tx = open_client();
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (rx < 0 || tx < 0 || bind(rx, (struct sockaddr *)&at, sizeof at) != 0 ||
        getsockname(rx, (struct sockaddr *)&at, &len) != 0) {
        perror("pellsorn-load: queue socket");
        return 1;
    }
    int rcvbuf = 0;
    socklen_t optlen = sizeof rcvbuf;
    (void)getsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &optlen);
    for (int i = 0; i < QUEUE_PROBES; i++)
        (void)sendto(tx, PROBE_TOKEN, strlen(PROBE_TOKEN), 0, (struct sockaddr *)&at, sizeof at);
    uint32_t mem[SK_MEMINFO_VARS];
    memset(mem, 0, sizeof mem);
    optlen = sizeof mem;
    (void)getsockopt(rx, SOL_SOCKET, SO_MEMINFO, mem, &optlen);
    int held = 0;
    char buf[256];
    while (recv(rx, buf, sizeof buf, 0) >= 0)
        held++;
    close(tx);
    close(rx);
    printf("rcvbuf=%d sent=%d held=%d rmem_alloc=%u drops=%u truesize=%u\n", rcvbuf,
           QUEUE_PROBES, held, mem[SK_MEMINFO_RMEM_ALLOC], mem[SK_MEMINFO_DROPS],
           held > 0 ? mem[SK_MEMINFO_RMEM_ALLOC] / (unsigned)held : 0u);
    return 0;
}

static int run_stop(const char *text)
{
    char *end = NULL;
    long pid = strtol(text, &end, 10);
    if (end == text || *end != '\0' || pid <= 1) {
        usage();
        return 2;
    }
    // A pidfd turns readable when the process has ended, whoever its parent is.
    int pfd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (pfd < 0) {
        perror("pellsorn-load: pidfd_open");
        return 1;
    }
    int64_t start = bench_now_ns();
    if (kill((pid_t)pid, SIGTERM) != 0) {
        perror("pellsorn-load: kill");
        return 1;
    }
    struct pollfd p = {pfd, POLLIN, 0};
    int ready = poll(&p, 1, STOP_WAIT_MS);
    int64_t took = bench_now_ns() - start;
    close(pfd);
    if (ready <= 0) {
        printf("stop_us=none\n");
        return 1;
    }
    printf("stop_us=%.1f\n", (double)took / 1000.0);
    return 0;
}

int main(int argc, char **argv)
{
    struct load_opts o;
    memset(&o, 0, sizeof o);
    o.to.sin_family = AF_INET;
    o.to.sin_port = htons(DISC_PORT);
    o.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    o.wait_ms = DEFAULT_WAIT_MS;
    int opt;
    while ((opt = getopt(argc, argv, "a:p:e:t:l:h")) != -1) {
        char *end = NULL;
        long v = opt == 'p' || opt == 't' ? strtol(optarg, &end, 10) : 0;
        if (opt == 'a' && inet_pton(AF_INET, optarg, &o.to.sin_addr) == 1) {
        } else if (opt == 'p' && *end == '\0' && v >= 1 && v <= 65535) {
            o.to.sin_port = htons((uint16_t)v);
        } else if (opt == 't' && *end == '\0' && v >= 1 && v <= 60000) {
            o.wait_ms = v;
        } else if (opt == 'l') {
            o.raw = optarg;
        } else if (opt == 'e' && strlen(optarg) < sizeof o.expect - strlen(REPLY_PREFIX)) {
            snprintf(o.expect, sizeof o.expect, "%s%s", REPLY_PREFIX, optarg);
        } else {
            usage();
            return opt == 'h' ? 0 : 2;
        }
    }
    argc -= optind;
    argv += optind;
    long count = 0;
    double rate = 0.0;
    int mode = bench_mode(argc, argv, &rate, &count);
    if (mode == 1)
        return run_seq(&o, count);
    if (mode == 2)
        return run_many(&o, count, (int64_t)(1e9 / rate));
    if (argc == 2 && strcmp(argv[0], "burst") == 0 && bench_count(argv[1], &count) == 0)
        return run_many(&o, count, 0);
    if (argc == 2 && strcmp(argv[0], "serve") == 0 && bench_count(argv[1], &count) == 0)
        return run_serve(&o, count);
    if (argc == 1 && strcmp(argv[0], "queue") == 0)
        return run_queue();
    if (argc == 2 && strcmp(argv[0], "stop") == 0)
        return run_stop(argv[1]);
    usage();
    return 2;
}
