// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// err_out.cpp - standard error as the daemon writes it: every banner, diagnostic and report
// line goes out here, and none of them may block the daemon or kill it.
//
// Standard error is whatever the launcher gave: a terminal, a file, a pipe to a logger, a
// supervisor's stream socket. Its description is shared with the launcher, so its status
// flags stay as they are: making it non-blocking would make it non-blocking for the shell
// too. Instead, by kind:
// - a pipe, a FIFO or a terminal is opened once more, through /proc/self/fd/2, as a
//   description of the daemon's own, non-blocking (O_NOCTTY: a terminal must not become the
//   daemon's controlling one). A line of at most PIPE_BUF bytes then goes into a pipe whole or
//   not at all, and the lookup's utilities get the same description, so a reader that stalls
//   (a terminal whose other end is never read, or whose output is stopped by ^S) stalls none
//   of them either. A terminal may take part of a line: poll says it can take more as soon
//   as it has room for one byte.
// - a socket cannot be opened anew that way (/proc refuses it), but send(2) takes
//   MSG_DONTWAIT for one call, which changes nothing for anyone else, and MSG_NOSIGNAL. The
//   lookup's utilities cannot be given that, so they write into a pipe of each lookup's own,
//   which the daemon relays (err_out_relay).
// - anything else (a file, /dev/null) is written when poll(2) says it can take a line, which
//   a file always can.
// A line that cannot go out within ERR_WAIT_MS is dropped. SIGPIPE and SIGXFSZ are ignored
// by start-up, so a reader that has gone or a file at its size limit fail the write instead.
// Everything used here is async-signal-safe: the signal report writes through put_bytes.
#include "pellsorn.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

static int err_fd = STDERR_FILENO;
static int err_kind = ERR_PLAIN;
// Set when a line was dropped, cleared when one went out: a reader that has stalled is not
// waited for once per line.
static volatile sig_atomic_t err_stalled;

void err_out_open(void)
{
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        err_kind = ERR_SOCKET;
    } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(STDERR_FILENO))) {
        // O_CLOEXEC keeps it from every lookup but as its standard error. Where /proc is
        // missing, or a FIFO has no reader (ENXIO), the shared description is written after
        // poll, as anything else.
        int fd = open(ERR_REOPEN_PATH, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            err_fd = fd;
            err_kind = ERR_NONBLOCKING;
        }
    }
}

int err_out_fd(void)
{
    return err_fd;
}

int err_out_relayed(void)
{
    return err_kind == ERR_SOCKET;
}

void err_out_relay(int from)
{
    char chunk[PIPE_BUF];
    ssize_t n;
    while ((n = read(from, chunk, sizeof chunk)) > 0)
        put_bytes(chunk, (size_t)n);
}

static long err_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// 0 when standard error can take bytes now or by the deadline, -1 when it cannot.
static int err_wait(long deadline)
{
    long left = deadline - err_now_ms();
    struct pollfd p = {err_fd, POLLOUT, 0};
    int n = poll(&p, 1, left > 0 ? (int)left : 0);
    // A reader that has gone shows as POLLERR: let the write fail and say so.
    return n > 0 ? 0 : -1;
}

static ssize_t err_write(const char *text, size_t len)
{
    if (err_kind == ERR_SOCKET)
        return send(err_fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(err_fd, text, len);
}

// One deadline for the whole line: a terminal that polls writable but takes a byte at a time,
// or nothing, must not hold the daemon longer than a pipe that takes nothing.
void put_bytes(const char *text, size_t len)
{
    long deadline = err_now_ms() + (err_stalled ? 0 : ERR_WAIT_MS);
    if (err_kind == ERR_PLAIN && err_wait(deadline) != 0) {
        err_stalled = 1;
        return;
    }
    while (len > 0) {
        ssize_t n = err_write(text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && err_now_ms() < deadline && err_wait(deadline) == 0)
            continue;
        if (n <= 0) {
            // Nowhere else to say that standard error is gone or stalled.
            err_stalled = n < 0 && errno == EAGAIN;
            return;
        }
        err_stalled = 0;
        text += n;
        len -= (size_t)n;
    }
}
