// SPDX-License-Identifier: MIT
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
// Exit 0 when the command ran (lookup and fdlimit print the outcome), 1 when a check of
// threads or retry failed, 2 for a usage error or a module that does not load.
#include "nss_pellsorn.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
    } else if (strcmp(command, "fdlimit") == 0) {
        rc = fd_limit(argv[3], argc > 4 ? atoi(argv[4]) : 1);
    } else {
        fprintf(stderr, "nss_test: no command '%s' with those arguments\n", command);
    }
    dlclose(h);
    return rc;
}
