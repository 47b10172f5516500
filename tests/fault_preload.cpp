// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// fault_preload.cpp - preloaded into the real, unchanged daemon by the tests: its first reply,
// the first sendmsg, becomes the crash that PELLSORN_FAULT names, or every receive fails.
//   wild       a call through a garbage function pointer (the pc on an unmapped page)
//   null       a store through a null pointer
//   noexec     a jump into a readable page that is not executable
//   recursion  unbounded recursion, until the stack is exhausted
//   recv-enomem  every recvmsg fails with ENOMEM, at once, as the kernel fails it when short
// With PELLSORN_FAULT_NOTE naming a descriptor, one byte is written to it NOTE_LEAD_US before
// the crash, so that a test, woken by it, can send a signal at a moment of its choosing near
// the fault, before it as well as after.
// Otherwise sendmsg and recvmsg are the system calls themselves. Not looked up with dlsym: on
// aarch64 that would tie the library to Debian 12's glibc, and the daemon is also tested on
// Debian 11's.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define NOTE_LEAD_US 100L

// Below the lowest address the kernel ever maps (vm.mmap_min_addr), also under qemu.
#define WILD_ADDRESS 0xbad0u

// Read through volatiles, so that the compiler neither proves the faults nor replaces them
// with traps of its own (a store through a constant null becomes an illegal instruction).
static volatile uintptr_t wild_address = WILD_ADDRESS;
static volatile uintptr_t null_address = 0;
static volatile int keep_diving = 1;

typedef void (*code_fn)(void);

__attribute__((noinline)) static int dive(volatile char *above)
{
    volatile char frame[512];
    frame[0] = above[0];
    frame[sizeof frame - 1] = frame[0];
    if (keep_diving)
        return dive(frame) + frame[1];  // not a tail call: every level keeps its frame
    return frame[1];
}

static void crash(const char *fault)
{
    if (strcmp(fault, "wild") == 0) {
        ((code_fn)wild_address)();
    } else if (strcmp(fault, "null") == 0) {
        *(volatile int *)null_address = 1;
    } else if (strcmp(fault, "noexec") == 0) {
        void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            abort();
        memset(page, 0, 4096);
        mprotect(page, 4096, PROT_READ);
        ((code_fn)(uintptr_t)page)();
    } else if (strcmp(fault, "recursion") == 0) {
        volatile char top = 1;
        (void)dive(&top);
    }
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    const char *fault = getenv("PELLSORN_FAULT");
    const char *note = getenv("PELLSORN_FAULT_NOTE");
    if (fault != NULL && note != NULL) {
        struct timespec t0, t;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        ssize_t noted = write(atoi(note), "!", 1);
        (void)noted;
        do {
            clock_gettime(CLOCK_MONOTONIC, &t);
        } while ((t.tv_sec - t0.tv_sec) * 1000000L + (t.tv_nsec - t0.tv_nsec) / 1000 <
                 NOTE_LEAD_US);
    }
    if (fault != NULL)
        crash(fault);
    return syscall(SYS_sendmsg, fd, msg, flags);
}

extern "C" ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
    const char *fault = getenv("PELLSORN_FAULT");
    if (fault != NULL && strcmp(fault, "recv-enomem") == 0) {
        errno = ENOMEM;
        return -1;
    }
    return syscall(SYS_recvmsg, fd, msg, flags);
}
