// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// main.cpp - start-up and exit: banner, signal report, detach, hand the thread to the server,
// and the close banner should the server ever return.
#include "pellsorn.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>

// Standard input, output or error left closed by the launcher would be taken by the first
// descriptor the daemon opens: its socket or a pipe would then be standard error, and
// diagnostics would go into it. Opened on the null device before anything else is opened.
static void startup_std_fds(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower ones are open by now, so this is fd itself.
        int null_fd = open(NULL_DEVICE, O_RDWR | O_NOCTTY);
        if (null_fd >= 0 && null_fd != fd) {
            (void)dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// A signal the launcher ignored stays ignored across exec, and so for the daemon and every
// lookup: an ignored SIGCHLD has the kernel reap the lookup's shell itself, and the wait for it
// lasts the whole deadline. Handlers cannot survive exec, so only ignored ones go back to
// their default; the daemon sets its own afterwards.
static void startup_signals_default(void)
{
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction old;
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, NULL, &old) != 0)
            continue;
        if (old.sa_handler == SIG_IGN)
            (void)signal(sig, SIG_DFL);
    }
}

// A decimal number that is the whole of text, else -1.
static long startup_number(const char *text)
{
    if (text == NULL || *text < '0' || *text > '9')
        return -1;
    char *end = NULL;
    errno = 0;
    long n = strtol(text, &end, 10);
    return errno == 0 && *end == '\0' ? n : -1;
}

// systemd's socket activation: PID 1 holds the port from boot and across restarts, so that no
// other local user can bind it in a gap. The descriptors are this process's only while
// LISTEN_PID names it, which it does until daemon() forks, so this runs before detaching.
// A first descriptor the server cannot use is ignored, and every handed one but the socket
// taken is closed: the server then binds its own, as it does without them.
static void startup_handed_socket(struct server_info *info)
{
    long pid = startup_number(getenv(LISTEN_PID_VAR));
    long fds = startup_number(getenv(LISTEN_FDS_VAR));
    if (pid == (long)getpid() && fds >= 1) {
        int next = LISTEN_FD_FIRST;
        if (disc_socket_usable(LISTEN_FD_FIRST, info->port)) {
            info->handed = 1;
            info->fd = LISTEN_FD_FIRST;
            next++;
        }
        if (fds > LISTEN_FDS_MAX)
            fds = LISTEN_FDS_MAX;
        for (int fd = next; fd < LISTEN_FD_FIRST + (int)fds; fd++)
            close(fd);
    }
    // Nothing the daemon starts is meant to take them.
    (void)unsetenv(LISTEN_PID_VAR);
    (void)unsetenv(LISTEN_FDS_VAR);
    (void)unsetenv(LISTEN_FDNAMES_VAR);
}

// Descriptors above 2 that the launcher left open (a caller's pipe, a supervisor's socket)
// are not the daemon's: it uses none of them, and no lookup may inherit them, or a caller
// that waits for its pipe to close (out=$(... start 2>&1)) waits for as long as the daemon
// runs. Close-on-exec rather than closed: a preloaded library may own one.
static void startup_fds_cloexec(void)
{
    int dir = open(FD_LIST_PATH, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        char buf[FD_LIST_CHUNK] __attribute__((aligned(8)));
        ssize_t got;
        // The system call itself: glibc's wrapper is only 2.30's, newer than the device's.
        while ((got = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const struct dirent64 *e = (const struct dirent64 *)(buf + at);
                int fd = atoi(e->d_name);
                if (fd > STDERR_FILENO && fd != dir)
                    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
                at += e->d_reclen;
            }
        }
        close(dir);
        if (got == 0)
            return;
    }
    // Without /proc: every number up to the limit, which is rarely more than a few thousand.
    struct rlimit lim;
    int top = FD_SCAN_MAX;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < FD_SCAN_MAX)
        top = (int)lim.rlim_cur;
    for (int fd = STDERR_FILENO + 1; fd < top; fd++)
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int main(int argc, char **argv)
{
    // Deliberately unused: the daemon has no options, and of the environment it reads only
    // what a socket-activating launcher hands over.
    (void)argc;
    (void)argv;

    // Before anything is opened, and before anything is set that would be reset.
    startup_std_fds();
    startup_signals_default();
    // Before the first line: a reader of standard error that has gone, or a file at the size
    // limit, must fail a write, not end the daemon unreported (systemd even counts SIGPIPE as
    // a clean exit). Every lookup gets both back at their defaults.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    struct server_info info;
    memset(&info, 0, sizeof info);
    info.port = DISC_PORT;
    // Before anything else is opened, which could take a handed descriptor's number.
    startup_handed_socket(&info);
    err_out_open();
    startup_fds_cloexec();

    put_text(BANNER_START);
    // Before detaching, so the background process inherits the report.
    signal_report_install();

    // Keep the standard streams: standard error is where the daemon speaks. If detaching fails
    // the daemon serves in the foreground, which is still useful.
    int detached = daemon(0, 1);
    (void)detached;

    server_running = 1;
    int result = disc_server(&info);

    put_text(BANNER_CLOSE);
    return result;
}
