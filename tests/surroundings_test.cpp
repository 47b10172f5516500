// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// surroundings_test.cpp - the real daemon among what integrators and attackers give it: a
// standard error that vanishes or stalls, a configuration that never ends, descriptors and
// masks left by its launcher, secondary addresses, crafted senders, a local impostor on its
// port and a receive that keeps failing.
#include "harness.h"
#include "ip_udp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

// The live processes of the daemon's session but the daemon: a lookup's shell and utilities.
// Zombies are not counted: they have ended, and the harness reaps what it adopted.
static std::vector<pid_t> lookup_alive(pid_t daemon)
{
    std::vector<pid_t> found;
    for (const proc_entry &p : list_processes()) {
        if (p.pid != daemon && p.session == daemon && p.state != 'Z' && p.state != 'X')
            found.push_back(p.pid);
    }
    return found;
}

// Waits until the lookup has at least n live processes, or none at all (n == 0).
static bool wait_lookup(pid_t daemon, size_t n, int ms)
{
    long deadline = now_ms() + scaled_ms(ms);
    do {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        size_t alive = lookup_alive(daemon).size();
        if (n == 0 ? alive == 0 : alive >= n)
            return true;
        usleep(5000);
    } while (now_ms() < deadline);
    return false;
}

// The CPU time a process has used itself, in clock ticks (utime + stime of /proc/PID/stat).
static long cpu_ticks(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
}

static std::string comm_of(pid_t pid)
{
    std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
    return c.empty() ? c : c.substr(0, c.size() - 1);
}

// A field of /proc/PID/status, such as "SigBlk".
static std::string status_field(pid_t pid, const std::string &key)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (starts_with(line, key + ":")) {
            size_t v = line.find_first_not_of(" \t", key.size() + 1);
            return v == std::string::npos ? "" : line.substr(v);
        }
    }
    return "";
}

// A client socket bound to 127.0.0.1, optionally connected to to:7877.
static int client_to(const char *to, bool connected)
{
    int fd = client_socket();
    if (connected) {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(HARNESS_PORT);
        inet_pton(AF_INET, to, &a.sin_addr);
        EXPECT_EQ(connect(fd, (struct sockaddr *)&a, sizeof a), 0) << strerror(errno);
    }
    return fd;
}

static void send_to(int fd, const char *to, const std::string &bytes)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(HARNESS_PORT);
    inet_pton(AF_INET, to, &a.sin_addr);
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, (struct sockaddr *)&a, sizeof a);
    EXPECT_EQ(n, (ssize_t)bytes.size()) << strerror(errno);
}

class Surroundings : public DaemonTest {
protected:
    pid_t start(const launch_opts &opts = launch_opts())
    {
        write_conf("STA_DEVICE_NAME=unit-7\n");
        pid_t pid = launch(opts);
        EXPECT_GT(pid, 0);
        return pid;
    }
    // Ends the daemon with SIGTERM; its status, or -1 when it did not end within the bound.
    int stop(pid_t pid, int ms = 3000)
    {
        if (kill(pid, SIGTERM) != 0)
            return -1;
        int status = 0;
        return wait_exit(pid, &status, ms) ? status : -1;
    }
};

// Standard error that has gone or stalls. Each row: a configuration missing, so that every
// probe writes two lines, the shell's complaint and the lookup's; the probes still answered;
// SIGTERM still ends the daemon with 0 within about a second.
TEST_F(Surroundings, StandardErrorNeverKillsOrStalls)
{
    enum kind {
        PIPE_GONE,
        SOCKET_GONE,
        FILE_AT_LIMIT,
        PIPE_STALLED,
        SOCKET_STALLED,
        PTY_UNREAD,
        PTY_STOPPED
    };
    // conf: the configuration the probes find, nullptr for none; each probe answered within
    // wait_ms.
    struct case_row {
        kind what;
        const char *conf;
        int probes;
        int wait_ms;
        const char *fault;
    } rows[] = {
        {PIPE_GONE, nullptr, 20, 5000, "SIGPIPE: a reader that has gone ends the daemon unreported"},
        {SOCKET_GONE, nullptr, 20, 5000, "SIGPIPE: a closed stream socket ends the daemon unreported"},
        {FILE_AT_LIMIT, nullptr, 20, 5000, "SIGXFSZ: a file at RLIMIT_FSIZE ends the daemon unreported"},
        {PIPE_STALLED, nullptr, 20, 5000, "a pipe nobody reads blocks the daemon in write(2) for ever"},
        {SOCKET_STALLED, nullptr, 20, 5000, "a stream socket nobody reads blocks the daemon for ever"},
        // An empty name line: one diagnostic a probe, which fill the terminal by probe 507.
        {PTY_UNREAD, "STA_DEVICE_NAME=\n", 600, 1000,
         "a terminal whose other end is never read blocks the daemon in write(2) for ever"},
        {PTY_STOPPED, nullptr, 20, 1000,
         "a terminal stopped by ^S blocks the lookup's cat, and every probe takes the deadline"},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.fault);
        launch_opts opts;
        int ends[2] = {-1, -1};
        if (row.what == PTY_UNREAD || row.what == PTY_STOPPED) {
            // ends[0] the terminal's other end, held and never read; ends[1] the terminal.
            ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            const char *name = ends[0] >= 0 && grantpt(ends[0]) == 0 && unlockpt(ends[0]) == 0
                                   ? ptsname(ends[0])
                                   : nullptr;
            ends[1] = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
            if (ends[1] < 0) {
                printf("no terminal to be had here (%s): a terminal row is left out\n",
                       strerror(errno));
                if (ends[0] >= 0)
                    close(ends[0]);
                continue;
            }
            if (row.what == PTY_STOPPED) {
                ASSERT_EQ(tcflow(ends[1], TCOOFF), 0) << strerror(errno);
            }
        } else if (row.what == PIPE_GONE || row.what == PIPE_STALLED) {
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        } else if (row.what == SOCKET_GONE || row.what == SOCKET_STALLED) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            std::swap(ends[0], ends[1]);
        }
        if (row.what == PIPE_GONE || row.what == SOCKET_GONE) {
            close(ends[0]);
            ends[0] = -1;
        }
        if (row.what == PIPE_STALLED || row.what == SOCKET_STALLED) {
            // Filled up front, as 858 probes would fill it; blocking again for the daemon,
            // which shares this description.
            ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
            std::string chunk(4096, 'f');
            while (write(ends[1], chunk.data(), chunk.size()) > 0) {
            }
            ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);
        }
        if (ends[1] >= 0)
            opts.stderr_fd = ends[1];
        if (row.what == FILE_AT_LIMIT) {
            // A log that has grown to a megabyte, its limit 100 bytes further: room enough for
            // the banner and little more, while a checker's own log stays below it.
            std::ofstream log(dir_ + "/stderr", std::ios::app);
            for (int i = 0; i < 65536; i++)
                log << "an old line, 16\n";
            log.close();
            opts.fsize_limit = (long)err_text().size() + 100;
        }
        pid_t pid = start(opts);
        ASSERT_GT(pid, 0);
        if (ends[1] >= 0)
            close(ends[1]);
        ASSERT_TRUE(wait_ready());
        remove_conf();
        if (row.conf != nullptr)
            write_conf(row.conf);
        for (int i = 0; i < row.probes; i++) {
            int fd = client_socket();
            send_datagram(fd, kProbe);
            std::string reply;
            bool got = recv_datagram(fd, &reply, scaled_ms(row.wait_ms));
            close(fd);
            ASSERT_TRUE(got) << "probe " << i << " not answered within " << row.wait_ms << " ms";
            ASSERT_EQ(reply, reply_of("unit-7")) << "probe " << i;
        }
        int status = stop(pid);
        EXPECT_EQ(describe(status), "exited with 0");
        if (ends[0] >= 0)
            close(ends[0]);
    }
}

// A lookup that never gives a line. Each row: the file in a form that hangs the pipeline;
// the probe is answered with the previous good name after the deadline, with the diagnostic
// of a lookup that printed nothing, nothing of the lookup is left, and once the file is back
// the next probe is answered with it.
TEST_F(Surroundings, LookupThatNeverEndsIsCutAtItsDeadline)
{
    struct case_row {
        const char *form;
        const char *fault;
    } rows[] = {
        {"fifo", "a FIFO without a writer hangs every later probe"},
        {"zero", "a link to /dev/zero hangs every later probe"},
    };
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_ready());
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.fault);
        remove_conf();
        if (strcmp(row.form, "fifo") == 0) {
            ASSERT_EQ(mkfifo(conf_path().c_str(), 0644), 0);
        } else {
            ASSERT_EQ(symlink("/dev/zero", conf_path().c_str()), 0);
        }
        size_t before = err_text().size();
        int fd = client_socket();
        send_datagram(fd, kProbe);
        std::string reply;
        // The deadline is 5 s; the bound leaves room for a slow machine.
        EXPECT_TRUE(recv_datagram(fd, &reply, scaled_ms(15000)));
        close(fd);
        EXPECT_EQ(reply, reply_of("unit-7"));
        std::vector<std::string> said = split_lines(err_text().substr(before));
        EXPECT_TRUE(!said.empty() && is_diag(said.back(), "get_name", "fget fail !!\n"))
            << err_text().substr(before);
        EXPECT_TRUE(wait_lookup(pid, 0, 5000)) << "the lookup was left running";
        remove_conf();
        write_conf("STA_DEVICE_NAME=back-again\n");
        EXPECT_EQ(ask(), reply_of("back-again"));
        write_conf("STA_DEVICE_NAME=unit-7\n");
        EXPECT_EQ(ask(), reply_of("unit-7"));
    }
}

// A stop while a lookup hangs: the report kills it, nothing of the daemon outlives it.
TEST_F(Surroundings, ReportEndsARunningLookup)
{
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_ready());
    remove_conf();
    ASSERT_EQ(mkfifo(conf_path().c_str(), 0644), 0);
    int fd = client_socket();
    send_datagram(fd, kProbe);
    ASSERT_TRUE(wait_lookup(pid, 4, 5000)) << "the shell and its utilities did not start";
    EXPECT_EQ(describe(stop(pid)), "exited with 0");
    EXPECT_TRUE(wait_lookup(pid, 0, 5000)) << "the lookup's processes outlived the daemon";
    close(fd);
}

// What a careless launcher leaves: a descriptor open (a caller's pipe), signals blocked. The
// lookup, held on a FIFO, shows what it got; the daemon still stops.
TEST_F(Surroundings, LauncherLeftoversNeverReachTheLookup)
{
    int stray[2];
    ASSERT_EQ(pipe2(stray, O_CLOEXEC), 0);
    launch_opts opts;
    opts.stray_fds = {stray[1]};
    opts.blocked = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
    pid_t pid = start(opts);
    ASSERT_GT(pid, 0);
    close(stray[1]);
    ASSERT_TRUE(wait_ready());
    remove_conf();
    ASSERT_EQ(mkfifo(conf_path().c_str(), 0644), 0);
    int fd = client_socket();
    send_datagram(fd, kProbe);
    ASSERT_TRUE(wait_lookup(pid, 4, 5000));
    std::vector<pid_t> lookup;
    for (int tries = 0; tries < scaled_ms(5000) / 5; tries++) {
        lookup = lookup_alive(pid);
        if (std::any_of(lookup.begin(), lookup.end(), [](pid_t p) { return comm_of(p) == "cat"; }))
            break;
        usleep(5000);
    }
    // The folder of a checker's --log-file=DIR/vg.%p, when the daemon runs under one.
    std::string checker_logs;
    const char *prefix = getenv("PELLSORN_DAEMON_PREFIX");
    const char *log_opt = prefix != nullptr ? strstr(prefix, "--log-file=") : nullptr;
    if (log_opt != nullptr) {
        std::string path(log_opt + strlen("--log-file="));
        path = path.substr(0, path.find(' '));
        checker_logs = path.substr(0, path.rfind('/') + 1);
    }
    struct stat pipe_st;
    ASSERT_EQ(fstat(stray[0], &pipe_st), 0);
    const std::string stray_target = "pipe:[" + std::to_string(pipe_st.st_ino) + "]";
    int seen_cat = 0;
    for (pid_t p : lookup) {
        std::string comm = comm_of(p);
        SCOPED_TRACE(comm + " " + std::to_string(p));
        std::vector<int> fds = open_fds(p);
        std::string targets;
        for (int open_fd : fds) {
            std::string t = fd_target(p, open_fd);
            targets += " " + std::to_string(open_fd) + ":" + t;
            EXPECT_NE(t, stray_target)
                << "the lookup holds the caller's pipe, which then never closes";
        }
        if (comm == "sh") {
            // valgrind keeps its log files open in every process it ran, hidden from the
            // daemon, which can neither see nor mark them: they are the checker's, not a leak.
            std::vector<int> own;
            for (int open_fd : fds) {
                if (checker_logs.empty() ||
                    fd_target(p, open_fd).find(checker_logs) == std::string::npos)
                    own.push_back(open_fd);
            }
            EXPECT_EQ(own, std::vector<int>({0, 1, 2}))
                << "the shell has more than its streams:" << targets;
        }
        EXPECT_EQ(status_field(p, "SigBlk"), "0000000000000000")
            << "the lookup runs with the launcher's blocked signals";
        if (comm == "cat") {
            seen_cat++;
            // SIGPIPE and SIGXFSZ at their defaults, as from a shell.
            unsigned long long ign = strtoull(status_field(p, "SigIgn").c_str(), nullptr, 16);
            EXPECT_EQ(ign & ((1ull << (SIGPIPE - 1)) | (1ull << (SIGXFSZ - 1))), 0ull)
                << "the daemon's ignored SIGPIPE reaches the utilities";
        }
    }
    EXPECT_EQ(seen_cat, 1) << "no cat in the lookup";
    // The caller's pipe: once the daemon and the lookup are gone it closes, and only then.
    EXPECT_EQ(describe(stop(pid)), "exited with 0") << "SIGTERM blocked by the launcher";
    EXPECT_TRUE(wait_lookup(pid, 0, 5000));
    char c;
    struct pollfd p = {stray[0], POLLIN, 0};
    bool closed = poll(&p, 1, scaled_ms(5000)) == 1 && read(stray[0], &c, 1) == 0;
    EXPECT_TRUE(closed) << "someone still holds the caller's pipe";
    close(stray[0]);
    close(fd);
}

// What a launcher leaves that exec keeps: an ignored signal, standard streams closed. Each
// row: the daemon answers within a second, and none of descriptors 0 to 2 is a socket, pipe or
// other object of the daemon's own.
TEST_F(Surroundings, LauncherStateIsReset)
{
    struct case_row {
        std::vector<int> ignored;
        std::vector<int> closed;
        const char *fault;
    } rows[] = {
        {{SIGCHLD}, {}, "an ignored SIGCHLD makes every lookup wait out its whole deadline"},
        {{}, {0}, "standard input closed: a socket or pipe of the daemon's becomes descriptor 0"},
        {{}, {1}, "standard output closed: a socket or pipe of the daemon's becomes descriptor 1"},
        {{}, {2}, "standard error closed: diagnostics go into the report's pipe that takes descriptor 2"},
        {{}, {0, 1, 2}, "all three closed: the daemon's socket and pipes take their places"},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.fault);
        launch_opts opts;
        opts.ignored = row.ignored;
        opts.closed = row.closed;
        pid_t pid = start(opts);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_ready());
        for (int i = 0; i < 3; i++) {
            int fd = client_socket();
            send_datagram(fd, kProbe);
            std::string reply;
            EXPECT_TRUE(recv_datagram(fd, &reply, scaled_ms(1000))) << "probe " << i;
            EXPECT_EQ(reply, reply_of("unit-7"));
            close(fd);
        }
        for (int fd = 0; fd <= 2; fd++) {
            std::string t = fd_target(pid, fd);
            // A file, or the null device of the sandbox's root: not a socket or a pipe.
            EXPECT_TRUE(starts_with(t, "/")) << "descriptor " << fd << " is " << t << ";"
                                             << fd_listing(pid);
        }
        EXPECT_EQ(describe(stop(pid)), "exited with 0");
    }
}

// A socket on 127.0.0.1 and port of the given type, with SO_REUSEADDR as systemd binds its
// sockets; -1 when it cannot be had.
static int bound_socket(int type, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether uid 65534 can bind UDP 7877 on 0.0.0.0 or 127.0.0.1 with SO_REUSEADDR and
// SO_REUSEPORT: 0 refused on both, 1 bound, 77 no such user in this user namespace.
static int other_user_binds()
{
    pid_t other = fork();
    if (other == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(77);
        const char *addrs[] = {"0.0.0.0", "127.0.0.1"};
        int on = 1;
        for (const char *addr : addrs) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            struct sockaddr_in a;
            memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(HARNESS_PORT);
            inet_pton(AF_INET, addr, &a.sin_addr);
            if (bind(s, (struct sockaddr *)&a, sizeof a) == 0 || errno != EADDRINUSE)
                _exit(1);
            close(s);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(other, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A socket handed over by systemd's socket-activation protocol. Each row: what is handed and
// how; the daemon answers a probe either way; a socket it takes is its only one, has lost
// SO_REUSEADDR and answers the probe that waited in its queue before the daemon started; one it
// does not take is closed when it was handed to it, and kept otherwise.
TEST_F(Surroundings, HandedSocketTakenOnlyWhenItFits)
{
    struct case_row {
        int type;
        int port;
        int listen_fds;
        bool pid_other;
        bool taken;
        bool closed;
        const char *fault;
    } rows[] = {
        {SOCK_DGRAM, HARNESS_PORT, 1, false, true, false,
         "the handed socket ignored: the port is free in every restart gap"},
        {SOCK_DGRAM, HARNESS_PORT + 1, 1, false, false, true,
         "a handed socket on another port is served, or left open"},
        {SOCK_STREAM, HARNESS_PORT, 1, false, false, true,
         "a handed TCP socket is served, or left open"},
        {SOCK_DGRAM, HARNESS_PORT + 1, 1, true, false, false,
         "a socket handed to another process is taken or closed"},
        {SOCK_DGRAM, HARNESS_PORT + 1, 0, false, false, false,
         "with LISTEN_FDS=0 descriptor 3 is taken or closed"},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.fault);
        int handed = bound_socket(row.type, row.port);
        ASSERT_GE(handed, 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(fstat(handed, &st), 0);
        const std::string inode = "socket:[" + std::to_string(st.st_ino) + "]";
        // Sent before the daemon runs: it carries no IP_PKTINFO record.
        int early = client_socket();
        if (row.taken)
            send_datagram(early, kProbe);
        launch_opts opts;
        opts.handed_fd = handed;
        opts.listen_fds = row.listen_fds;
        opts.listen_pid_other = row.pid_other;
        pid_t pid = start(opts);
        ASSERT_GT(pid, 0);
        if (row.taken) {
            std::string reply;
            EXPECT_TRUE(recv_datagram(early, &reply, scaled_ms(5000)))
                << "the probe queued before the start, without IP_PKTINFO, is not answered";
            EXPECT_EQ(reply, reply_of("unit-7"));
        }
        close(early);
        ASSERT_TRUE(wait_ready());
        std::vector<std::string> sockets = socket_targets(pid);
        bool holds = std::find(sockets.begin(), sockets.end(), inode) != sockets.end();
        if (row.taken) {
            EXPECT_EQ(sockets, std::vector<std::string>({inode})) << fd_listing(pid);
            int reuse = 1;
            socklen_t len = sizeof reuse;
            ASSERT_EQ(getsockopt(handed, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
            EXPECT_EQ(reuse, 0) << "SO_REUSEADDR left on: any user may bind the port beside it";
            int other = other_user_binds();
            if (other == 77)
                printf("no second user in this user namespace: the other user's bind is left out\n");
            else
                EXPECT_EQ(other, 0) << "another user bound the port beside the handed socket";
        } else {
            EXPECT_EQ(holds, !row.closed) << fd_listing(pid);
            EXPECT_EQ(sockets.size(), holds ? 2u : 1u) << "no socket of its own" << fd_listing(pid);
        }
        close(handed);
        EXPECT_EQ(describe(stop(pid)), "exited with 0");
    }
}

// Adds an address to the loopback interface under a label of its own, as a secondary one.
static int add_address(const char *label, const char *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", label);
    struct sockaddr_in *a = (struct sockaddr_in *)&ifr.ifr_addr;
    a->sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a->sin_addr);
    int rc = ioctl(fd, SIOCSIFADDR, &ifr);
    close(fd);
    return rc;
}

// The reply leaves from the address the probe was sent to. Each row: a client on 127.0.0.1
// asks the loopback's secondary address 10.78.0.2; unconnected it must see that address as
// the sender, connected it only gets what comes from there, and behind a stateful firewall
// only a reply from where the probe went counts as established.
TEST_F(Surroundings, SecondaryAddressAnswersFromItself)
{
    ASSERT_EQ(add_address("lo:primary", "10.78.0.1"), 0) << strerror(errno);
    ASSERT_EQ(add_address("lo:second", "10.78.0.2"), 0) << strerror(errno);
    bool have_nft = system("nft --version >/dev/null 2>&1") == 0;
    struct case_row {
        bool connected;
        bool firewall;
        const char *fault;
    } rows[] = {
        {false, false, "the reply leaves from the primary address"},
        {true, false, "a connected client gets nothing"},
        {false, true, "a client behind a stateful firewall gets nothing"},
    };
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_ready());
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.fault);
        if (row.firewall) {
            if (!have_nft) {
                printf("no nft here: the stateful firewall row is left out\n");
                continue;
            }
            ASSERT_EQ(system("nft -f - <<'NFT'\n"
                             "table inet pellsorn_client {\n"
                             "  chain input {\n"
                             "    type filter hook input priority 0; policy accept;\n"
                             "    udp sport 7877 ct state established accept\n"
                             "    udp sport 7877 drop\n"
                             "  }\n"
                             "}\n"
                             "NFT"),
                      0);
        }
        int fd = client_to("10.78.0.2", row.connected);
        send_to(fd, "10.78.0.2", kProbe);
        std::string reply, from;
        EXPECT_TRUE(recv_datagram(fd, &reply, scaled_ms(5000), nullptr, &from));
        EXPECT_EQ(reply, reply_of("unit-7"));
        EXPECT_EQ(from, "10.78.0.2");
        close(fd);
        if (row.firewall) {
            EXPECT_EQ(system("nft delete table inet pellsorn_client"), 0);
        }
    }
}

// An IPv4 + UDP datagram (ip_udp.h).
static std::string ip_udp(const char *src, int sport, const char *dst, int dport,
                          const std::string &payload)
{
    struct in_addr from, to;
    inet_pton(AF_INET, src, &from);
    inet_pton(AF_INET, dst, &to);
    std::string packet(IP_UDP_HEADERS + payload.size(), '\0');
    (void)ip_udp_build((unsigned char *)&packet[0], packet.size(), from, (uint16_t)sport, to,
                       (uint16_t)dport, payload.data(), payload.size());
    return packet;
}

// Through a raw IP socket: local delivery as it is, source included (but for 0.0.0.0, which
// the kernel fills in).
static int send_raw_ip(const std::string &packet, const char *dst)
{
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    inet_pton(AF_INET, dst, &to.sin_addr);
    ssize_t n = sendto(fd, packet.data(), packet.size(), 0, (struct sockaddr *)&to, sizeof to);
    close(fd);
    return n == (ssize_t)packet.size() ? 0 : -1;
}

// As a frame arriving on the loopback interface, which goes through the input routing as a
// frame from a network would: how a source of 0.0.0.0 to 255.255.255.255 gets in.
static int send_on_loopback(const std::string &packet)
{
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0)
        return -1;
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = (int)if_nametoindex("lo");
    to.sll_halen = 6;
    ssize_t n = sendto(fd, packet.data(), packet.size(), 0, (struct sockaddr *)&to, sizeof to);
    close(fd);
    return n == (ssize_t)packet.size() ? 0 : -1;
}

// Crafted probes from senders no reply can go to. With the file missing every lookup says so
// in one diagnostic: a probe that was looked up shows, one that was dropped does not. After
// each row a real probe marks the end: exactly one diagnostic, its own, and nothing came back
// to the crafted sender's port.
TEST_F(Surroundings, ImpossibleSendersAreDroppedBeforeAnyLookup)
{
    // Frames on the loopback interface to loopback addresses pass the input routing only so.
    for (const char *conf : {"lo", "all"}) {
        std::string path = std::string("/proc/sys/net/ipv4/conf/") + conf + "/route_localnet";
        std::ofstream(path) << "1\n";
        ASSERT_EQ(read_file(path), "1\n") << "without it the kernel drops the frames itself";
    }
    const int port = 40404;
    struct case_row {
        const char *src;
        int sport;
        const char *dst;
        bool on_loopback;  // as a frame that arrives, not as a local datagram
        const char *fault;
    } rows[] = {
        {"0.0.0.0", port, "255.255.255.255", true,
         "a reply to 0.0.0.0 lands on a loopback-only service of this host"},
        {"127.0.0.1", 0, "127.0.0.1", false, "a probe from port 0 costs a whole lookup"},
        {"255.255.255.255", port, "127.0.0.1", false, "a broadcast source is answered"},
        {"224.0.0.1", port, "127.0.0.1", false, "a multicast source is answered"},
    };
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_ready());
    remove_conf();
    int catcher = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    ASSERT_EQ(bind(catcher, (struct sockaddr *)&any, sizeof any), 0) << strerror(errno);
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.fault);
        size_t before = err_text().size();
        std::string packet = ip_udp(row.src, row.sport, row.dst, HARNESS_PORT, kProbe);
        int sent = row.on_loopback ? send_on_loopback(packet) : send_raw_ip(packet, row.dst);
        ASSERT_EQ(sent, 0) << strerror(errno);
        EXPECT_EQ(ask(), reply_of("unit-7")) << "the marker probe";
        EXPECT_EQ(count_of(err_text().substr(before), "fget fail !!"), 1)
            << "the crafted probe was looked up:\n" << err_text().substr(before);
        EXPECT_TRUE(pending_datagrams(catcher).empty()) << "a reply reached the crafted sender";
    }
    close(catcher);
}

// A reply seen on the wire: the IP header's source and destination, the UDP destination port.
struct wire_reply {
    std::string src, dst;
    int dport;
};

// Replies from port 7877 carrying a name, among the frames a packet socket has received.
static std::vector<wire_reply> wire_replies(int capture, int ms)
{
    std::vector<wire_reply> got;
    struct pollfd p = {capture, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
        char frame[2048];
        ssize_t n = recv(capture, frame, sizeof frame, MSG_DONTWAIT);
        if (n < (ssize_t)(sizeof(struct iphdr) + sizeof(struct udphdr)))
            continue;
        struct iphdr ip;
        memcpy(&ip, frame, sizeof ip);
        struct udphdr udp;
        memcpy(&udp, frame + ip.ihl * 4, sizeof udp);
        std::string payload(frame + ip.ihl * 4 + sizeof udp, (size_t)n - ip.ihl * 4 - sizeof udp);
        if (ip.protocol != IPPROTO_UDP || ntohs(udp.source) != HARNESS_PORT ||
            !starts_with(payload, kReplyPrefix))
            continue;
        char src[INET_ADDRSTRLEN], dst[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ip.saddr, src, sizeof src);
        inet_ntop(AF_INET, &ip.daddr, dst, sizeof dst);
        got.push_back({src, dst, ntohs(udp.dest)});
    }
    return got;
}

// An interface's hardware address, as ip writes it ("02:ab:..."); sysfs would show the
// host's interfaces, not this namespace's.
static std::string mac_of(const char *dev)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev);
    int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    if (rc != 0)
        return "";
    char text[18];
    const unsigned char *b = (const unsigned char *)ifr.ifr_hwaddr.sa_data;
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

// Probes that come from the wire: a veth pair, the device's end pv0 with 192.168.1.20/24 only,
// the frames sent and the replies captured on the other end, pv1. Each row: a crafted probe,
// then a marker probe over loopback (the daemon serves in order, so its reply means the
// crafted one's is out), then the replies seen on pv1 must be exactly the one expected, or
// none.
TEST_F(Surroundings, ProbesFromTheWireAnsweredWhereTheyCanBe)
{
    if (system("ip -V >/dev/null 2>&1") != 0) {
        printf("no ip here: the probes from the wire are left out\n");
        return;
    }
    ASSERT_EQ(system("ip link add pv0 type veth peer name pv1 && ip link set pv0 up && "
                     "ip link set pv1 up && ip addr add 192.168.1.20/24 dev pv0"),
              0);
    const std::string pv1_mac = mac_of("pv1");
    ASSERT_EQ(system(("ip neigh add 192.168.1.30 lladdr " + pv1_mac + " dev pv0").c_str()), 0);
    // The reverse-path filter off, which drops an off-link sender's probe before the daemon
    // sees it; loopback destinations let in from the wire, as route_localnet=1 does.
    for (const char *conf : {"all", "pv0"}) {
        std::string path = std::string("/proc/sys/net/ipv4/conf/") + conf;
        std::ofstream(path + "/rp_filter") << "0\n";
        std::ofstream(path + "/route_localnet") << "1\n";
        ASSERT_EQ(read_file(path + "/route_localnet"), "1\n");
    }
    const int port = 40404;
    struct case_row {
        const char *src;
        const char *dst;
        bool default_route;
        const char *reply_src;  // the one reply expected, nullptr for none
        const char *reply_dst;
        const char *fault;
    } rows[] = {
        {"169.254.10.1", "255.255.255.255", false, "192.168.1.20", "255.255.255.255",
         "an off-link sender's limited broadcast is answered where no route leads"},
        {"169.254.10.1", "255.255.255.255", true, "192.168.1.20", "255.255.255.255",
         "an off-link sender's limited broadcast is answered through a gateway not there"},
        {"169.254.10.1", "192.168.1.255", false, nullptr, nullptr,
         "a directed broadcast from off the link is answered by broadcast"},
        {"169.254.10.1", "192.168.1.20", true, nullptr, nullptr,
         "a unicast probe from off the link is answered by broadcast"},
        {"192.168.1.30", "255.255.255.255", false, "192.168.1.20", "192.168.1.30",
         "an on-link sender's limited broadcast is answered by broadcast"},
        {"192.168.1.30", "127.0.0.1", false, nullptr, nullptr,
         "a probe to 127.0.0.1 from the wire is answered from 127.0.0.1 onto the wire"},
    };
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_ready());
    int capture = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    ASSERT_GE(capture, 0) << strerror(errno);
    struct sockaddr_ll at;
    memset(&at, 0, sizeof at);
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = (int)if_nametoindex("pv1");
    ASSERT_EQ(bind(capture, (struct sockaddr *)&at, sizeof at), 0) << strerror(errno);
    const std::string pv0_mac = mac_of("pv0");
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.fault);
        if (row.default_route) {
            ASSERT_EQ(system("ip route add default via 192.168.1.1 dev pv0"), 0);
        }
        (void)wire_replies(capture, 0);
        std::string packet = ip_udp(row.src, port, row.dst, HARNESS_PORT, kProbe);
        struct sockaddr_ll to = at;
        to.sll_halen = 6;
        bool broadcast = strcmp(row.dst, "255.255.255.255") == 0 ||
                         strcmp(row.dst, "192.168.1.255") == 0;
        const std::string mac = broadcast ? "ff:ff:ff:ff:ff:ff" : pv0_mac;
        unsigned b[6];
        ASSERT_EQ(sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]),
                  6);
        for (int i = 0; i < 6; i++)
            to.sll_addr[i] = (unsigned char)b[i];
        int out = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        ASSERT_EQ(sendto(out, packet.data(), packet.size(), 0, (struct sockaddr *)&to, sizeof to),
                  (ssize_t)packet.size())
            << strerror(errno);
        close(out);
        EXPECT_EQ(ask(), reply_of("unit-7")) << "the marker probe";
        std::vector<wire_reply> seen = wire_replies(capture, scaled_ms(300));
        std::string said;
        for (const wire_reply &r : seen)
            said += " " + r.src + ">" + r.dst + ":" + std::to_string(r.dport);
        if (row.reply_src == nullptr) {
            EXPECT_TRUE(seen.empty()) << "replies on the wire:" << said;
        } else {
            std::string want = std::string(" ") + row.reply_src + ">" + row.reply_dst + ":" +
                               std::to_string(port);
            EXPECT_EQ(said, want) << "replies on the wire";
        }
        if (row.default_route) {
            EXPECT_EQ(system("ip route del default"), 0);
        }
    }
    close(capture);
}

// Shares its port with a second daemon of the same user only: both stay alive and say
// nothing, both answer a broadcast, every unicast probe is answered (by one of them: the
// kernel hands each to one socket of the port), and another user's socket is refused.
TEST_F(Surroundings, PortSharedWithTheSameUserOnly)
{
    pid_t first = start();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_ready());
    pid_t second = launch_second();
    ASSERT_GT(second, 0);
    int status = 0;
    EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first daemon ended";
    EXPECT_EQ(waitpid(second, &status, WNOHANG), 0) << "the same user's second daemon ended";
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(ask(), reply_of("unit-7")) << "a unicast probe went unanswered";
    // The loopback's broadcast address reaches every socket on the port.
    int fd = client_socket();
    int on = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    send_to(fd, "127.255.255.255", kProbe);
    int got = 0;
    std::string reply, from;
    while (got < 2 && recv_datagram(fd, &reply, scaled_ms(5000), nullptr, &from))
        got++;
    EXPECT_EQ(got, 2) << "a broadcast probe is not answered by both daemons";
    close(fd);
    EXPECT_EQ(count_of(err_text(), "disc_server"), 0) << "a daemon said something:\n" << err_text();

    // Another user, taking the port as it could with SO_REUSEADDR.
    int other = other_user_binds();
    if (other == 77) {
        printf("no second user in this user namespace: the other user's row is left out\n");
        return;
    }
    EXPECT_EQ(other, 0) << "another user took the port";
}

// A receive that fails at once, every time: ten diagnostics a second, not a million, and
// next to no CPU. The pauses are what the kernel's nanosleep guarantees at least, so the
// lower bound on the time is no guess about the machine's speed.
TEST_F(Surroundings, FailingReceiveCostsNoCpu)
{
    const char *preload = getenv("PELLSORN_FAULT_PRELOAD");
    ASSERT_NE(preload, nullptr) << "PELLSORN_FAULT_PRELOAD names the fault library";
    launch_opts opts;
    opts.env = {std::string("LD_PRELOAD=") + preload, "PELLSORN_FAULT=recv-enomem"};
    pid_t pid = start(opts);
    ASSERT_GT(pid, 0);
    const std::string line_end = "] Cannot allocate memory\n";
    ASSERT_TRUE(wait_err([&](const std::string &e) { return count_of(e, line_end) >= 1; }));
    long t0 = now_ms();
    long cpu0 = cpu_ticks(pid);
    ASSERT_TRUE(wait_err([&](const std::string &e) { return count_of(e, line_end) >= 11; }));
    long spent = now_ms() - t0;
    long cpu = cpu_ticks(pid) - cpu0;
    EXPECT_GE(spent, 900) << "ten failed receives came without their pauses";
    // Clock ticks are hundredths of a second: a tenth of the time at most, and a few ticks of
    // slack for an emulator's own work.
    EXPECT_LE(cpu, spent / 100 + 5) << "the failing receive is a busy loop";
    EXPECT_EQ(describe(stop(pid)), "exited with 0");
    for (const std::string &l : split_lines(err_text())) {
        if (l.find(line_end) != std::string::npos) {
            EXPECT_TRUE(is_diag(l, "disc_server", "Cannot allocate memory\n")) << l;
        }
    }
}
