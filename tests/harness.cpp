// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// harness.cpp - launching, watching and reaping the daemon for the integration tests.
#include "harness.h"

#include "sandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

int scaled_ms(int ms)
{
    const char *scale = getenv("PELLSORN_TIME_SCALE");
    int k = scale ? atoi(scale) : 1;
    return ms * (k > 0 ? k : 1);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<int> open_fds(pid_t pid)
{
    std::vector<int> fds;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return fds;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (e->d_name[0] != '.')
            fds.push_back(atoi(e->d_name));
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::string fd_target(pid_t pid, int fd)
{
    char target[256];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return std::string(target, n > 0 ? (size_t)n : 0);
}

std::string fd_listing(pid_t pid)
{
    std::string all;
    for (int fd : open_fds(pid))
        all += " " + std::to_string(fd) + ":" + fd_target(pid, fd);
    return all;
}

std::vector<std::string> socket_targets(pid_t pid)
{
    std::vector<std::string> found;
    for (int fd : open_fds(pid)) {
        std::string t = fd_target(pid, fd);
        if (starts_with(t, "socket:"))
            found.push_back(t);
    }
    return found;
}

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) +
               (WCOREDUMP(status) ? ", core dumped" : "");
    return "status " + std::to_string(status);
}

static void write_whole(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0) << strerror(errno);
}

std::vector<proc_entry> list_processes()
{
    std::vector<proc_entry> all;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return all;
    struct dirent *e;
    while ((e = readdir(proc)) != nullptr) {
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        // The command name may hold spaces and parentheses: the fields follow its last ')'.
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0, pgrp = 0, session = 0;
        if (sscanf(stat.c_str() + paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4)
            all.push_back({pid, (pid_t)ppid, (pid_t)session, state});
    }
    closedir(proc);
    return all;
}

// The harness's children and the orphans it adopted; with leaders_only, just
// those that lead a session of their own, as a detached daemon does (the shells of its
// interrupted lookups, adopted too, stay in its session).
static std::vector<pid_t> own_children(bool leaders_only = false)
{
    std::vector<pid_t> kids;
    pid_t self = getpid();
    for (const proc_entry &p : list_processes()) {
        if (p.ppid == self && (!leaders_only || p.session == p.pid))
            kids.push_back(p.pid);
    }
    return kids;
}

void DaemonTest::SetUp()
{
    ASSERT_EQ(sandbox_new_net(), 0) << "network namespace: " << strerror(errno);
    char tmpl[] = "/tmp/pellsorn-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/pref").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/root").c_str(), 0755), 0);
}

void DaemonTest::TearDown()
{
    // Daemons still running are stopped the way a supervisor stops them, so that each ends
    // through its own exit path, where a memory checker running it takes its final count.
    std::vector<pid_t> daemons = own_children(true);
    for (pid_t pid : daemons)
        kill(pid, SIGTERM);
    for (pid_t pid : daemons) {
        int status = 0;
        (void)wait_exit(pid, &status);
    }
    // Whatever is left, daemons and the shells of interrupted lookups, goes now.
    long deadline = now_ms() + scaled_ms(10000);
    for (;;) {
        std::vector<pid_t> kids = own_children();
        for (pid_t pid : kids)
            kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (kids.empty() || now_ms() > deadline)
            break;
        pause_ms(5);
    }
    if (!dir_.empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        int rc = system(cmd.c_str());
        (void)rc;
    }
}

void DaemonTest::write_conf(const std::string &text)
{
    write_whole(conf_path(), text);
}

void DaemonTest::remove_conf()
{
    unlink(conf_path().c_str());
}

static std::vector<std::string> split_words(const char *text)
{
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

daemon_command daemon_command_for(const launch_opts &opts, const env_lookup &env, pid_t self,
                                  bool inject_socket_errors)
{
    daemon_command cmd;
    cmd.argv = split_words(env("PELLSORN_DAEMON_PREFIX"));
    if (inject_socket_errors) {
        static const char *const inject[] = {"strace", "-f", "-qq", "-o", "/dev/null",
                                             "-e", "trace=socket", "-e",
                                             "inject=socket:error=EMFILE"};
        cmd.argv.insert(cmd.argv.begin(), std::begin(inject), std::end(inject));
    }
    if (!opts.trace_writes.empty()) {
        // -D: the tracer runs apart, so the launching process still returns as it detaches.
        const char *const strace[] = {"strace", "-D", "-f", "-qq", "-s", "65536",
                                      "-e", "trace=write", "-o", opts.trace_writes.c_str()};
        cmd.argv.insert(cmd.argv.begin(), std::begin(strace), std::end(strace));
    }
    const char *daemon = env("PELLSORN_DAEMON");
    cmd.argv.push_back(daemon ? daemon : "pellsorn");
    cmd.argv.insert(cmd.argv.end(), opts.args.begin(), opts.args.end());

    cmd.whole_env = !opts.env.empty();
    if (cmd.whole_env) {
        cmd.env = opts.env;
        // A test that sets the whole environment still passes on the sanitizers' settings, so
        // that a sanitized daemon reports where every other run reports.
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            const char *value = env(name);
            if (value != nullptr)
                cmd.env.push_back(std::string(name) + "=" + value);
        }
    }
    if (opts.handed_fd >= 0) {
        cmd.env.push_back("LISTEN_PID=" + std::to_string(opts.listen_pid_other ? 1 : self));
        cmd.env.push_back("LISTEN_FDS=" + std::to_string(opts.listen_fds));
    }
    return cmd;
}

// In the launching child: streams to files, the sandbox, limits, signals and descriptors as
// opts has them, then the daemon itself, as daemon_command_for has it.
[[noreturn]] static void exec_daemon(const std::string &dir, const launch_opts &opts)
{
    int in = open("/dev/null", O_RDONLY);
    int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(120);
    if (opts.stderr_fd >= 0 && dup2(opts.stderr_fd, 2) < 0)
        _exit(120);
    // What a careless launcher leaves open and blocked.
    for (int fd : opts.stray_fds) {
        if (fcntl(fd, F_SETFD, 0) != 0)
            _exit(120);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : opts.blocked)
        sigaddset(&blocked, sig);
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0)
        _exit(120);
    // The daemon gets its three streams and nothing else of the harness's.
    for (int fd : {in, out, err}) {
        if (fd > 2)
            close(fd);
    }
    if (sandbox_enter_root((dir + "/root").c_str(), (dir + "/pref").c_str()) != 0)
        _exit(121);
    struct rlimit fsize = {(rlim_t)opts.fsize_limit, (rlim_t)opts.fsize_limit};
    if (opts.fsize_limit >= 0 && setrlimit(RLIMIT_FSIZE, &fsize) != 0)
        _exit(122);
    // As far as the hard limit allows: raising that takes a privilege the tests may not have.
    struct rlimit core;
    if (opts.core_limit && getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = core.rlim_max;
        if (setrlimit(RLIMIT_CORE, &core) != 0)
            _exit(122);
    }
    // User-mode qemu refuses seccomp to the programs it runs, this launcher among them. The
    // host's strace has the kernel fail the same call for the daemon instead.
    bool inject = opts.deny_sockets && sandbox_deny_sockets() != 0;

    daemon_command cmd = daemon_command_for(opts, getenv, getpid(), inject);
    if (opts.handed_fd >= 0) {
        // dup2 onto itself would keep close-on-exec.
        if (opts.handed_fd == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(opts.handed_fd, 3) < 0)
            _exit(120);
    }
    if (!cmd.whole_env) {
        for (const std::string &e : cmd.env) {
            size_t eq = e.find('=');
            if (setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1) != 0)
                _exit(120);
        }
    }
    for (int sig : opts.ignored) {
        if (signal(sig, SIG_IGN) == SIG_ERR)
            _exit(120);
    }
    std::vector<char *> av;
    for (std::string &a : cmd.argv)
        av.push_back(&a[0]);
    av.push_back(nullptr);
    std::vector<char *> ev;
    for (std::string &e : cmd.env)
        ev.push_back(&e[0]);
    ev.push_back(nullptr);
    // Last of all, so that nothing of the launcher's takes their numbers.
    for (int fd : opts.closed)
        close(fd);
    if (cmd.whole_env)
        execvpe(av[0], av.data(), ev.data());
    else
        execvp(av[0], av.data());
    _exit(123);
}

pid_t DaemonTest::launch(const launch_opts &opts)
{
    pid_t launcher = fork();
    if (launcher == 0)
        exec_daemon(dir_, opts);
    int status = 0;
    EXPECT_TRUE(wait_exit(launcher, &status)) << "the launching process did not return";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "launching process status " << status;
    known_.push_back(launcher);
    // The detached process is now an orphan, and the harness has adopted it. It may not have
    // its session yet, though: daemon() lets the launching process return before the child
    // calls setsid, which on a busy or emulated machine comes noticeably later.
    long deadline = now_ms() + scaled_ms(10000);
    do {
        for (pid_t pid : own_children(true)) {
            if (std::find(known_.begin(), known_.end(), pid) == known_.end()) {
                known_.push_back(pid);
                return pid;
            }
        }
        pause_ms(2);
    } while (now_ms() < deadline);
    ADD_FAILURE() << "no detached daemon found";
    return -1;
}

bool DaemonTest::wait_ready(int ms)
{
    int fd = client_socket();
    long deadline = now_ms() + scaled_ms(ms);
    bool ready = false;
    while (!ready && now_ms() < deadline) {
        send_datagram(fd, kProbe);
        std::string reply;
        ready = recv_datagram(fd, &reply, scaled_ms(50));
    }
    close(fd);
    // Probes sent while the daemon was starting may still be queued, each a lookup to come.
    // It serves in order: once one more probe is answered, none of them is left.
    return ready && ask() != "<none>";
}

bool DaemonTest::wait_exit(pid_t pid, int *status, int ms)
{
    long deadline = now_ms() + scaled_ms(ms);
    do {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid)
            return true;
        if (got < 0)
            return false;
        pause_ms(2);
    } while (now_ms() < deadline);
    return false;
}

bool DaemonTest::wait_err(const std::function<bool(const std::string &)> &done, int ms)
{
    long deadline = now_ms() + scaled_ms(ms);
    do {
        if (done(err_text()))
            return true;
        pause_ms(2);
    } while (now_ms() < deadline);
    return done(err_text());
}

std::string DaemonTest::err_text() const
{
    return read_file(dir_ + "/stderr");
}

std::string DaemonTest::out_text() const
{
    return read_file(dir_ + "/stdout");
}

int client_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (struct sockaddr *)&a, sizeof a), 0) << strerror(errno);
    return fd;
}

void send_datagram(int fd, const std::string &bytes)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(HARNESS_PORT);
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, (struct sockaddr *)&to, sizeof to);
    EXPECT_EQ(n, (ssize_t)bytes.size()) << strerror(errno);
}

bool recv_datagram(int fd, std::string *out, int ms, int *from_port, std::string *from_addr)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    char buf[4096];
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &len);
    if (n < 0)
        return false;
    out->assign(buf, (size_t)n);
    if (from_port)
        *from_port = ntohs(from.sin_port);
    if (from_addr) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        *from_addr = text;
    }
    return true;
}

std::vector<std::string> pending_datagrams(int fd)
{
    std::vector<std::string> got;
    std::string d;
    while (recv_datagram(fd, &d, 0))
        got.push_back(d);
    return got;
}

std::string ask(const std::string &probe)
{
    int fd = client_socket();
    send_datagram(fd, probe);
    std::string reply;
    bool got = recv_datagram(fd, &reply, scaled_ms(5000));
    close(fd);
    return got ? reply : "<none>";
}

int replies_to(const std::string &datagram)
{
    int fd = client_socket();
    int marker = client_socket();
    send_datagram(fd, datagram);
    send_datagram(marker, kProbe);
    std::string reply;
    bool marked = recv_datagram(marker, &reply, scaled_ms(5000));
    int count = (int)pending_datagrams(fd).size();
    close(fd);
    close(marker);
    return marked ? count : -1;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

bool daemon_runs_under(const char *word)
{
    const char *prefix = getenv("PELLSORN_DAEMON_PREFIX");
    return prefix != nullptr && strstr(prefix, word) != nullptr;
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool is_diag(const std::string &line, const std::string &who, const std::string &msg)
{
    std::string head = who + "[#";
    if (!starts_with(line, head))
        return false;
    size_t digits = head.size();
    size_t end = digits;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        end++;
    return end > digits && line.compare(end, std::string::npos, "] " + msg) == 0;
}

// Every test needs root inside its namespaces and must be able to adopt the detached daemon.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    char why[256] = "";
    if (sandbox_become_root(why, sizeof why) != 0 || sandbox_new_net() != 0) {
        fprintf(stderr, "SKIP: cannot run the daemon in private namespaces: %s\n",
                why[0] ? why : strerror(errno));
        return SANDBOX_SKIP_CODE;
    }
    if (sandbox_adopt_orphans() != 0) {
        fprintf(stderr, "SKIP: cannot adopt the detached daemon: %s\n", strerror(errno));
        return SANDBOX_SKIP_CODE;
    }
    return RUN_ALL_TESTS();
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

pid_t DaemonTest::launch_second(const launch_opts &opts)
{
    size_t before = count_of(err_text(), kStartBanner);
    pid_t second = launch(opts);
    if (second <= 0)
        return -1;
    bool banner = wait_err([before](const std::string &e) {
        return (size_t)count_of(e, kStartBanner) == before + 1;
    });
    EXPECT_TRUE(banner) << "the second daemon wrote no start banner";
    EXPECT_TRUE(wait_ready()) << "the port does not answer with two daemons on it";
    return banner ? second : -1;
}
