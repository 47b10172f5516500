// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// harness.h - runs the real daemon, unchanged, in a sandbox of its own for each test, and
// talks to it the way a client on the network would.
#ifndef PELLSORN_HARNESS_H
#define PELLSORN_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// What the daemon must say on the wire and on standard error (INTERFACES.md), stated here once
// for every suite and apart from the daemon's headers: a test that took them from there would
// agree with any change made there.
#define HARNESS_PORT 7877
inline const std::string kProbe = "vork discovery";
inline const std::string kWakeup = "vork discoverywakeup";
inline const std::string kReplyPrefix = "name:";
inline const std::string kStartBanner = "@ Run halvane pellsorn\n";
inline const std::string kCloseBanner = "@ close halvane pellsorn\n";
inline const std::string kReportHeader = "!!!! [backtrace] Execution path:\n";

// Bounds on every wait, in milliseconds; PELLSORN_TIME_SCALE stretches them under emulation
// or valgrind. They bound a wait for something, they are never slept through.
int scaled_ms(int ms);

struct launch_opts {
    std::vector<std::string> args;  // extra arguments, which the daemon must ignore
    std::vector<std::string> env;   // the daemon's whole environment when not empty
    bool deny_sockets = false;
    bool core_limit = false;        // a core file's size limited only by the hard limit
    std::string trace_writes;       // when set, strace logs every write(2) to this file
    int stderr_fd = -1;             // the daemon's standard error in place of the file
    long fsize_limit = -1;          // RLIMIT_FSIZE, bytes, when not negative
    std::vector<int> stray_fds;     // descriptors it inherits besides its three streams
    std::vector<int> blocked;       // signals blocked when it starts
    std::vector<int> ignored;       // signals ignored when it starts
    std::vector<int> closed;        // of its standard streams, those closed when it starts
    // A socket handed over as systemd does: descriptor 3, LISTEN_FDS and LISTEN_PID (the
    // daemon's own pid, or with listen_pid_other that of PID 1).
    int handed_fd = -1;
    int listen_fds = 1;
    bool listen_pid_other = false;
};

// What the launching child runs: the daemon's command line (the prefix of
// PELLSORN_DAEMON_PREFIX, the tracers a test asks for, the daemon and the test's arguments)
// and its environment: with whole_env, all of it (the test's, the sanitizers' settings, the
// handed socket's variables); without, the variables added to the launcher's own.
struct daemon_command {
    std::vector<std::string> argv;
    bool whole_env = false;
    std::vector<std::string> env;  // NAME=VALUE
};
// The launcher's environment as getenv gives it: nullptr for a variable that is unset.
using env_lookup = std::function<const char *(const char *)>;
// The command for opts, from env alone, self (the launching process's pid, which LISTEN_PID
// names unless opts.listen_pid_other) and inject_socket_errors (strace fails the daemon's
// socket(2) where the launcher could not install the filter): the pure half of a launch,
// apart from the child's set-up of streams, limits, signals and descriptors.
daemon_command daemon_command_for(const launch_opts &opts, const env_lookup &env, pid_t self,
                                  bool inject_socket_errors);

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void write_conf(const std::string &text);
    void remove_conf();
    std::string conf_path() const { return dir_ + "/pref/wifi.conf"; }

    // Starts the daemon and returns the pid of its detached process; the launching process
    // must have ended with status 0. Returns -1 (after a failed assertion) otherwise.
    pid_t launch(const launch_opts &opts = launch_opts());
    // Starts a second daemon beside the running one and waits for its start banner, which it
    // writes before it binds, and for an answer on the port, which the first daemon may give:
    // its pid, or -1 after a failed assertion. That the second has bound is the caller's to
    // prove (a broadcast answered twice, no diagnostic).
    pid_t launch_second(const launch_opts &opts = launch_opts());
    // Probes until the daemon answers and no probe sent meanwhile is still waiting.
    bool wait_ready(int ms = 10000);
    bool wait_exit(pid_t pid, int *status, int ms = 10000);
    bool wait_err(const std::function<bool(const std::string &)> &done, int ms = 10000);
    std::string err_text() const;
    std::string out_text() const;

    std::string dir_;
    std::vector<pid_t> known_;  // processes already accounted for
};

// A UDP client on 127.0.0.1 with a port of its own.
int client_socket();
void send_datagram(int fd, const std::string &bytes);
// Waits for one datagram; from_port and from_addr receive the sender's port and address.
bool recv_datagram(int fd, std::string *out, int ms, int *from_port = nullptr,
                   std::string *from_addr = nullptr);
// Datagrams already waiting, without blocking.
std::vector<std::string> pending_datagrams(int fd);
// Sends one probe and returns the reply, or "<none>" when none came within the bound.
std::string ask(const std::string &probe = kProbe);
// The reply that carries name.
inline std::string reply_of(const std::string &name)
{
    return kReplyPrefix + name;
}
// How many replies a datagram got. A probe sent after it from another client marks the end:
// the daemon serves in order, so once that one is answered every reply to the first is in.
int replies_to(const std::string &datagram);

struct proc_entry {
    pid_t pid;
    pid_t ppid;
    pid_t session;
    char state;  // as /proc/PID/stat gives it: 'Z' and 'X' have ended
};
// Every process in /proc, as this process sees them.
std::vector<proc_entry> list_processes();

// A file's whole content, "" when it cannot be read.
std::string read_file(const std::string &path);
// A process's open descriptors, in ascending order; what one of them is (its /proc link, such
// as "socket:[123]" or "/dev/null"); all of them as " 0:/dev/null 1:socket:[123] ...", for a
// message; the targets of those that are sockets.
std::vector<int> open_fds(pid_t pid);
std::string fd_target(pid_t pid, int fd);
std::string fd_listing(pid_t pid);
std::vector<std::string> socket_targets(pid_t pid);
// True when PELLSORN_DAEMON_PREFIX, what the daemon is started through, holds word: a checker
// ("valgrind") or an emulator ("qemu-") whose ways a test must allow for.
bool daemon_runs_under(const char *word);
// A wait status in words: "exited with 0", "killed by signal 11, core dumped".
std::string describe(int status);
long now_ms();  // monotonic milliseconds

std::vector<std::string> split_lines(const std::string &text);  // keeps each line feed
int count_of(const std::string &text, const std::string &what);  // how often what stands in text
bool starts_with(const std::string &s, const std::string &prefix);
// True for exactly "who[#LINE] msg" with LINE a decimal number.
bool is_diag(const std::string &line, const std::string &who, const std::string &msg);

#endif
