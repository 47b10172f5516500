// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// sandbox.h - private namespaces for running the real daemon: its own network, and a root of
// its own in which /pref is a folder of the test's, so the machine's /pref is never touched.
#ifndef PELLSORN_SANDBOX_H
#define PELLSORN_SANDBOX_H

// Exit code a test program uses to tell ctest it could not get the namespaces it needs.
#define SANDBOX_SKIP_CODE 77

// Once per program, before anything else: as a non-root user, a user namespace in which the
// program is root. Returns 0, or -1 with the reason in why.
int sandbox_become_root(char *why, unsigned long why_size);

// A fresh network namespace for the calling process, with its loopback up.
int sandbox_new_net(void);

// In a child about to exec: a private mount namespace whose root is a tmpfs at root_dir that
// holds the host's top-level folders, with pref_dir bound at /pref; then chroot into it.
int sandbox_enter_root(const char *root_dir, const char *pref_dir);

// In a child about to exec: every socket(2) fails with EMFILE from here on, across exec.
int sandbox_deny_sockets(void);

// Once per program: the calling process adopts the orphans of its descendants, as a detached
// daemon becomes one. Either it becomes a child subreaper or, where that is refused, it forks
// into a fresh pid namespace (with a /proc of its own) and goes on as that namespace's init,
// while the original process waits and exits with its status. Returns 0, or -1 with errno.
int sandbox_adopt_orphans(void);

#endif
