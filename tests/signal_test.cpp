// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// signal_test.cpp - the report a signal leaves behind: complete, in order, never hanging,
// and a status that tells a stop from a crash.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <regex>


// Every trace line carries what backtrace_symbols makes of its address: "%s(%s%c%#tx) [%p]",
// "%s(%s) [%p]" or "[%p]". (Not backtrace_symbols_fd's text, which has no space before "[" and
// "+0x0" for a zero offset.)
static const std::regex kTraceLine(
    "\\[backtrace\\] (\\[(0x[0-9a-f]+|\\(nil\\))\\]"
    "|[^\n]+\\(\\) \\[0x[0-9a-f]+\\]"
    "|[^\n]+\\([^\n]*[+-](0|0x[1-9a-f][0-9a-f]*)\\) \\[0x[0-9a-f]+\\])\n");

struct report {
    int signal_lines = 0;
    int header_lines = 0;
    int trace_lines = 0;
    std::vector<std::string> malformed;  // trace lines not in backtrace_symbols' form
    bool names_server = false;
    bool close_last = false;
    bool unwound_to_pc = false;  // the unwinder's own walk reaches the signal line's pc
    std::string first_signal_line;
    std::string first_trace_line;
};

// Reads a report by its lines: "\n\n" before the header shows up as two empty lines.
static report parse_report(const std::string &text)
{
    report r;
    std::vector<std::string> lines = split_lines(text);
    for (const std::string &l : lines) {
        if (l.find("Got signal") != std::string::npos) {
            if (r.signal_lines++ == 0)
                r.first_signal_line = l;
        } else if (l == kReportHeader) {
            r.header_lines++;
        } else if (starts_with(l, "[backtrace] ")) {
            if (r.trace_lines++ == 0)
                r.first_trace_line = l;
            if (!std::regex_match(l, kTraceLine))
                r.malformed.push_back(l);
            if (l.find("(disc_server+") != std::string::npos)
                r.names_server = true;
        }
    }
    r.close_last = !lines.empty() && lines.back() == kCloseBanner;
    // The first trace line is the program counter the report took from the machine context.
    // The unwinder walks through the signal frame on its own and must come upon the same
    // address further down, in the server or in what it called, never in its callers. A
    // register misread for the architecture (the stack pointer, a general register, a
    // truncation) is caught here.
    size_t from = r.first_signal_line.find(", from 0x");
    if (from != std::string::npos) {
        std::string pc = "[" + r.first_signal_line.substr(from + 7);
        pc.replace(pc.size() - 1, 1, "]");  // the line feed
        int seen = 0;
        for (const std::string &l : lines) {
            if (!starts_with(l, "[backtrace] ") || ++seen == 1)
                continue;
            if (l.find(pc) != std::string::npos) {
                r.unwound_to_pc = true;
                break;
            }
            if (l.find("(disc_server+") != std::string::npos)
                break;
        }
    }
    return r;
}

// One whole report after the start banner: one signal line, the header, 1 to 29 trace lines
// in backtrace_symbols' form, the close banner last. exact: and in the order written, with
// its two empty lines and nothing else between; without it, other lines (a lookup's
// utility complaining) may stand among them. Returns the report for a case's own checks.
static report expect_whole_report(const std::string &said, bool exact = true)
{
    report r = parse_report(said);
    std::vector<std::string> lines = split_lines(said);
    EXPECT_EQ(r.signal_lines, 1) << said;
    EXPECT_EQ(r.header_lines, 1) << said;
    EXPECT_GE(r.trace_lines, 1) << said;
    EXPECT_LE(r.trace_lines, 29) << said;
    EXPECT_TRUE(r.malformed.empty()) << "not as backtrace_symbols writes it: " << r.malformed[0];
    EXPECT_TRUE(r.close_last) << said;
    if (!exact)
        return r;
    EXPECT_EQ(lines.size(), 5u + (size_t)r.trace_lines + 1u) << "not the report alone:\n" << said;
    if (lines.size() < 5)
        return r;
    EXPECT_EQ(lines[0], kStartBanner);
    EXPECT_TRUE(is_diag(lines[1], "disc_server_destroy", lines[1].substr(lines[1].find("] ") + 2)))
        << lines[1];
    EXPECT_EQ(lines[2], "\n");
    EXPECT_EQ(lines[3], "\n");
    EXPECT_EQ(lines[4], kReportHeader) << said;
    return r;
}

class Signals : public DaemonTest {
protected:
    pid_t start()
    {
        write_conf("STA_DEVICE_NAME=unit-7\n");
        pid_t pid = launch();
        EXPECT_TRUE(pid > 0 && wait_ready());
        return pid;
    }
};

// aarch64's linker writes no frame information for the PLT stubs, so a signal that strikes
// in one leaves a trace of the pc alone, in no routine, and the unwinder stops there. On a
// device that takes a stub's four instructions; user-mode qemu delivers signals where a
// translated block begins, a stub's first instruction among them, and there it happens now
// and then. Such a try is made again, up to STUB_TRIES in all.
static bool stopped_in_a_stub(const report &r)
{
#if defined(__aarch64__)
    return r.trace_lines == 2 && r.unwound_to_pc && !r.names_server &&
           r.first_trace_line.find("(+0x") != std::string::npos;
#else
    (void)r;
    return false;
#endif
}
enum { STUB_TRIES = 3 };

TEST_F(Signals, EachReportedSignalWritesTheWholeReport)
{
    struct case_row {
        int sig;
        int status;
        const char *fault;
    } rows[] = {
        {SIGSEGV, 139, "a crash passes for a clean stop"},
        {SIGTERM, 0, "a stop is reported as a failure"},
        {SIGQUIT, 0, "a stop is reported as a failure"},
        {SIGINT, 0, "a stop is reported as a failure"},
        {SIGHUP, 0, "a stop is reported as a failure"},
        {SIGUSR1, 0, "a stop is reported as a failure"},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(strsignal(row.sig));
        std::string said;
        int status = 0;
        for (int tries = 1; tries <= STUB_TRIES; tries++) {
            size_t before = err_text().size();
            pid_t pid = start();
            ASSERT_GT(pid, 0);
            ASSERT_EQ(kill(pid, row.sig), 0);
            ASSERT_TRUE(wait_exit(pid, &status)) << "the report hung";
            said = err_text().substr(before);
            if (!stopped_in_a_stub(parse_report(said)))
                break;
            printf("%s, try %d: the signal struck in a PLT stub, the trace stops there\n",
                   strsignal(row.sig), tries);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.status)
            << row.fault << ": status " << status;

        report r = expect_whole_report(said);
        std::string head = "Got signal " + std::to_string(row.sig) + ", si_code= x0, ";
        EXPECT_NE(r.first_signal_line.find("] " + head + "faulty address is "), std::string::npos)
            << r.first_signal_line;
        EXPECT_NE(r.first_signal_line.find(", from 0x"), std::string::npos) << r.first_signal_line;
        EXPECT_TRUE(r.names_server) << "the trace does not name the server:\n" << said;
        EXPECT_TRUE(r.unwound_to_pc) << "the signal line's program counter is not where the "
                                        "signal struck:\n" << said;
    }
}

// Each line of a report goes to standard error in one write, so that nothing written by
// anyone else (a lookup's utility complaining) can land inside it. strace shows the writes.
TEST_F(Signals, EachReportLineIsOneWrite)
{
    write_conf("STA_DEVICE_NAME=unit-7\n");
    launch_opts opts;
    opts.trace_writes = dir_ + "/writes";
    pid_t pid = launch(opts);
    ASSERT_TRUE(pid > 0 && wait_ready());
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_exit(pid, &status));
    // The tracer writes its last lines as the daemon ends: wait for the close banner's write.
    std::string writes;
    for (int tries = 0; tries < 500; tries++) {
        std::ifstream in(opts.trace_writes);
        writes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (writes.find("write(2, \"@ close halvane pellsorn\\n\"") != std::string::npos)
            break;
        usleep(10000);
    }
    // strace prints a write to standard error as: PID write(2, "TEXT", LEN) = LEN
    static const std::regex to_stderr("write\\(2, \"(.*)\", [0-9]+\\) += [0-9]+");
    int trace_writes = 0;
    for (const std::string &l : split_lines(writes)) {
        std::smatch m;
        if (!std::regex_search(l, m, to_stderr))
            continue;
        std::string text = m[1];
        bool header = text.find("!!!!") != std::string::npos;
        if (text.find("[backtrace] ") == std::string::npos || header)
            continue;
        trace_writes++;
        EXPECT_TRUE(starts_with(text, "[backtrace] ") && text.size() > 14 &&
                    text.compare(text.size() - 2, 2, "\\n") == 0 &&
                    text.find("\\n") == text.size() - 2)
            << "a trace line not written whole, in a write of its own: " << l;
    }
    EXPECT_GE(trace_writes, 1) << writes;
}

// SIGPIPE and SIGXFSZ are ignored: a reader of standard error that has gone, or a file at its
// size limit, must fail a write, not end the daemon unreported.
TEST_F(Signals, OtherSignalsTakeTheirDefaultAction)
{
    struct case_row {
        int sig;
        bool ends;
        const char *fault;
    } rows[] = {
        {SIGUSR2, true, "a signal outside the six is reported or ignored"},
        {SIGPIPE, false, "a reader that has gone ends the daemon unreported"},
        {SIGXFSZ, false, "a file at its size limit ends the daemon unreported"},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(strsignal(row.sig));
        size_t before = err_text().size();
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, row.sig), 0);
        int status = 0;
        if (row.ends) {
            ASSERT_TRUE(wait_exit(pid, &status)) << row.fault;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig) << "status " << status;
        } else {
            // Answering after the signal shows it was taken; then SIGTERM stops it.
            EXPECT_EQ(ask(), reply_of("unit-7")) << row.fault;
            EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << row.fault;
            ASSERT_EQ(kill(pid, SIGTERM), 0);
            ASSERT_TRUE(wait_exit(pid, &status));
            continue;
        }
        EXPECT_EQ(err_text().substr(before), kStartBanner) << "a report was written";
    }
}

// A stop that lands anywhere in a lookup, inside posix_spawn, the read of its output or
// waitpid, where the allocator and stdio locks may be held, must still end at once with one
// whole report.
TEST_F(Signals, StopDuringLookupsNeverHangsOrTears)
{
    const int runs = 40;
    std::mt19937 rng(7877);
    std::uniform_int_distribution<int> delay_us(0, 30000);
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        size_t before = err_text().size();
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        int flood = client_socket();
        // Enough probes queued that the daemon is busy looking up when the stop arrives.
        for (int i = 0; i < 64; i++)
            send_datagram(flood, kProbe);
        struct timespec d = {0, delay_us(rng) * 1000L};
        nanosleep(&d, nullptr);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(wait_exit(pid, &status, 5000)) << "the report hung";
        close(flood);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        expect_whole_report(err_text().substr(before), false);
    }
}

static std::string describe_exit(int code)
{
    return "exited with " + std::to_string(code);
}

// The lines of one report, as far as it got: the signal line, two empty lines, the header,
// trace lines, the close banner. Returns how many lines of text, from start, it holds.
static size_t report_extent(const std::vector<std::string> &lines, size_t start, bool *closed)
{
    size_t i = start + 1;
    const char *fixed[] = {"\n", "\n", kReportHeader.c_str()};
    for (const char *want : fixed) {
        if (i < lines.size() && lines[i] == want)
            i++;
    }
    while (i < lines.size() && starts_with(lines[i], "[backtrace] "))
        i++;
    *closed = i < lines.size() && lines[i] == kCloseBanner;
    return (*closed ? i + 1 : i) - start;
}

// A second stop during a report starts a report of its own on top of the first, which never
// resumes: the first is cut where the signal struck, the second is whole. Before the first
// close banner there is one close banner in all; during the last pause, after it, there are
// two; once the process has ended, the signal changes nothing. Each row sends the second
// signal at another point and takes whichever of these happened, but nothing else.
TEST_F(Signals, SecondSignalDuringAReportStartsAnother)
{
    struct case_row {
        int first;
        int second;
        std::string after;  // the text the second signal waits for
        const char *fault;
    } rows[] = {
        {SIGTERM, SIGINT, kReportHeader, "the second report is lost or tears the first"},
        {SIGTERM, SIGTERM, kReportHeader, "the signal being reported is let in again"},
        {SIGINT, SIGINT, kReportHeader, "the signal being reported is let in again"},
        {SIGTERM, SIGINT, kCloseBanner,
         "a signal after the first close banner is lost or garbles it"},
        {SIGTERM, SIGSEGV, kReportHeader, "a sent SIGSEGV is taken for a fault in the capture"},
        {SIGSEGV, SIGSEGV, "Got signal", "the crash's own signal is not held back"},
        {SIGSEGV, SIGHUP, kReportHeader, "a crash taken over by a stop ends as a clean stop"},
        {SIGSEGV, SIGTERM, kCloseBanner, "a crash taken over by a stop ends as a clean stop"},
    };
    // User-mode qemu cannot tell a SIGSEGV sent by kill from a fault: one that reaches the
    // program while a handler holds it blocked, it takes for a fault and ends the program
    // with, where a kernel keeps it pending. Those rows are the native run's.
    bool user_qemu = daemon_runs_under("qemu-");
    for (const case_row &row : rows) {
        if (user_qemu && row.second == SIGSEGV) {
            printf("left to the native run under qemu-user: %s, then a sent SIGSEGV\n",
                   strsignal(row.first));
            continue;
        }
        SCOPED_TRACE(std::string(strsignal(row.first)) + ", then " + strsignal(row.second) +
                     " after " + row.after);
        size_t before = err_text().size();
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, row.first), 0);
        std::string after = row.after;
        ASSERT_TRUE(wait_err([&](const std::string &e) {
            return e.find(after, before) != std::string::npos;
        }));
        (void)kill(pid, row.second);  // ESRCH when the first report has already ended it
        int status = 0;
        ASSERT_TRUE(wait_exit(pid, &status));

        std::string said = err_text().substr(before);
        std::vector<std::string> lines = split_lines(said);
        ASSERT_GE(lines.size(), 2u) << said;
        EXPECT_EQ(lines[0], kStartBanner);
        size_t at = 1;
        int reports = 0, closed_reports = 0;
        bool closed = false;
        while (at < lines.size() && lines[at].find("Got signal") != std::string::npos) {
            at += report_extent(lines, at, &closed);
            reports++;
            closed_reports += closed ? 1 : 0;
        }
        EXPECT_EQ(at, lines.size()) << row.fault << ": a line outside any report:\n" << said;
        EXPECT_TRUE(reports == 1 || (reports == 2 && row.first != row.second))
            << row.fault << ":\n" << said;
        EXPECT_TRUE(closed) << "the last report is not whole:\n" << said;
        report r = parse_report(said);
        EXPECT_TRUE(r.malformed.empty()) << said;
        int banners = 0;
        for (const std::string &l : lines)
            banners += l == kCloseBanner ? 1 : 0;
        EXPECT_EQ(banners, closed_reports) << said;
        std::string first = "Got signal " + std::to_string(row.first) + ",";
        std::string second = "Got signal " + std::to_string(row.second) + ",";
        EXPECT_NE(lines[1].find(first), std::string::npos) << said;
        if (reports == 2) {
            EXPECT_NE(said.find(second, lines[1].size()), std::string::npos) << said;
        }
        // A crash stays a crash, whichever report ends the process.
        bool crash = row.first == SIGSEGV || (reports == 2 && row.second == SIGSEGV);
        EXPECT_EQ(describe(status), describe_exit(crash ? 139 : 0)) << row.fault << ":\n" << said;
    }
}

// Real crashes, in the real daemon: the preloaded library turns its first reply into the
// fault. Each must give the whole report, as kill -SEGV does: the signal line with what the
// kernel says of the fault, the header, the trace from the interrupted program counter on,
// the close banner last, status 139, and no core file although the limit allows one.
TEST_F(Signals, RealFaultsGiveTheWholeReport)
{
    const char *preload = getenv("PELLSORN_FAULT_PRELOAD");
    ASSERT_NE(preload, nullptr) << "PELLSORN_FAULT_PRELOAD names the fault library";
    // valgrind runs the daemon on a processor of its own and makes up the signal of a jump to
    // an unmapped page itself, always with SEGV_ACCERR; the kernel and qemu say SEGV_MAPERR.
    bool valgrind = daemon_runs_under("valgrind");
    enum where { AT_PC, NOWHERE, IN_STACK };
    struct case_row {
        const char *injected;  // what the library makes of the daemon's first reply
        int code;  // si_code; 0 for either of SEGV_MAPERR (1) and SEGV_ACCERR (2)
        where addr;
        const char *what;
    } rows[] = {
        {"wild", valgrind ? 2 : 1, AT_PC,
         "a wild pc: the unwinder faults on it and the report stops short"},
        {"null", 1, NOWHERE, "a store through a null pointer"},
        {"noexec", 2, AT_PC, "a jump into a page that is readable but not executable"},
        {"recursion", 0, IN_STACK, "a stack overflow: the handler has no stack to run on"},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.injected);
        size_t before = err_text().size();
        write_conf("STA_DEVICE_NAME=unit-7\n");
        launch_opts opts;
        opts.env = {std::string("LD_PRELOAD=") + preload,
                    std::string("PELLSORN_FAULT=") + row.injected};
        opts.core_limit = true;
        pid_t pid = launch(opts);
        ASSERT_GT(pid, 0);
        std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
        std::string limit_line;
        while (std::getline(limits, limit_line) && !starts_with(limit_line, "Max core file size")) {
        }
        // "Max core file size  SOFT  HARD  bytes": a crash may write a core file, as far as the
        // hard limit allows (on a machine whose hard limit is 0 the exit status alone tells).
        std::istringstream fields(limit_line.substr(strlen("Max core file size")));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_TRUE(soft == hard && !soft.empty()) << limit_line;

        // Probes until the daemon, once bound, takes one and crashes on its reply.
        int fd = client_socket();
        int status = 0;
        bool ended = false;
        for (int tries = 0; tries < 100 && !ended; tries++) {
            send_datagram(fd, kProbe);
            ended = wait_exit(pid, &status, 100);
        }
        close(fd);
        ASSERT_TRUE(ended || wait_exit(pid, &status)) << row.what << ": the daemon did not end";
        EXPECT_EQ(describe(status), describe_exit(139)) << row.what;
        EXPECT_EQ(out_text(), "") << "something on standard output";

        std::string said = err_text().substr(before);
        expect_whole_report(said);
        std::vector<std::string> lines = split_lines(said);
        ASSERT_GE(lines.size(), 6u) << row.what << ":\n" << said;
        std::smatch m;
        static const std::regex signal_line(
            "disc_server_destroy\\[#[0-9]+\\] Got signal 11, si_code= x([0-9a-f]+), "
            "faulty address is (0x[0-9a-f]+|\\(nil\\)), from (0x[0-9a-f]+)\n");
        ASSERT_TRUE(std::regex_match(lines[1], m, signal_line)) << lines[1];
        std::string code = m[1], addr = m[2], pc = m[3];
        if (row.code != 0) {
            EXPECT_EQ(code, std::to_string(row.code)) << row.what;
        } else {
            EXPECT_TRUE(code == "1" || code == "2") << row.what << ": si_code " << code;
        }
        if (row.addr == AT_PC) {
            EXPECT_EQ(addr, pc) << "the fault address of an instruction fetch is the pc";
        } else if (row.addr == NOWHERE) {
            EXPECT_EQ(addr, "(nil)");
        } else {
            EXPECT_TRUE(addr != "(nil)" && addr != pc) << addr;
        }
        std::string first_end = "[" + pc + "]\n";
        EXPECT_TRUE(lines[5].size() > first_end.size() &&
                    lines[5].compare(lines[5].size() - first_end.size(), std::string::npos,
                                     first_end) == 0)
            << "the first trace line is not the interrupted pc " << pc << ":\n" << said;
    }
}

// What a crash that met a stop leaves: reports one on top of another, the last whole, one of
// them the crash's, written up to the end of its trace at least (its signal line, the two
// empty lines, the header, trace lines down to the daemon's main), and status 139. With stop_first, also a stop that came before
// the fault: its report alone, status 0, struck outside any report (a trace through the
// report's own routine is a stop on top of a crash's handler). "" when so, else what is wrong;
// the count of reports in *reports.
static std::string crash_met_stop(const std::string &said, int status, bool stop_first,
                                  int *reports)
{
    std::vector<std::string> lines = split_lines(said);
    *reports = 0;
    if (lines.empty() || lines[0] != kStartBanner)
        return "no start banner first";
    size_t at = 1;
    bool closed = false, crash_whole = false;
    while (at < lines.size() && lines[at].find("Got signal") != std::string::npos) {
        size_t n = report_extent(lines, at, &closed);
        if (lines[at].find("Got signal 11,") != std::string::npos && n >= 5 &&
            lines[at + 3] == kReportHeader) {
            for (size_t i = at + 4; i < at + n; i++)
                crash_whole = crash_whole || lines[i].find("(main+") != std::string::npos;
        }
        at += n;
        (*reports)++;
    }
    if (at != lines.size())
        return "a line outside any report";
    if (!closed)
        return "the last report is not whole, and the daemon " + describe(status);
    if (describe(status) == describe_exit(139))
        return crash_whole ? "" : "a crash without its own report, signal line and trace";
    if (stop_first && describe(status) == describe_exit(0) && *reports == 1 &&
        said.find("Got signal 11,") == std::string::npos &&
        said.find("(disc_server_destroy") == std::string::npos)
        return "";
    return "a crash that " + describe(status);
}

// The daemon's state letter in /proc/PID/stat is want within the bound.
static bool wait_state(pid_t pid, char want)
{
    long deadline = now_ms() + scaled_ms(5000);
    do {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t end = stat.rfind(") ");
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == want)
            return true;
        usleep(1000);
    } while (now_ms() < deadline);
    return false;
}

// A SIGSEGV and a stop pending together, delivered at the same return to user mode: the
// kernel builds the SIGSEGV handler's frame and then, were the stop let in, the stop's on top
// of it, which would run first and find no crash. Stopped, sent both, continued, three runs
// for each stop. SIGINT is numbered below SIGSEGV, SIGTERM above it: user-mode qemu delivers
// sent signals by number. qemu itself ends about half the programs that are sent a SIGSEGV
// while stopped (with a handler for it, and no other signal) as killed by it, before their
// handler runs: there such a run, with nothing written, is the emulator's, and the row takes
// up to ten to get its three.
TEST_F(Signals, CrashPendingWithAStopStaysACrash)
{
    struct case_row {
        int stop;
        const char *fault;
    } rows[] = {
        {SIGTERM, "the stop's report runs on top of the crash's unrun handler: a clean stop"},
        {SIGINT, "a stop delivered before the SIGSEGV ends the crash as a clean stop"},
    };
    bool user_qemu = daemon_runs_under("qemu-");
    for (const case_row &row : rows) {
        int counted = 0;
        for (int run = 1; run <= (user_qemu ? 10 : 3) && counted < 3; run++) {
            SCOPED_TRACE(std::string(strsignal(row.stop)) + ", run " + std::to_string(run));
            size_t before = err_text().size();
            pid_t pid = start();
            ASSERT_GT(pid, 0);
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            ASSERT_TRUE(wait_state(pid, 'T')) << "the daemon did not stop";
            ASSERT_EQ(kill(pid, SIGSEGV), 0);
            ASSERT_EQ(kill(pid, row.stop), 0);
            ASSERT_EQ(kill(pid, SIGCONT), 0);
            int status = 0, reports = 0;
            ASSERT_TRUE(wait_exit(pid, &status)) << "the report hung";
            std::string said = err_text().substr(before);
            if (user_qemu && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV &&
                said == kStartBanner) {
                printf("%s, run %d: qemu-user ended the stopped program sent a SIGSEGV\n",
                       strsignal(row.stop), run);
                continue;
            }
            counted++;
            EXPECT_EQ(crash_met_stop(said, status, false, &reports), "") << row.fault << ":\n"
                                                                         << said;
        }
        EXPECT_GE(counted, 1) << strsignal(row.stop) << ": no run got past the emulator";
    }
}

// How the daemon starts with the fault library preloaded, its first reply a store through a
// null pointer; env adds to its environment.
static launch_opts null_fault_opts(const std::vector<std::string> &env = {})
{
    launch_opts opts;
    const char *preload = getenv("PELLSORN_FAULT_PRELOAD");
    EXPECT_NE(preload, nullptr) << "PELLSORN_FAULT_PRELOAD names the fault library";
    opts.env = {std::string("LD_PRELOAD=") + (preload ? preload : ""), "PELLSORN_FAULT=null"};
    opts.env.insert(opts.env.end(), env.begin(), env.end());
    return opts;
}

// The traced daemon runs, probed, until the delivery of its real fault's SIGSEGV stops it;
// every other signal is passed on. False when it ends or never gets there.
static bool traced_to_the_fault(pid_t pid)
{
    int fd = client_socket();
    bool at_fault = false, gone = false;
    for (int tries = 0; tries < 100 && !at_fault && !gone; tries++) {
        send_datagram(fd, kProbe);
        long deadline = now_ms() + scaled_ms(100);
        while (!at_fault && !gone && now_ms() < deadline) {
            int st = 0;
            pid_t got = waitpid(pid, &st, WNOHANG | __WALL);
            if (got != pid) {
                gone = got < 0;
                usleep(500);
                continue;
            }
            if (!WIFSTOPPED(st)) {
                gone = true;
                break;
            }
            siginfo_t si;
            memset(&si, 0, sizeof si);
            int sig = WSTOPSIG(st);
            if (sig == SIGSEGV && ptrace(PTRACE_GETSIGINFO, pid, nullptr, &si) == 0 &&
                si.si_code > 0) {
                at_fault = true;
                break;
            }
            (void)ptrace(PTRACE_CONT, pid, nullptr, (void *)(uintptr_t)sig);
        }
    }
    close(fd);
    return at_fault;
}

// A tracer stops the real fault's SIGSEGV as it is about to be delivered, queues a SIGTERM
// with tgkill there, and lets the SIGSEGV go on: the kernel builds both frames at the same
// return to user mode. The second row steps into the SIGSEGV handler's first instruction,
// unblocks the stops there and queues the SIGTERM: a stop whose frame lands on a crash's
// handler before that has run, whatever the mask, must become the crash's report.
TEST_F(Signals, TracedFaultMetByAStopStaysACrash)
{
    if (daemon_runs_under("qemu-") || daemon_runs_under("valgrind"))
        GTEST_SKIP() << "a tracer would see the emulator's signals, not the daemon's";
    enum how { QUEUED_AT_DELIVERY, LET_IN_AT_THE_HANDLER };
    struct case_row {
        how when;
        const char *fault;
    } rows[] = {
        {QUEUED_AT_DELIVERY, "the stop's frame built on the crash's: a clean stop"},
        {LET_IN_AT_THE_HANDLER,
         "a stop let in on the crash handler's first instruction ends it as a clean stop"},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.fault);
        size_t before = err_text().size();
        write_conf("STA_DEVICE_NAME=unit-7\n");
        pid_t pid = launch(null_fault_opts());
        ASSERT_GT(pid, 0);
        if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
            int why = errno;
            kill(pid, SIGKILL);
            GTEST_SKIP() << "ptrace refused here: " << strerror(why);
        }
        ASSERT_TRUE(traced_to_the_fault(pid)) << "the traced daemon never met its fault";
        if (row.when == LET_IN_AT_THE_HANDLER) {
            // The kernel builds the frame and stops the stepped tracee before the handler's
            // first instruction.
            ASSERT_EQ(ptrace(PTRACE_SINGLESTEP, pid, nullptr, (void *)(uintptr_t)SIGSEGV), 0);
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, __WALL), pid);
            ASSERT_TRUE(WIFSTOPPED(st) && WSTOPSIG(st) == SIGTRAP) << describe(st);
            uint64_t mask = 0;
            ASSERT_EQ(ptrace(PTRACE_GETSIGMASK, pid, (void *)sizeof mask, &mask), 0);
            for (int stop : {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGUSR1})
                mask &= ~(1ull << (stop - 1));
            ASSERT_EQ(ptrace(PTRACE_SETSIGMASK, pid, (void *)sizeof mask, &mask), 0);
        }
        ASSERT_EQ(syscall(SYS_tgkill, pid, pid, SIGTERM), 0);
        int pass = row.when == QUEUED_AT_DELIVERY ? SIGSEGV : 0;
        ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, (void *)(uintptr_t)pass), 0);
        int status = 0, reports = 0;
        ASSERT_TRUE(wait_exit(pid, &status)) << "the report hung";
        std::string said = err_text().substr(before);
        EXPECT_EQ(crash_met_stop(said, status, false, &reports), "") << said;
        EXPECT_EQ(reports, 2) << "the stop is not reported on top:\n" << said;
    }
}

static long now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// No tracer: the real fault, and a SIGTERM from this process at a random moment near it,
// timed from the byte the fault library writes just before the fault. A stop that comes
// before the fault may end the daemon cleanly; one that meets the crash, at its delivery or
// anywhere in its report, must leave the crash's own report and status 139. Bounded in
// rounds and time; the rounds where the stop met the crash's report are counted, and some
// must be.
TEST_F(Signals, StopNearARealFaultNeverHidesIt)
{
    const int rounds = daemon_runs_under("qemu-") || daemon_runs_under("valgrind") ? 15 : 60;
    const long budget_ms = now_ms() + scaled_ms(60000);
    std::mt19937 rng(35);
    // The fault library notes the fault 100 us before it: 0 to 300 us later, the stop comes
    // before the fault, at it, or in the crash's first line or trace (a few tens of us
    // natively), now and then after them. Spun, not slept: a sleep that short is not kept.
    std::uniform_int_distribution<long> delay_ns(0, scaled_ms(1) * 300000L);
    int crashes = 0, met = 0, stopped_first = 0, failed = 0, done = 0;
    for (; done < rounds && now_ms() < budget_ms && failed < 3; done++) {
        SCOPED_TRACE("round " + std::to_string(done));
        size_t before = err_text().size();
        write_conf("STA_DEVICE_NAME=unit-7\n");
        int note[2];
        ASSERT_EQ(pipe2(note, O_CLOEXEC), 0);
        launch_opts opts = null_fault_opts({"PELLSORN_FAULT_NOTE=" + std::to_string(note[1])});
        opts.stray_fds = {note[1]};
        pid_t pid = launch(opts);
        close(note[1]);
        ASSERT_GT(pid, 0);
        int fd = client_socket();
        struct pollfd p = {note[0], POLLIN, 0};
        bool noted = false;
        for (int tries = 0; tries < 100 && !noted; tries++) {
            send_datagram(fd, kProbe);
            noted = poll(&p, 1, scaled_ms(100)) == 1;
        }
        close(fd);
        close(note[0]);
        ASSERT_TRUE(noted) << "the daemon never reached its fault";
        long until = now_ns() + delay_ns(rng);
        while (now_ns() < until) {
        }
        (void)kill(pid, SIGTERM);  // ESRCH when the crash has already ended it
        int status = 0, reports = 0;
        ASSERT_TRUE(wait_exit(pid, &status)) << "the report hung";
        std::string said = err_text().substr(before);
        std::string wrong = crash_met_stop(said, status, true, &reports);
        EXPECT_EQ(wrong, "") << said;
        failed += wrong.empty() ? 0 : 1;
        crashes += describe(status) == describe_exit(139) ? 1 : 0;
        met += reports == 2 ? 1 : 0;
        stopped_first += describe(status) == describe_exit(0) ? 1 : 0;
    }
    printf("%d rounds: %d crashes, %d of them met by the stop in their report, %d stops "
           "before the fault, %d wrong\n",
           done, crashes, met, stopped_first, failed);
    EXPECT_GE(met, 1) << "the stop never met a crash's report: the rounds proved nothing";
}
