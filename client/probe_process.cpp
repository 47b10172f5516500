// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_process.cpp - what the client's process has for every part: its one writer of
// diagnostics, and standard descriptors that are safe to open a socket beside. The
// name-service module, in another program's process, has its own silent writer instead.
#include "probe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void say(const char *fmt, ...)
{
    char *message = NULL;
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(&message, fmt, ap);
    va_end(ap);
    // glibc writes an unbuffered stream's formatted line in one write, which no other
    // program's line can split.
    fprintf(stderr, "%s: %s\n", PROBE_NAME, n >= 0 ? message : "out of memory");
    if (n >= 0)
        free(message);
}

// A closed descriptor 0, 1 or 2 gets /dev/null, so that the socket never becomes one of them
// (with standard output closed, device lines would be sent as datagrams). Standard output
// closed at start is an error of its own, as for any program whose output is lost.
int process_descriptors_ready(void)
{
    int closed[3];
    for (int fd = 0; fd < 3; fd++)
        closed[fd] = fcntl(fd, F_GETFD) < 0;
    for (int fd = 0; fd < 3; fd++)  // in order: each open takes the lowest free descriptor
        if (closed[fd] && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
            say("/dev/null for descriptor %d: %s", fd, strerror(errno));
            return -1;
        }
    if (closed[1]) {
        say("standard output: %s", strerror(EBADF));
        return -1;
    }
    return 0;
}
