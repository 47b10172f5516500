// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// nss_test.cpp - "nss_test MODULE COMMAND ARG...": drives libnss_pellsorn.so.2 the way glibc
// does, loaded with dlopen, and prints what it gave for tests/nss.sh to compare. Commands:
//   lookup ENTRY FAMILY NAME [BUFLEN]  one call of an entry (4, 3, 2 or 1): its status, errno,
//                                      h_errno and addresses, on one line
//   retry NAME                         glibc's gethostbyname_r (through nsswitch.conf) from an
//                                      8-byte buffer up, as its callers grow it on ERANGE
//   threads NAME ADDRESS COUNT [slow]  COUNT threads look NAME up at once through every
//                                      entry; each must get ADDRESS (one that ran out of its
//                                      second is asked again alone once all have ended; with
//                                      "slow" it may run out every time), at least one while
//                                      the others ran, and while they run no descriptor may
//                                      lack close-on-exec; the open descriptors before and
//                                      after must be the same
//   time NAME COUNT                    COUNT lookups in a row, their times printed
//   fdlimit NAME FREE                  one lookup with FREE descriptors left to open
//   seccomp NAME                       one lookup under a filter that refuses socket(2) with
//                                      EACCES; "SKIP" and why where no filter can be set
//   cancel NAME                        a thread cancelled while its lookup of NAME waits, in
//                                      each cancellation state and type: what it left open
//   answer NAME SOURCE [DEST IFACE]    answers every probe to port 7877 with NAME for 60 s:
//                                      from an ordinary socket to SOURCE (a local program's
//                                      reply, which comes over loopback), or with IFACE
//                                      forged as from SOURCE to DEST ("-": the prober) out
//                                      of IFACE by a packet socket; "ready" once it listens
// Exit 0 when the command ran (lookup and fdlimit print the outcome), 1 when a check of
// threads or retry failed, 2 for a usage error or a module that does not load.
#include "ip_udp.h"
#include "nss_pellsorn.h"
#include "protocol.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef enum nss_status (*fn4)(const char *, struct gaih_addrtuple **, char *, size_t, int *,
                               int *, int32_t *);
typedef enum nss_status (*fn3)(const char *, int, struct hostent *, char *, size_t, int *,
                               int *, int32_t *, char **);
typedef enum nss_status (*fn2)(const char *, int, struct hostent *, char *, size_t, int *,
                               int *);
typedef enum nss_status (*fn1)(const char *, struct hostent *, char *, size_t, int *, int *);

struct entries {
    fn4 by4;
    fn3 by3;
    fn2 by2;
    fn1 by1;
};

static struct entries module;

static const char *status_name(enum nss_status s)
{
    switch (s) {
    case NSS_STATUS_SUCCESS: return "SUCCESS";
    case NSS_STATUS_NOTFOUND: return "NOTFOUND";
    case NSS_STATUS_TRYAGAIN: return "TRYAGAIN";
    case NSS_STATUS_UNAVAIL: return "UNAVAIL";
    default: return "RETURN";
    }
}

static const char *h_errno_name(int h)
{
    switch (h) {
    case NETDB_INTERNAL: return "NETDB_INTERNAL";
    case NETDB_SUCCESS: return "NETDB_SUCCESS";
    case HOST_NOT_FOUND: return "HOST_NOT_FOUND";
    case TRY_AGAIN: return "TRY_AGAIN";
    case NO_RECOVERY: return "NO_RECOVERY";
    case NO_DATA: return "NO_DATA";
    default: return "?";
    }
}

static const char *errno_name(int e)
{
    switch (e) {
    case 0: return "0";
    case ENOENT: return "ENOENT";
    case ERANGE: return "ERANGE";
    case EMFILE: return "EMFILE";
    case EAGAIN: return "EAGAIN";
    case EACCES: return "EACCES";
    default: return "other";
    }
}

// One call: "STATUS ERRNO H_ERRNO NAME ADDRESS..." into out; the status returned.
static enum nss_status lookup(int entry, int af, const char *name, size_t buflen, char *out,
                              size_t out_size)
{
    char *buffer = (char *)malloc(buflen > 0 ? buflen : 1);
    int e = 0, h = 0;
    enum nss_status s = NSS_STATUS_UNAVAIL;
    struct hostent he;
    memset(&he, 0, sizeof he);
    struct gaih_addrtuple *tuples = NULL;
    char *canon = NULL;
    int32_t ttl = -1;
    if (entry == 4)
        s = module.by4(name, &tuples, buffer, buflen, &e, &h, &ttl);
    else if (entry == 3)
        s = module.by3(name, af, &he, buffer, buflen, &e, &h, &ttl, &canon);
    else if (entry == 2)
        s = module.by2(name, af, &he, buffer, buflen, &e, &h);
    else
        s = module.by1(name, &he, buffer, buflen, &e, &h);
    int used = snprintf(out, out_size, "%s %s %s", status_name(s), errno_name(e),
                        h_errno_name(h));
    if (s == NSS_STATUS_SUCCESS && entry == 4) {
        used += snprintf(out + used, out_size - (size_t)used, " %s", tuples->name);
        for (struct gaih_addrtuple *t = tuples; t != NULL; t = t->next) {
            char a[INET6_ADDRSTRLEN];
            inet_ntop(t->family, t->addr, a, sizeof a);
            used += snprintf(out + used, out_size - (size_t)used, " %s", a);
        }
    } else if (s == NSS_STATUS_SUCCESS) {
        used += snprintf(out + used, out_size - (size_t)used, " %s", he.h_name);
        if (he.h_aliases[0] != NULL || he.h_addrtype != AF_INET || he.h_length != 4 ||
            (canon != NULL && strcmp(canon, he.h_name) != 0))
            used += snprintf(out + used, out_size - (size_t)used, " BAD-HOSTENT");
        for (char **p = he.h_addr_list; *p != NULL; p++) {
            char a[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, *p, a, sizeof a);
            used += snprintf(out + used, out_size - (size_t)used, " %s", a);
        }
    }
    free(buffer);
    return s;
}

static int open_descriptors(void)
{
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL)
        return -1;
    int n = 0;
    while (readdir(d) != NULL)
        n++;
    closedir(d);
    return n;
}

// Descriptors seen open without close-on-exec while lookups ran; those open before the
// lookups began (standard ones, the test's own) are left out.
static int lax_descriptors(const char *before)
{
    int lax = 0;
    for (int fd = 0; fd < 1024; fd++) {
        if (before[fd])
            continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            lax++;
    }
    return lax;
}

// What a lookup that ran out of its second gives.
static const char TIMED_OUT[] = "NOTFOUND ENOENT HOST_NOT_FOUND";

// One daemon answers every thread's probes one after the other, each through a pipeline of
// its own, and it answers those of a lookup that has given up as well: on a machine busy with
// other work, 64 lookups at once leave a queue there that outlasts a second, which is no
// fault of the module's, and threads that asked again together would only lengthen it and
// run out again. A thread that ran out is asked again once all have ended, alone, as often
// as the queue takes to drain: at most ALONE_TRIES times, a second each, which on a machine
// that leaves the suite a quarter of one core is about the time the queue of 64 takes. A
// wrong answer is wrong at once.
enum { ALONE_TRIES = 60 };

struct worker {
    const char *name;
    int entry;
    char out[256];
};

static void *work(void *arg)
{
    struct worker *w = (struct worker *)arg;
    lookup(w->entry, AF_INET, w->name, 1024, w->out, sizeof w->out);
    return NULL;
}

// The tries a worker that ran out of its second took alone to get an answer, or to give up.
static int ask_alone(struct worker *w)
{
    int tries = 0;
    do {
        tries++;
        (void)work(w);
    } while (tries < ALONE_TRIES && strcmp(w->out, TIMED_OUT) == 0);
    return tries;
}

// The watcher's view: descriptors open before the lookups, and what it has seen since.
struct watched {
    char before[1024];
    int lax;
    volatile int running;
};

// A descriptor opened without close-on-exec stays so for its lookup's whole exchange, a
// millisecond at the least: a look every tenth of one sees it, and leaves the cores to the
// lookups and the daemons they wait for, which a watcher that never rests would starve on a
// machine of two.
static void *watch(void *arg)
{
    struct watched *w = (struct watched *)arg;
    const struct timespec rest = {0, 100 * 1000};
    for (int i = 0; i < 100000 && w->running; i++) {
        w->lax += lax_descriptors(w->before);
        nanosleep(&rest, NULL);
    }
    return NULL;
}

static int threads(const char *name, const char *address, int count, int timeouts_allowed)
{
    static struct watched watched;
    for (int fd = 0; fd < 1024; fd++)
        watched.before[fd] = fcntl(fd, F_GETFD) >= 0;
    int fds = open_descriptors();
    struct worker *w = (struct worker *)calloc((size_t)count, sizeof *w);
    pthread_t *t = (pthread_t *)calloc((size_t)count, sizeof *t);
    watched.running = 1;
    pthread_t watcher;
    pthread_create(&watcher, NULL, watch, &watched);
    int started = 0;
    for (; started < count; started++) {
        w[started].name = name;
        w[started].entry = 4 - started % 4;
        if (pthread_create(&t[started], NULL, work, &w[started]) != 0)
            break;
    }
    // A success leaves errno and h_errno as they were: 0 here.
    char want[256];
    snprintf(want, sizeof want, "SUCCESS 0 NETDB_SUCCESS %s %s", name, address);
    for (int i = 0; i < started; i++)
        pthread_join(t[i], NULL);
    int wrong = count - started;
    int at_once = 0, timed_out = 0, alone = 0, alone_tries = 0;
    for (int i = 0; i < started; i++) {
        if (strcmp(w[i].out, TIMED_OUT) == 0 && timeouts_allowed) {
            timed_out++;
            continue;
        }
        if (strcmp(w[i].out, TIMED_OUT) == 0) {
            alone++;
            alone_tries += ask_alone(&w[i]);
        } else if (strcmp(w[i].out, want) == 0) {
            at_once++;
        }
        if (strcmp(w[i].out, want) != 0) {
            printf("thread %d (entry %d): %s\n", i, w[i].entry, w[i].out);
            wrong++;
        }
    }
    // Every thread answered alone would show the entries' answers, not that they stay
    // correct side by side.
    if (!timeouts_allowed && at_once == 0) {
        printf("none answered while the others ran\n");
        wrong++;
    }
    watched.running = 0;
    pthread_join(watcher, NULL);
    int after = open_descriptors();
    printf("threads %d wrong %d at-once %d asked-alone %d in-tries %d timed-out %d "
           "descriptors %d %d without-cloexec %d\n",
           count, wrong, at_once, alone, alone_tries, timed_out, fds, after, watched.lax);
    free(w);
    free(t);
    return wrong == 0 && fds == after && watched.lax == 0 ? 0 : 1;
}

// What a program's callers do with glibc's reentrant call: grow the buffer while it says
// ERANGE. The module must say ERANGE through glibc, and answer once the room suffices.
static int retry(const char *name)
{
    size_t size = 8;
    int ranges = 0;
    for (int i = 0; i < 16; i++, size *= 2) {
        char *buf = (char *)malloc(size);
        struct hostent he, *result = NULL;
        int h = 0;
        int rc = gethostbyname_r(name, &he, buf, size, &result, &h);
        if (rc == ERANGE) {
            ranges++;
            free(buf);
            continue;
        }
        char a[INET_ADDRSTRLEN] = "-";
        if (rc == 0 && result != NULL)
            inet_ntop(AF_INET, result->h_addr_list[0], a, sizeof a);
        printf("retry ranges %d size %zu rc %d %s %s\n", ranges, size, rc,
               result != NULL ? result->h_name : "-", a);
        free(buf);
        return rc == 0 && result != NULL && ranges > 0 ? 0 : 1;
    }
    printf("retry: ERANGE at %zu bytes still\n", size);
    return 1;
}

// One lookup with FREE descriptors left under the limit: with one, the module's first
// socket may open and any second cannot; with none, no socket can.
static int fd_limit(const char *name, int free_left)
{
    int highest = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            highest = fd;
    struct rlimit r;
    getrlimit(RLIMIT_NOFILE, &r);
    rlim_t saved = r.rlim_cur;
    r.rlim_cur = (rlim_t)(highest + 1 + free_left);
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
        perror("setrlimit");
        return 2;
    }
    // The gaps below the limit filled, then FREE descriptors given back.
    int fillers[1024];
    int filled = 0;
    while (filled < 1024 && (fillers[filled] = dup(0)) >= 0)
        filled++;
    for (int i = 0; i < free_left && filled > 0; i++)
        close(fillers[--filled]);
    char out[256];
    lookup(4, AF_INET, name, 1024, out, sizeof out);
    // Descriptors back before the exit, for the checkers' own reports (a leak check opens
    // /proc).
    while (filled > 0)
        close(fillers[--filled]);
    r.rlim_cur = saved;
    (void)setrlimit(RLIMIT_NOFILE, &r);
    printf("%s\n", out);
    return 0;
}

// The architecture a filter of this build's system calls is for.
#if defined(__x86_64__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#endif

// One lookup once socket(2) fails with EACCES, as under a service's system call filter: the
// module cannot even read the interfaces (a netlink socket), and must say it could not look.
static int seccomp_refusing_socket(const char *name)
{
#ifdef FILTER_ARCH
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
    // qemu-user takes no filter: it would refuse the emulator's own calls.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        printf("SKIP no system call filter: %s\n", strerror(errno));
        return 0;
    }
    // The filter proves itself before the lookup is judged by it: one set that refuses
    // nothing is the row's own failure, no skip.
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 || errno != EACCES) {
        printf("the filter refused no socket: socket gave %d, %s\n", probe, strerror(errno));
        return 0;
    }
    char out[256];
    lookup(4, AF_INET, name, 1024, out, sizeof out);
    printf("%s\n", out);
    return 0;
#else
    (void)name;
    printf("SKIP no system call filter for this architecture\n");
    return 0;
#endif
}

// Whether descriptor fd is open.
static int fd_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

struct cancelled {
    const char *name;
    int state, type;
};

static void *cancelled_lookup(void *arg)
{
    struct cancelled *c = (struct cancelled *)arg;
    int old;
    pthread_setcanceltype(c->type, &old);
    pthread_setcancelstate(c->state, &old);
    // The caller's buffer on the stack: a cancel may take effect as the module returns, and
    // what is left to free then is the module's alone.
    char buffer[1024];
    struct gaih_addrtuple *tuples = NULL;
    int e = 0, h = 0;
    int32_t ttl = -1;
    (void)module.by4(c->name, &tuples, buffer, sizeof buffer, &e, &h, &ttl);
    // A request held off until now takes effect here: the lookup's return is no
    // cancellation point of its own.
    pthread_testcancel();
    return NULL;
}

// A lookup of NAME (one that waits its whole second) cancelled in its wait, in each state and
// type a caller may have set: nothing may stay open after it, the cancel of an enabled thread
// must have taken effect, and that of a disabled one not. The wait is found by the module's
// socket: a descriptor open for 20 looks a millisecond apart, past the interface list's
// netlink socket, which lives for a fraction of one.
static int cancel(const char *name)
{
    static const struct {
        const char *what;
        int state, type;
    } rows[] = {
        {"deferred", PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DEFERRED},
        {"asynchronous", PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_ASYNCHRONOUS},
        {"disabled", PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_DEFERRED},
    };
    int wrong = 0;
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; r++) {
        int before = open_descriptors();
        int lowest_free = 0;
        while (fd_open(lowest_free))
            lowest_free++;
        struct cancelled c = {name, rows[r].state, rows[r].type};
        pthread_t t;
        if (pthread_create(&t, NULL, cancelled_lookup, &c) != 0) {
            printf("cancel %s: no thread\n", rows[r].what);
            return 1;
        }
        const struct timespec ms = {0, 1000 * 1000};
        int open_for = 0;
        for (int i = 0; i < 2000 && open_for < 20; i++) {
            open_for = fd_open(lowest_free) ? open_for + 1 : 0;
            nanosleep(&ms, NULL);
        }
        pthread_cancel(t);
        void *result = NULL;
        pthread_join(t, &result);
        int after = open_descriptors();
        int took = result == PTHREAD_CANCELED;
        int want = rows[r].state == PTHREAD_CANCEL_ENABLE;
        printf("cancel %s: in-wait %d cancelled %d descriptors %d %d\n", rows[r].what,
               open_for >= 20, took, before, after);
        wrong += open_for < 20 || took != want || before != after;
    }
    return wrong == 0 ? 0 : 1;
}

// One reply forged as from source to dest:port, out of ifindex to every station of the link,
// whatever the kernel would let an IP socket send (0.0.0.0 among them).
static int forge(int out, unsigned ifindex, struct in_addr source, struct in_addr dest,
                 uint16_t port, const char *text)
{
    unsigned char packet[IP_UDP_HEADERS + 256];
    size_t len = ip_udp_build(packet, sizeof packet, source, (uint16_t)DISC_PORT, dest, port,
                              text, strlen(text));
    if (len == 0)
        return -1;
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = (int)ifindex;
    to.sll_halen = ETH_ALEN;
    memset(to.sll_addr, 0xff, ETH_ALEN);
    return sendto(out, packet, len, 0, (const struct sockaddr *)(const void *)&to, sizeof to) ==
                   (ssize_t)len ? 0 : -1;
}

static double now_ms(void);

// SIGTERM, the suite's end of a responder: it returns, so that a checker sees it finish.
static volatile sig_atomic_t responder_ended;

static void responder_end(int sig)
{
    (void)sig;
    responder_ended = 1;
}

// A responder that is no device: a local program bound to the devices' port, or a forger on
// the link. It answers every probe it hears for a minute at most; the suite ends it sooner.
static int answer(const char *name, const char *source_text, const char *dest_text,
                  const char *ifname)
{
    struct in_addr source, dest;
    memset(&dest, 0, sizeof dest);
    if (inet_pton(AF_INET, source_text, &source) != 1 ||
        (dest_text != NULL && strcmp(dest_text, "-") != 0 && inet_pton(AF_INET, dest_text, &dest) != 1))
        return 2;
    int in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons((uint16_t)DISC_PORT);
    if (in < 0 || bind(in, (const struct sockaddr *)(const void *)&local, sizeof local) != 0) {
        perror("answer: bind");
        return 2;
    }
    unsigned ifindex = ifname != NULL ? if_nametoindex(ifname) : 0;
    int out = ifname != NULL ? socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)) : -1;
    if (ifname != NULL && (ifindex == 0 || out < 0)) {
        perror("answer: packet socket");
        return 2;
    }
    char text[256];
    snprintf(text, sizeof text, "name:%s", name);
    struct sigaction end;
    memset(&end, 0, sizeof end);
    end.sa_handler = responder_end;  // no SA_RESTART: the wait returns
    sigaction(SIGTERM, &end, NULL);
    printf("ready\n");
    fflush(stdout);
    double until = now_ms() + 60000.0;
    int answered = 0;
    while (now_ms() < until && !responder_ended) {
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        char buf[256];
        struct sockaddr_in prober;
        socklen_t plen = sizeof prober;
        if (recvfrom(in, buf, sizeof buf, 0, (struct sockaddr *)(void *)&prober, &plen) < 0)
            continue;
        int sent;
        if (ifname != NULL) {
            struct in_addr to = dest_text == NULL || strcmp(dest_text, "-") == 0 ? prober.sin_addr : dest;
            sent = forge(out, ifindex, source, to, ntohs(prober.sin_port), text);
        } else {
            struct sockaddr_in to = prober;
            to.sin_addr = source;
            sent = sendto(in, text, strlen(text), 0, (const struct sockaddr *)(const void *)&to,
                          sizeof to) < 0 ? -1 : 0;
        }
        if (sent != 0)
            perror("answer: send");
        answered += sent == 0;
        printf("answered %d\n", answered);
        fflush(stdout);
    }
    close(in);
    if (out >= 0)
        close(out);
    return 0;
}

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

// COUNT lookups one after another: the fastest, the median and the slowest, in ms. A figure
// to read, not a check.
static int timing(const char *name, int count)
{
    if (count < 1 || count > 1000)
        return 2;
    double ms[1000];
    int found = 0;
    for (int i = 0; i < count; i++) {
        char out[256];
        double from = now_ms();
        found += lookup(4, AF_INET, name, 1024, out, sizeof out) == NSS_STATUS_SUCCESS;
        ms[i] = now_ms() - from;
    }
    qsort(ms, (size_t)count, sizeof ms[0], by_value);
    printf("%d lookups of %s, %d found: %.2f / %.2f / %.2f ms (fastest / median / slowest)\n",
           count, name, found, ms[0], ms[count / 2], ms[count - 1]);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: nss_test MODULE COMMAND ARG...\n");
        return 2;
    }
    void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        fprintf(stderr, "nss_test: %s\n", dlerror());
        return 2;
    }
    module.by4 = (fn4)dlsym(h, "_nss_pellsorn_gethostbyname4_r");
    module.by3 = (fn3)dlsym(h, "_nss_pellsorn_gethostbyname3_r");
    module.by2 = (fn2)dlsym(h, "_nss_pellsorn_gethostbyname2_r");
    module.by1 = (fn1)dlsym(h, "_nss_pellsorn_gethostbyname_r");
    if (!module.by4 || !module.by3 || !module.by2 || !module.by1) {
        fprintf(stderr, "nss_test: an entry is missing\n");
        return 2;
    }
    const char *command = argv[2];
    int rc = 2;
    if (strcmp(command, "lookup") == 0 && argc >= 6) {
        char out[256];
        int af = strcmp(argv[4], "inet6") == 0 ? AF_INET6 : AF_INET;
        size_t buflen = argc > 6 ? (size_t)strtoul(argv[6], NULL, 10) : 1024;
        lookup(atoi(argv[3]), af, argv[5], buflen, out, sizeof out);
        printf("%s\n", out);
        rc = 0;
    } else if (strcmp(command, "retry") == 0) {
        rc = retry(argv[3]);
    } else if (strcmp(command, "threads") == 0 && argc >= 6) {
        rc = threads(argv[3], argv[4], atoi(argv[5]), argc > 6 && strcmp(argv[6], "slow") == 0);
    } else if (strcmp(command, "time") == 0 && argc >= 5) {
        rc = timing(argv[3], atoi(argv[4]));
    } else if (strcmp(command, "seccomp") == 0) {
        rc = seccomp_refusing_socket(argv[3]);
    } else if (strcmp(command, "cancel") == 0) {
        rc = cancel(argv[3]);
    } else if (strcmp(command, "answer") == 0 && argc >= 5) {
        rc = answer(argv[3], argv[4], argc > 6 ? argv[5] : NULL, argc > 6 ? argv[6] : NULL);
    } else if (strcmp(command, "fdlimit") == 0) {
        rc = fd_limit(argv[3], argc > 4 ? atoi(argv[4]) : 1);
    } else {
        fprintf(stderr, "nss_test: no command '%s' with those arguments\n", command);
    }
    dlclose(h);
    return rc;
}
