// signal_report.cpp - the report written when a signal stops the daemon: the signal line,
// a symbolic stack trace, the close banner, then the end of the process.
//
// The handler may interrupt anything, the name lookup's popen/fgets/pclose above all, which
// hold the allocator and stdio locks. So inside it: no allocation, no stdio, no printf family;
// only write(2), nanosleep(2), _exit(2) and backtrace/backtrace_symbols_fd, whose lazy loading
// of the unwinder is done once at installation, before any signal can arrive.
#include "pellsorn.h"

#include <execinfo.h>
#include <stdarg.h>
#include <time.h>
#include <ucontext.h>

static const int report_signals[] = {SIGSEGV, SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGUSR1};

// A crash must not look like a clean stop to a supervisor: 128 + signal, as a shell reports it.
#define CRASH_STATUS (128 + SIGSEGV)

struct out_buf {
    char *buf;
    size_t cap;
    size_t len;  // bytes wanted so far; only the first cap - 1 are stored
};

static void out_char(struct out_buf *o, char c)
{
    if (o->len + 1 < o->cap)
        o->buf[o->len] = c;
    o->len++;
}

static void out_str(struct out_buf *o, const char *s)
{
    while (*s)
        out_char(o, *s++);
}

static void out_unsigned(struct out_buf *o, unsigned long long v, unsigned base)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    while (n > 0)
        out_char(o, digits[--n]);
}

// The subset of printf that the report's texts use: %s %d %u %x %p %llx %%, printed byte for
// byte as glibc's printf prints them, %p of a null pointer as "(nil)" included.
int report_format(char *buf, size_t cap, const char *fmt, ...)
{
    struct out_buf o = {buf, cap, 0};
    va_list ap;
    va_start(ap, fmt);
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') {
            out_char(&o, *p);
            continue;
        }
        p++;
        if (*p == 's') {
            const char *s = va_arg(ap, const char *);
            out_str(&o, s ? s : "(null)");
        } else if (*p == 'd') {
            int v = va_arg(ap, int);
            if (v < 0)
                out_char(&o, '-');
            out_unsigned(&o, v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v, 10);
        } else if (*p == 'u') {
            out_unsigned(&o, va_arg(ap, unsigned), 10);
        } else if (*p == 'x') {
            out_unsigned(&o, va_arg(ap, unsigned), 16);
        } else if (*p == 'p') {
            void *v = va_arg(ap, void *);
            if (v == NULL) {
                out_str(&o, "(nil)");
            } else {
                out_str(&o, "0x");
                out_unsigned(&o, (uintptr_t)v, 16);
            }
        } else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'x') {
            out_unsigned(&o, va_arg(ap, unsigned long long), 16);
            p += 2;
        } else if (*p == '%') {
            out_char(&o, '%');
        } else {
            break;  // not one of ours: stop rather than misread the arguments
        }
    }
    va_end(ap);
    if (cap > 0)
        o.buf[o.len < cap ? o.len : cap - 1] = '\0';
    return (int)o.len;
}

static void report_line(const char *fmt, unsigned line, int sig, const siginfo_t *info,
                        unsigned long long pc)
{
    char out[DIAG_LINE_SIZE];
    int n = report_format(out, sizeof out, fmt, "disc_server_destroy", line, sig,
                          (unsigned)info->si_code, info->si_addr, pc);
    put_bytes(out, (size_t)n < sizeof out ? (size_t)n : sizeof out - 1);
}

static unsigned long long interrupted_pc(const void *context)
{
    const ucontext_t *uc = (const ucontext_t *)context;
#if defined(__x86_64__)
    return (unsigned long long)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
    return (unsigned long long)uc->uc_mcontext.pc;
#else
#error "the interrupted program counter is only known for x86_64 and aarch64"
#endif
}

static void report_trace(unsigned long long pc)
{
    void *trace[TRACE_SLOTS];
    memset(trace, 0, sizeof trace);
    int count = backtrace(trace, TRACE_SLOTS);
    // Slot 1 is the kernel's signal trampoline; the place where the signal struck says more.
    trace[1] = (void *)(uintptr_t)pc;

    put_text("\n\n!!!! [backtrace] Execution path:\n");
    // Entry 0 is this handler. backtrace_symbols_fd writes "symbol\n" without allocating,
    // which with the prefix is exactly "[backtrace] %s\n".
    for (int i = 1; i < count; i++) {
        put_text("[backtrace] ");
        backtrace_symbols_fd(&trace[i], 1, STDERR_FILENO);
    }
}

static void report_pause(void)
{
    struct timespec left = {0, REPORT_PAUSE_NS};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void disc_server_destroy(int sig, siginfo_t *info, void *context)
{
    unsigned long long pc = interrupted_pc(context);
    report_line("%s[#%u] Got signal %d, si_code= x%x, faulty address is %p, from 0x%llx\n",
                __LINE__, sig, info, pc);
    report_trace(pc);
    // Standard error is unbuffered and nothing above used stdio: there is nothing to flush.
    report_pause();
    put_text(BANNER_CLOSE);
    server_running = 0;
    report_pause();
    // No exit handlers and no buffered output exist, and exit() is not safe here.
    _exit(sig == SIGSEGV ? CRASH_STATUS : 0);
}

void signal_report_install(void)
{
    // The first backtrace loads the unwinder with dlopen, which allocates: do it now.
    void *prime[2];
    int primed = backtrace(prime, 2);
    (void)primed;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = disc_server_destroy;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof report_signals / sizeof report_signals[0]; i++)
        (void)sigaction(report_signals[i], &sa, NULL);
}
