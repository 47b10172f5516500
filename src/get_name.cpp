// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// get_name.cpp - the device's name: the first word of the first line that the fixed
// shell pipeline prints from the Wi-Fi configuration.
//
// The pipeline runs as popen would run it ("sh -c COMMAND", its output a pipe, its standard
// error the daemon's), but with a fixed environment of its own instead of the daemon's: a
// PATH that puts other programs first, or a UTF-8 locale that makes grep call a Latin-1 name
// binary, must not change what the daemon serves.
//
// It also runs with nothing else of the daemon's: no signal blocked, SIGPIPE and SIGXFSZ at
// their defaults (the daemon ignores them), so its utilities behave as from a shell; and as a
// process group of its own, so that a lookup that never ends (its file a FIFO nobody writes,
// a link to /dev/zero, a stuck file system) is killed whole after NAME_DEADLINE_MS, and the
// signal report can kill one that is running.
#include "pellsorn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

volatile sig_atomic_t lookup_group = 0;

// Writable arrays only because posix_spawn's prototype asks for char *const []; never written.
static char shell_name[] = NAME_SHELL_ARG0;
static char shell_flag[] = NAME_SHELL_FLAG;
static char shell_command[] = NAME_COMMAND;
static char env_path[] = NAME_ENV_PATH;
static char env_locale[] = NAME_ENV_LOCALE;
static char *const shell_argv[] = {shell_name, shell_flag, shell_command, NULL};
static char *const shell_env[] = {env_path, env_locale, NULL};

int first_word(const char *line, char *buf, int cap)
{
    const char *word = line + strspn(line, WORD_DELIMITERS);
    size_t len = strcspn(word, WORD_DELIMITERS);
    if (len == 0)
        return NAME_ERR_NO_WORD;
    // Cut to the caller's capacity, as a "%s" format would; no capacity, nothing written.
    if (cap <= 0)
        return NAME_OK;
    if (len > (size_t)cap - 1)
        len = (size_t)cap - 1;
    memcpy(buf, word, len);
    buf[len] = '\0';
    return NAME_OK;
}

static long name_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static int name_spawn(pid_t *pid, int out, int err)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0)
        return rc;
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        (void)posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    rc = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    // The daemon's own view of standard error, which never blocks when that is a pipe.
    if (rc == 0 && err != STDERR_FILENO)
        rc = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                 POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0)
        rc = posix_spawn(pid, NAME_SHELL, &actions, &attr, shell_argv, shell_env);
    (void)posix_spawnattr_destroy(&attr);
    (void)posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Starts the pipeline with its standard output on a pipe; returns the pipe's read end, or -1
// with errno set. Both ends are close-on-exec, so the shell gets only its standard output.
// When standard error is a socket, *relay is the read end of the lookup's own, else -1.
static int name_start(pid_t *pid, int *relay)
{
    int ends[2];
    int errs[2] = {-1, -1};
    *relay = -1;
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    if (err_out_relayed() && pipe2(errs, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    // The report must find the group once the shell exists, so no stop comes in between.
    // (Not SIGSEGV: a fault while it is blocked would end the process with a core file.)
    // SIGCHLD stays blocked, for name_finish to wait on.
    sigset_t held, saved;
    stop_signals(&held);
    sigaddset(&held, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &held, &saved);
    int rc = name_spawn(pid, ends[1], errs[1] >= 0 ? errs[1] : err_out_fd());
    if (rc == 0)
        lookup_group = *pid;
    sigaddset(&saved, SIGCHLD);
    (void)sigprocmask(SIG_SETMASK, &saved, NULL);
    close(ends[1]);
    if (errs[1] >= 0)
        close(errs[1]);
    if (rc != 0) {
        close(ends[0]);
        if (errs[0] >= 0)
            close(errs[0]);
        errno = rc;
        return -1;
    }
    *relay = errs[0];
    return ends[0];
}

// The first line of output, as fgets reads it: at most cap - 1 bytes, up to and with the
// first line feed. Returns its length, 0 when nothing could be read by the deadline. The rest
// is discarded.
static size_t name_read_line(int fd, char *line, size_t cap, long deadline)
{
    size_t len = 0;
    while (len + 1 < cap) {
        long left = deadline - name_now_ms();
        struct pollfd p = {fd, POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, (int)left) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = read(fd, line + len, cap - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const char *feed = (const char *)memchr(line + len, '\n', (size_t)n);
        len += (size_t)n;
        if (feed != NULL) {
            len = (size_t)(feed - line) + 1;
            break;
        }
    }
    line[len] = '\0';
    return len;
}

// As pclose: the read end closed first, so a pipeline still writing ends, then the shell
// waited for; its status does not matter. A pipeline still running at the deadline is killed
// whole. SIGCHLD is blocked, so sigtimedwait sleeps until a child ends, without polling.
static void name_finish(int fd, pid_t pid, long deadline)
{
    close(fd);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    for (;;) {
        pid_t got = waitpid(pid, NULL, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR))
            break;
        long left = deadline - name_now_ms();
        if (left <= 0) {
            (void)kill(-pid, SIGKILL);
            while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        struct timespec wait = {left / 1000, (left % 1000) * 1000000L};
        (void)sigtimedwait(&chld, NULL, &wait);
    }
    lookup_group = 0;
}

int get_name(char *buf, int cap)
{
    pid_t pid;
    int relay;
    long deadline = name_now_ms() + NAME_DEADLINE_MS;
    int fd = name_start(&pid, &relay);
    if (fd < 0) {
        DIAG_ERRNO("get_name");
        return NAME_ERR_START;
    }

    char line[NAME_LINE_SIZE];
    int result = NAME_OK;
    size_t len = name_read_line(fd, line, sizeof line, deadline);
    // The utilities' complaints before the daemon's own line, as they come when they share it.
    if (relay >= 0)
        err_out_relay(relay);
    if (len == 0) {
        DIAG_TEXT("get_name", NAME_DIAG_NO_LINE);
        result = NAME_ERR_NO_LINE;
    } else if (first_word(line, buf, cap) != NAME_OK) {
        DIAG_TEXT("get_name", NAME_DIAG_NO_WORD);
        result = NAME_ERR_NO_WORD;
    }
    name_finish(fd, pid, deadline);
    if (relay >= 0) {
        err_out_relay(relay);
        close(relay);
    }
    return result;
}
