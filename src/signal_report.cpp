// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// signal_report.cpp - the report written when a signal stops the daemon: the signal line,
// a symbolic stack trace, the close banner, then the end of the process.
//
// The handler may interrupt anything, the name lookup's spawn and read above all, while the
// allocator's or stdio's locks are held. So inside it: no allocation, no stdio, no printf
// family; only write(2), read(2), nanosleep(2), sigprocmask(2), _exit(2), sigsetjmp and
// siglongjmp, and backtrace/backtrace_symbols_fd, whose lazy loading of the unwinder is done
// once at installation, before any signal can arrive. backtrace_symbols would allocate, so its
// text is made here from what backtrace_symbols_fd writes into a pipe opened at installation:
// the same lookup inside libc, so nothing but libc.so.6 is needed, also with a glibc older
// than 2.34, where dladdr lives in libdl.so.2. kill(2) ends a lookup that is running, so that
// nothing of the daemon outlives it; every line goes out through put_bytes, which never
// waits long for standard error.
//
// The handler runs on a stack of its own, so that a stack overflow is reported as well, and
// it survives a fault inside backtrace or the symbol lookup (see guard_on below).
#include "pellsorn.h"

#include <execinfo.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>

static char report_stack[REPORT_STACK_SIZE] __attribute__((aligned(16)));
static int report_pipe[2] = {-1, -1};  // non-blocking, close-on-exec: no lookup inherits it

// The report's buffers are static, so that its stack holds little more than frames. A report
// started on top of another (a second signal) never returns into the one below, so they can
// share them.
static void *report_frames[TRACE_SLOTS];
static char report_symbols[TRACE_SYMBOLS_SIZE];
static char report_trace_line[TRACE_LINE_SIZE];
static volatile int captured;  // backtrace's count, or -1 when a fault cut the capture short

// A fault inside backtrace (the unwinder reads the code at a wild program counter to look for
// a signal frame) or inside the symbol lookup must not end the process with the report half
// written. The simplest sound way: a jump back out of the fault. While guard_on is set,
// SIGSEGV is let through even in a SIGSEGV report, and a SIGSEGV that the kernel raises
// (si_code > 0) jumps back to guard_env, where the report goes on with what it has. Nothing
// else is guarded: the rest of the report is plain code on its own buffers. The locks the
// jump may leave taken (the loader's, in dl_iterate_phdr or _dl_addr) are recursive, and only
// this thread ever takes them again. Checking the pc's page first would miss a bad return
// address further down the stack; SA_NODEFER would let a SIGSEGV sent during a SIGSEGV
// report start another, where the signal being handled is held back.
//
// A recursive lock is no help to a report started on top of one inside those calls: between
// taking the lock and writing down its owner (and between the two on the way out) the lock
// is held by nobody this thread can recognise, and a second lookup in the same thread waits
// on it for ever. So no report starts while one is inside them: the other stops are blocked
// for the guarded call and come in as it ends, and a SIGSEGV sent meanwhile is kept, with
// where it struck, and reported then.
static sigjmp_buf guard_env;
static volatile sig_atomic_t guard_on;
static volatile sig_atomic_t report_sig;  // the signal of the report running, 0 outside one
static volatile sig_atomic_t segv_kept;   // a sent SIGSEGV waits in kept_info and kept_pc
static siginfo_t kept_info;
static unsigned long long kept_pc;
static sigset_t kept_mask;  // the mask where a kept SIGSEGV is reported, as a frame's would be
// Set once a SIGSEGV report has begun: a report that takes over from it (a supervisor's
// SIGTERM arriving meanwhile) must still end the process as a crash, or it is not restarted.
static volatile sig_atomic_t crashed;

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

static void out_mem(struct out_buf *o, const char *s, size_t n)
{
    while (n-- > 0)
        out_char(o, *s++);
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

// %p as glibc prints it, a null pointer as "(nil)".
static void out_pointer(struct out_buf *o, const void *v)
{
    if (v == NULL) {
        out_str(o, "(nil)");
        return;
    }
    out_str(o, "0x");
    out_unsigned(o, (uintptr_t)v, 16);
}

static size_t out_end(struct out_buf *o)
{
    if (o->cap == 0)
        return 0;
    size_t stored = o->len < o->cap ? o->len : o->cap - 1;
    o->buf[stored] = '\0';
    return stored;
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
            out_pointer(&o, va_arg(ap, void *));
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
    out_end(&o);
    return (int)o.len;
}

// True when text ends in "+0x<hex>)" or "-0x<hex>)": the symbol and offset that
// backtrace_symbols_fd puts in parentheses after the file name.
static int ends_in_offset(const char *text, size_t len)
{
    if (len < 5 || text[len - 1] != ')')
        return 0;
    size_t i = len - 1;
    size_t digits = 0;
    while (i > 0 && ((text[i - 1] >= '0' && text[i - 1] <= '9') ||
                     (text[i - 1] >= 'a' && text[i - 1] <= 'f'))) {
        i--;
        digits++;
    }
    return digits > 0 && i >= 3 && text[i - 1] == 'x' && text[i - 2] == '0' &&
           (text[i - 3] == '+' || text[i - 3] == '-');
}

// backtrace_symbols_fd writes "FILE(SYMBOL+0xOFF)[0xADDR]", "FILE[0xADDR]" or "[0xADDR]";
// backtrace_symbols makes "%s(%s%c%#tx) [%p]", "%s(%s) [%p]" or "[%p]" of the same lookup,
// which differ in the space before "[", in "()" for a file without symbol, and in printf's
// "0" (not "0x0") for a zero offset and "(nil)" for a null address.
size_t trace_line_from(const char *symbols, void *addr, char *out, size_t cap)
{
    char tail[32];
    size_t tail_len = (size_t)report_format(tail, sizeof tail, "[0x%llx]",
                                            (unsigned long long)(uintptr_t)addr);
    size_t len = strlen(symbols);
    size_t head =
        len >= tail_len && strcmp(symbols + len - tail_len, tail) == 0 ? len - tail_len : 0;

    struct out_buf o = {out, cap, 0};
    out_str(&o, TRACE_PREFIX);
    if (head > 0 && ends_in_offset(symbols, head)) {
        // A zero offset: printf's %#tx prints "0", without the "0x".
        if (head >= 5 && strncmp(symbols + head - 5, "+0x0)", 5) == 0) {
            out_mem(&o, symbols, head - 3);
            out_char(&o, ')');
        } else {
            out_mem(&o, symbols, head);
        }
        out_char(&o, ' ');
    } else if (head > 0) {
        out_mem(&o, symbols, head);
        out_str(&o, "() ");
    }
    // With nothing recognised (no file, a lookup that faulted, a line too long), "[%p]".
    out_char(&o, '[');
    out_pointer(&o, addr);
    out_str(&o, "]\n");
    return out_end(&o);
}

void stop_signals(sigset_t *set)
{
    sigemptyset(set);
    for (size_t i = 0; i < REPORT_SIGNAL_COUNT; i++)
        if (report_signals[i] != SIGSEGV)
            sigaddset(set, report_signals[i]);
}

// SIGSEGV alone blocked or unblocked, as how says (SIG_BLOCK, SIG_UNBLOCK).
static void segv_mask(int how)
{
    sigset_t segv;
    sigemptyset(&segv);
    sigaddset(&segv, SIGSEGV);
    (void)sigprocmask(how, &segv, NULL);
}

static void guard_open(sigset_t *saved)
{
    sigset_t stops;
    stop_signals(&stops);
    guard_on = 1;
    (void)sigprocmask(SIG_BLOCK, &stops, saved);
    segv_mask(SIG_UNBLOCK);
}

// SIGSEGV and the stops blocked, as SIGSEGV's action blocks them for its report; the mask
// before into was, when not NULL. Not inlined: each of its callers would carry a copy.
static __attribute__((noinline)) void crash_mask(sigset_t *was)
{
    sigset_t held;
    stop_signals(&held);
    sigaddset(&held, SIGSEGV);
    (void)sigprocmask(SIG_BLOCK, &held, was);
}

// Out of a guarded call: a SIGSEGV sent during it now starts its report, masked as the
// kernel masks one it delivers. Blocked before the mark is cleared: a stop that comes
// earlier finds the SIGSEGV still kept, one that comes later waits for the crash's report.
static void kept_segv_reported(void)
{
    if (!segv_kept)
        return;
    crash_mask(&kept_mask);
    segv_kept = 0;
    disc_server_destroy(SIGSEGV, &kept_info, NULL);
}

// The guarded call returned.
static void guard_close(const sigset_t *saved)
{
    // Blocked again first: a SIGSEGV sent in between is then held back, not reported anew.
    (void)sigprocmask(SIG_SETMASK, saved, NULL);
    guard_on = 0;
    kept_segv_reported();
}

// The guarded call faulted, and siglongjmp has restored the mask.
static void guard_jumped(void)
{
    guard_on = 0;
    kept_segv_reported();
}

static void pipe_drain(void)
{
    char scrap[256];
    while (read(report_pipe[0], scrap, sizeof scrap) > 0) {
    }
}

// What backtrace_symbols_fd says of addr, without its line feed; "" when it said nothing whole.
static void symbols_of(void *addr, char *buf, size_t cap)
{
    buf[0] = '\0';
    if (report_pipe[0] < 0)
        return;
    // A report interrupted by this one may have left its line in the pipe.
    pipe_drain();
    sigset_t saved;
    if (sigsetjmp(guard_env, 1) == 0) {
        guard_open(&saved);
        backtrace_symbols_fd(&addr, 1, report_pipe[1]);
        guard_close(&saved);
    } else {
        guard_jumped();
        return;
    }
    // One writev of at most a line: a single read takes it whole when it fits.
    ssize_t n;
    do {
        n = read(report_pipe[0], buf, cap - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || buf[n - 1] != '\n') {
        buf[0] = '\0';
        pipe_drain();
        return;
    }
    buf[n - 1] = '\0';
}

size_t trace_line(void *addr, char *out, size_t cap)
{
    symbols_of(addr, report_symbols, sizeof report_symbols);
    return trace_line_from(report_symbols, addr, out, cap);
}

int report_pipe_open(void)
{
    if (report_pipe[0] >= 0)
        return 0;
    return pipe2(report_pipe, O_CLOEXEC | O_NONBLOCK);
}

// The report's first line; at is the source line of the statement that reports.
static void report_line(unsigned at, int sig, const siginfo_t *info, unsigned long long pc)
{
    char out[DIAG_LINE_SIZE];
    int n = report_format(out, sizeof out, REPORT_LINE_FORMAT, REPORT_WHO, at, sig,
                          (unsigned)info->si_code, info->si_addr, pc);
    put_bytes(out, (size_t)n < sizeof out ? (size_t)n : sizeof out - 1);
}

// Of the interrupted machine context: the program counter (word 0), or the register of the
// first, second or third argument (words 1 to 3), in which the kernel hands a handler its own.
static unsigned long long context_word(const void *context, int word)
{
    const ucontext_t *uc = (const ucontext_t *)context;
#if defined(__x86_64__)
    static const int regs[] = {REG_RIP, REG_RDI, REG_RSI, REG_RDX};
    return (unsigned long long)uc->uc_mcontext.gregs[regs[word]];
#elif defined(__aarch64__)
    return (unsigned long long)(word == 0 ? uc->uc_mcontext.pc : uc->uc_mcontext.regs[word - 1]);
#else
#error "the interrupted machine context is only read for x86_64 and aarch64"
#endif
}

// After a fault in the capture: the entries backtrace stored before it, and at least the two
// that put the interrupted program counter on the first trace line.
static int entries_stored(void)
{
    int n = 0;
    while (n < TRACE_SLOTS && report_frames[n] != NULL)
        n++;
    return n < 2 ? 2 : n;
}

static void report_trace(int count, unsigned long long pc)
{
    // Slot 1 is the kernel's signal trampoline; the place where the signal struck says more.
    report_frames[1] = (void *)(uintptr_t)pc;
    put_text(REPORT_HEADER);
    // Entry 0 is this handler. Each line goes out in one write, whole.
    for (int i = 1; i < count; i++)
        put_bytes(report_trace_line,
                  trace_line(report_frames[i], report_trace_line, sizeof report_trace_line));
}

static void report_pause(void)
{
    struct timespec left = {0, REPORT_PAUSE_NS};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void disc_server_destroy(int sig, siginfo_t *info, void *context)
{
    // SIGSEGV's action holds the stops back until its report has written the crash's trace.
    // Should a stop's frame still be built on a SIGSEGV's before that handler has run its first
    // instruction (a tracer may unblock them there), the stop would end a crash as a clean
    // stop: this report becomes that crash's, from the frame's own arguments, and the stop is
    // queued again, to be reported on top once the trace is written.
    if (sig != SIGSEGV && context != NULL &&
        context_word(context, 0) == (unsigned long long)(uintptr_t)disc_server_destroy &&
        context_word(context, 1) == SIGSEGV) {
        crash_mask(NULL);
        pid_t self = getpid();
        (void)syscall(SYS_rt_tgsigqueueinfo, self, self, sig, info);
        sig = SIGSEGV;
        info = (siginfo_t *)(uintptr_t)context_word(context, 2);
        context = (void *)(uintptr_t)context_word(context, 3);
    }
    // Where the signal struck; a kept SIGSEGV (no context) struck where it was kept.
    unsigned long long pc = context != NULL ? context_word(context, 0) : kept_pc;
    if (sig == SIGSEGV && guard_on) {
        if (info->si_code > 0)
            siglongjmp(guard_env, 1);  // a fault in the capture: back into the report
        // A SIGSEGV sent while a SIGSEGV report lets faults through: held back, as the
        // blocked signal is for the rest of that report, which never ends. Sent during
        // another report's guarded call, it is reported once the call is over.
        if (report_sig != SIGSEGV && !segv_kept) {
            kept_info = *info;
            kept_pc = pc;
            segv_kept = 1;
        }
        return;
    }
    // A report started on top of another: the one below, and its guard, never resume. A
    // SIGSEGV kept by the one below (a stop came in as its guarded call ended) stays kept,
    // and this report's first guarded call reports it: a crash stays a crash.
    guard_on = 0;
    report_sig = sig;
    // The crash's report, whole but for its end, lets in again the stops that were let in
    // where it struck, and one of them starts a report of its own on top. SIGSEGV itself
    // stays held, whatever the frame's copy of the mask says: a frame built by a checker
    // (valgrind) need not hold it.
    const sigset_t *volatile struck = sig != SIGSEGV ? NULL
                                   : context != NULL ? &((ucontext_t *)context)->uc_sigmask
                                                     : &kept_mask;
    if (struck != NULL)
        crashed = 1;
    // A lookup hung on its file would otherwise run on, five processes, after the daemon.
    // Its shell is not waited for: the process ends in a moment, and init reaps them all.
    pid_t group = (pid_t)lookup_group;
    if (group > 0)
        (void)kill(-group, SIGKILL);
    report_line(__LINE__, sig, info, pc);

    // Captured here, not in a routine of its own, so that entry 0 is this handler's frame.
    memset(report_frames, 0, sizeof report_frames);
    captured = -1;
    sigset_t saved;
    if (sigsetjmp(guard_env, 1) == 0) {
        guard_open(&saved);
        captured = backtrace(report_frames, TRACE_SLOTS);
        guard_close(&saved);
    } else {
        guard_jumped();
    }
    report_trace(captured >= 0 ? captured : entries_stored(), pc);
    if (struck != NULL) {
        sigset_t let_in;
        stop_signals(&let_in);
        for (size_t i = 0; i < REPORT_SIGNAL_COUNT; i++)
            if (sigismember(struck, report_signals[i]) == 1)
                sigdelset(&let_in, report_signals[i]);
        (void)sigprocmask(SIG_UNBLOCK, &let_in, NULL);
    }

    // Standard error is unbuffered and nothing above used stdio: there is nothing to flush.
    report_pause();
    put_text(BANNER_CLOSE);
    server_running = 0;
    report_pause();
    // No exit handlers and no buffered output exist, and exit() is not safe here.
    _exit(crashed ? CRASH_STATUS : 0);
}

void signal_report_install(void)
{
    // The first backtrace loads the unwinder with dlopen, which allocates: do it now.
    void *prime[2];
    int primed = backtrace(prime, 2);
    (void)primed;
    // Without the pipe the trace lines give addresses only; without the stack of its own the
    // report runs on the daemon's, and a stack overflow ends the process unreported.
    (void)report_pipe_open();
    stack_t own;
    memset(&own, 0, sizeof own);
    own.ss_sp = report_stack;
    own.ss_size = sizeof report_stack;
    (void)sigaltstack(&own, NULL);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = disc_server_destroy;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigset_t reported;
    sigemptyset(&reported);
    for (size_t i = 0; i < REPORT_SIGNAL_COUNT; i++) {
        // A stop that comes with a crash, at the same return to user mode or while its report
        // runs, waits until the crash is recorded and its trace written: run first, it would
        // find no crash, and a supervisor would see a clean stop; run during the trace, it
        // would cut the crash's own report short. The other reports take any signal.
        if (report_signals[i] == SIGSEGV)
            stop_signals(&sa.sa_mask);
        else
            sigemptyset(&sa.sa_mask);
        (void)sigaction(report_signals[i], &sa, NULL);
        sigaddset(&reported, report_signals[i]);
    }
    // A launcher may have left some of them blocked (supervisors and shells do): then a stop
    // would wait for ever, and the daemon could only be killed.
    (void)sigprocmask(SIG_UNBLOCK, &reported, NULL);
}
