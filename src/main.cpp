// main.cpp - start-up and exit: banner, signal report, detach, hand the thread to the server,
// and the close banner should the server ever return.
#include "pellsorn.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>

// Descriptors above 2 that the launcher left open (a caller's pipe, a supervisor's socket)
// are not the daemon's: it uses none of them, and no lookup may inherit them, or a caller
// that waits for its pipe to close (out=$(... start 2>&1)) waits for as long as the daemon
// runs. Close-on-exec rather than closed: a preloaded library may own one.
static void startup_fds_cloexec(void)
{
    int dir = open(FD_LIST_PATH, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        char buf[4096] __attribute__((aligned(8)));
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
    // Deliberately unused: the daemon has no options and reads no environment.
    (void)argc;
    (void)argv;

    // Before the first line: a reader of standard error that has gone, or a file at the size
    // limit, must fail a write, not end the daemon unreported (systemd even counts SIGPIPE as
    // a clean exit). Every lookup gets both back at their defaults.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    err_out_open();
    startup_fds_cloexec();

    put_text(BANNER_START);
    // Before detaching, so the background process inherits the report.
    signal_report_install();

    struct server_info info;
    memset(&info, 0, sizeof info);
    info.port = DISC_PORT;

    // Keep the standard streams: standard error is where the daemon speaks. If detaching fails
    // the daemon serves in the foreground, which is still useful.
    int detached = daemon(0, 1);
    (void)detached;

    server_running = 1;
    int result = disc_server(&info);

    put_text(BANNER_CLOSE);
    return result;
}
