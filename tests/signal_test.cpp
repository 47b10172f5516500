// signal_test.cpp - the report a signal leaves behind: complete, in order, never hanging,
// and a status that tells a stop from a crash.
#include "harness.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>

static const char kBanner[] = "@ Run halvane pellsorn\n";
static const char kClose[] = "@ close halvane pellsorn\n";
static const char kHeader[] = "!!!! [backtrace] Execution path:\n";

struct report {
    int signal_lines = 0;
    int header_lines = 0;
    int trace_lines = 0;
    bool names_server = false;
    bool close_last = false;
    bool unwound_to_pc = false;  // the unwinder's own walk reaches the signal line's pc
    std::string first_signal_line;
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
        } else if (l == kHeader) {
            r.header_lines++;
        } else if (starts_with(l, "[backtrace] ")) {
            r.trace_lines++;
            if (l.find("(disc_server+") != std::string::npos)
                r.names_server = true;
        }
    }
    r.close_last = !lines.empty() && lines.back() == kClose;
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

static bool complete_report(const std::string &text)
{
    return text.size() >= strlen(kClose) &&
           text.compare(text.size() - strlen(kClose), std::string::npos, kClose) == 0;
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
        size_t before = err_text().size();
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, row.sig), 0);
        int status = 0;
        ASSERT_TRUE(wait_exit(pid, &status)) << "the report hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.status)
            << row.fault << ": status " << status;

        std::string said = err_text().substr(before);
        std::vector<std::string> lines = split_lines(said);
        ASSERT_GE(lines.size(), 5u) << said;
        EXPECT_EQ(lines[0], kBanner);
        std::string head = "Got signal " + std::to_string(row.sig) + ", si_code= x0, ";
        EXPECT_TRUE(is_diag(lines[1], "disc_server_destroy", lines[1].substr(lines[1].find("] ") + 2)))
            << lines[1];
        EXPECT_NE(lines[1].find("] " + head + "faulty address is "), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find(", from 0x"), std::string::npos) << lines[1];
        EXPECT_EQ(lines[2], "\n");
        EXPECT_EQ(lines[3], "\n");
        EXPECT_EQ(lines[4], kHeader);
        report r = parse_report(said);
        EXPECT_EQ(r.signal_lines, 1);
        EXPECT_GE(r.trace_lines, 1);
        EXPECT_LE(r.trace_lines, 29);
        EXPECT_TRUE(r.names_server) << "the trace does not name the server:\n" << said;
        EXPECT_TRUE(r.unwound_to_pc) << "the signal line's program counter is not where the "
                                        "signal struck:\n" << said;
        EXPECT_TRUE(r.close_last) << said;
        // Nothing but the banner, the report and its trace lines.
        EXPECT_EQ(lines.size(), 5u + (size_t)r.trace_lines + 1u) << said;
    }
}

TEST_F(Signals, OtherSignalsTakeTheirDefaultAction)
{
    for (int sig : {SIGUSR2, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        size_t before = err_text().size();
        pid_t pid = start();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_TRUE(wait_exit(pid, &status));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        EXPECT_EQ(err_text().substr(before), kBanner) << "a report was written";
    }
}

// A stop that lands anywhere in a lookup, inside popen, fgets or pclose, where the allocator
// and stdio locks may be held, must still end at once with one whole report.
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
            send_datagram(flood, "vork discovery");
        struct timespec d = {0, delay_us(rng) * 1000L};
        nanosleep(&d, nullptr);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(wait_exit(pid, &status, 5000)) << "the report hung";
        close(flood);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        std::string said = err_text().substr(before);
        report r = parse_report(said);
        EXPECT_EQ(r.signal_lines, 1) << said;
        EXPECT_EQ(r.header_lines, 1) << said;
        EXPECT_GE(r.trace_lines, 1) << said;
        EXPECT_TRUE(r.close_last) << said;
    }
}

// A second stop during the report's pauses starts a report of its own on top of the first,
// which never finishes: what is left is one or two signal lines and one close banner, last.
TEST_F(Signals, SecondSignalDuringAReportStartsAnother)
{
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wait_err([](const std::string &e) { return e.find(kHeader) != std::string::npos; }));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_TRUE(wait_exit(pid, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::string said = err_text();
    report r = parse_report(said);
    EXPECT_GE(r.signal_lines, 1);
    EXPECT_LE(r.signal_lines, 2);
    EXPECT_TRUE(complete_report(said));
    size_t first_close = said.find(kClose);
    EXPECT_EQ(first_close, said.size() - strlen(kClose)) << "more than one close banner:\n" << said;
}
