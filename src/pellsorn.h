// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// pellsorn.h - the map of the daemon: its one record, its one flag, every
// built-in constant, the result codes, and the routines grouped by the file that defines them.
#ifndef PELLSORN_H
#define PELLSORN_H

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pktinfo.h"
#include "protocol.h"

// Everything the daemon knows is built in: no options, no environment, no settings file. What
// a peer must know too (the port, the probe texts, the reply, their sizes) is in protocol.h.
#define REPLY_FORMAT REPLY_PREFIX "%s"
#define REPLY_SIZE 140                  // bytes, reply buffer: room for REPLY_MAX and a zero
#define NAME_COMMAND "cat /pref/wifi.conf | grep -Ev \"^#\" | grep STA_DEVICE_NAME | cut -c 17-"
#define NAME_LINE_SIZE 128              // bytes of the pipeline's first line kept
#define NAME_SHELL "/bin/sh"
#define NAME_SHELL_ARG0 "sh"            // the shell's argv[0] and its flag, as popen runs it
#define NAME_SHELL_FLAG "-c"
// The whole environment of every lookup: the system's utility folders and the C locale, so
// that nothing the daemon was started with (PATH, LANG, LC_*, IFS, ENV, ...) changes the name.
#define NAME_ENV_PATH "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
#define NAME_ENV_LOCALE "LC_ALL=C"
#define WORD_DELIMITERS "\t \n"
#define TRACE_SLOTS 30                  // return addresses captured by the signal report
#define TRACE_LINE_SIZE 1024            // bytes, one trace line as written, prefix included
// What backtrace_symbols_fd writes for one entry fits here, or the line names no symbol; the
// rest of TRACE_LINE_SIZE is room for the prefix, "()", " [0x...]" and the line feed.
#define TRACE_SYMBOLS_SIZE (TRACE_LINE_SIZE - 64)
// Bytes of the signal report's own stack: room for six reports started one on top of another
// (one per signal) and a fault caught in the capture, with wide vector state in every signal
// frame and the sanitizers' larger frames; static, so it costs no memory until a signal
// touches it. What a report really uses is in bench/README.md ("The signal stack").
#define REPORT_STACK_SIZE (128 * 1024)
#define REPORT_PAUSE_NS 20000000L       // 20 ms, each of the two pauses at the end of a report
#define DIAG_LINE_SIZE 256              // bytes, one formatted diagnostic line
// How long one line waits for standard error to take it before it is dropped: a reader that
// stalls must cost neither replies nor the report's end. Once a line has been dropped, later
// ones do not wait at all until one goes out again, so a report of 31 lines still ends in
// well under a second and probes are answered at their usual rate.
#define ERR_WAIT_MS 20                  // ms
// A lookup that has not given its first line by then is killed: a normal one takes
// milliseconds, 20 ms on the emulated device, so this is generous for any slow flash.
#define NAME_DEADLINE_MS 5000           // ms, from the start of the lookup
// After a failed receive other than an interrupted one: a failure that persists (memory
// short, a socket gone bad) then costs ten calls and ten diagnostic lines a second, not a core.
#define RECV_FAIL_PAUSE_NS 100000000L   // 100 ms
// The loopback interface's index in every network namespace: the kernel registers it first.
#define LOOPBACK_IFINDEX 1
// Where start-up finds the descriptors it was given, and opens standard error anew.
#define FD_LIST_PATH "/proc/self/fd"
#define ERR_REOPEN_PATH "/proc/self/fd/2"
#define FD_LIST_CHUNK 4096              // bytes of FD_LIST_PATH's entries read at a time
#define FD_SCAN_MAX 65536               // descriptors tried one by one where /proc is missing
// Standard input, output or error that the launcher left closed are opened on this, so that
// no socket or pipe of the daemon's becomes one of them.
#define NULL_DEVICE "/dev/null"
// systemd's socket-activation protocol: the first socket handed over is this descriptor.
#define LISTEN_FD_FIRST 3
#define LISTEN_PID_VAR "LISTEN_PID"     // the process the descriptors are meant for
#define LISTEN_FDS_VAR "LISTEN_FDS"     // how many there are
#define LISTEN_FDNAMES_VAR "LISTEN_FDNAMES"
#define LISTEN_FDS_MAX 64               // handed descriptors closed, at most, when none is taken
// Interface addresses read for an off-link limited broadcast; more are not looked at.
#define IFCONF_SLOTS 64                 // a full list counts as unread: the reply stays unicast

// The texts on standard error that integrators read (INTERFACES.md): they must not change.
#define BANNER_START "@ Run halvane pellsorn\n"
#define BANNER_CLOSE "@ close halvane pellsorn\n"
#define NAME_DIAG_NO_LINE "fget fail !!\n"                // the pipeline printed nothing
#define NAME_DIAG_NO_WORD "can't find \"\\t \\n\" !!\n"  // its first line is delimiters only
// The signal report: its first line (the reporting routine, its source line, the signal,
// si_code, si_addr, the interrupted program counter), the header of the trace, each trace
// line's prefix.
#define REPORT_WHO "disc_server_destroy"
#define REPORT_LINE_FORMAT \
    "%s[#%u] Got signal %d, si_code= x%x, faulty address is %p, from 0x%llx\n"
#define REPORT_HEADER "\n\n!!!! [backtrace] Execution path:\n"
#define TRACE_PREFIX "[backtrace] "

// The signals that stop the daemon with a report, in one table: the handler is installed for
// each, and each but SIGSEGV (stop_signals) is held back while a lookup is spawned
// (get_name.cpp), so that a report always finds the group of a lookup that has started, and
// while a report is inside the loader or the unwinder (signal_report.cpp), whose locks a
// report started on top of it would wait on for ever, and by SIGSEGV's action until a crash's
// report has written its trace.
static const int report_signals[] = {SIGSEGV, SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGUSR1};
#define REPORT_SIGNAL_COUNT (sizeof report_signals / sizeof report_signals[0])
// A crash must not look like a clean stop to a supervisor: 128 + signal, as a shell reports it.
#define CRASH_STATUS (128 + SIGSEGV)

// How err_out.cpp writes standard error, by what the launcher gave.
enum {
    ERR_PLAIN,        // a file or anything else: written when poll says it can take a line
    ERR_NONBLOCKING,  // a pipe, a FIFO or a terminal, opened anew as a description of its own
    ERR_SOCKET,       // a socket: send(2) with MSG_DONTWAIT, each lookup's output relayed
};

// Process statuses are these results as the system reports them (0, 255, 254).
enum {
    DISC_OK = 0,
    DISC_ERR_SOCKET = -1,
    DISC_ERR_BIND = -2,
};
enum {
    NAME_OK = 0,
    NAME_ERR_START = -1,    // the pipeline could not be started
    NAME_ERR_NO_LINE = -2,  // the pipeline printed nothing
    NAME_ERR_NO_WORD = -3,  // its first line holds only delimiters
};

// Filled by start-up, read by the server.
struct server_info {
    uint32_t port;  // UDP port, host byte order; only the low 16 bits are used
    int handed;     // 1 when fd is the socket the launcher handed over, bound already
    int fd;         // that socket, when handed is 1
};

extern "C" {

// disc_server.cpp: set by start-up, cleared by the signal report, read before every receive.
extern volatile sig_atomic_t server_running;

// disc_server.cpp
int disc_server(const struct server_info *info);
int probe_wanted(const char *rx);  // rx zero-terminated; 1 for an exact probe token, else 0
// rx: the receive area, RX_SIZE + 1 bytes, its first n (at most RX_SIZE) just received; ends
// them with a zero byte and judges them as probe_wanted does.
int datagram_wanted(char *rx, size_t n);
// 1 when a reply to from may be sent: not port 0, not 0.0.0.0, not a broadcast or multicast
// address, and loopback only when it arrived on the loopback interface (when that is known).
int sender_possible(const struct sockaddr_in *from, int has_ifindex, int ifindex);
// 1 when a datagram sent to to (the header's destination) and received on ifindex may be
// answered: a loopback destination only when it arrived on the loopback interface.
int destination_possible(struct in_addr to, int ifindex);
// 1 when the socket fd is one the daemon may serve on: IPv4, UDP, bound to port (host order).
int disc_socket_usable(int fd, uint32_t port);

// get_name.cpp
int get_name(char *buf, int cap);
int first_word(const char *line, char *buf, int cap);  // NAME_OK or NAME_ERR_NO_WORD

// signal_report.cpp
void signal_report_install(void);
// The handler of every reported signal; context NULL for a SIGSEGV it kept for later.
void disc_server_destroy(int sig, siginfo_t *info, void *context);
// The reported signals but SIGSEGV, whose fault cannot wait while it is blocked.
void stop_signals(sigset_t *set);
// printf's subset the report needs (%s %d %u %x %p %llx %%), safe inside a signal handler;
// checked as printf's, so a format that does not match its arguments does not build.
int report_format(char *buf, size_t cap, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int report_pipe_open(void);  // 0, or -1: trace lines then name no symbol
// One trace line, "[backtrace] " + what backtrace_symbols makes of addr + "\n", into out;
// returns its length. Safe inside a signal handler.
size_t trace_line(void *addr, char *out, size_t cap);
// symbols: what backtrace_symbols_fd wrote for addr, without its line feed.
size_t trace_line_from(const char *symbols, void *addr, char *out, size_t cap);
// The process group of the lookup running, 0 when none; the report kills it.
extern volatile sig_atomic_t lookup_group;

// err_out.cpp: standard error, written only through put_bytes.
// Once, first thing at start: how lines reach standard error without ever blocking on it.
void err_out_open(void);
// The descriptor a lookup's utilities get as their standard error.
int err_out_fd(void);
// 1 when standard error is a socket: then each lookup writes into a pipe of its own instead,
// and err_out_relay passes on what the non-blocking read end from holds.
int err_out_relayed(void);
void err_out_relay(int from);
// Writes all of text to standard error, or drops what cannot go out within ERR_WAIT_MS.
// Only clock_gettime(2), poll(2), write(2) and send(2), so the signal report may use it too;
// a line goes out in one call, so lines from the shell's utilities never split it.
void put_bytes(const char *text, size_t len);

}  // extern "C"

static inline void put_text(const char *text)
{
    put_bytes(text, strlen(text));
}

// The only writers of diagnostic lines: the routine's name, the reporting line, the message.
static inline void diag_errno(const char *who, unsigned line)
{
    char out[DIAG_LINE_SIZE];
    const char *why = strerror(errno);
    int n = snprintf(out, sizeof out, "%s[#%u] %s\n", who, line, why);
    if (n > 0)
        put_bytes(out, (size_t)n < sizeof out ? (size_t)n : sizeof out - 1);
}

static inline void diag_text(const char *who, unsigned line, const char *msg)
{
    char out[DIAG_LINE_SIZE];
    int n = snprintf(out, sizeof out, "%s[#%u] %s", who, line, msg);
    if (n > 0)
        put_bytes(out, (size_t)n < sizeof out ? (size_t)n : sizeof out - 1);
}

#define DIAG_ERRNO(who) diag_errno((who), __LINE__)
#define DIAG_TEXT(who, msg) diag_text((who), __LINE__, (msg))

#endif
