// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// sandbox_run.cpp - "sandbox-run DIR COMMAND [ARG...]": runs the command with DIR/pref as its
// /pref, in a private mount namespace whose root is mounted over DIR/root, leaving the
// machine's own /pref alone. The caller chooses the network namespace (unshare -n, ip netns
// exec) and removes DIR once the command and what it started have ended.
#include "sandbox.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: sandbox-run DIR COMMAND [ARG...]\n");
        return 2;
    }
    char dir[PATH_MAX];
    if (realpath(argv[1], dir) == NULL) {
        fprintf(stderr, "sandbox-run: %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    char pref[PATH_MAX + 8];
    char root[PATH_MAX + 8];
    snprintf(pref, sizeof pref, "%s/pref", dir);
    snprintf(root, sizeof root, "%s/root", dir);
    if (mkdir(root, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "sandbox-run: %s: %s\n", root, strerror(errno));
        return 2;
    }
    char why[256] = "";
    if (sandbox_become_root(why, sizeof why) != 0) {
        fprintf(stderr, "sandbox-run: %s\n", why);
        return SANDBOX_SKIP_CODE;
    }
    if (sandbox_enter_root(root, pref) != 0) {
        fprintf(stderr, "sandbox-run: cannot set up the sandbox in %s: %s\n", dir,
                strerror(errno));
        return 2;
    }
    execvp(argv[2], argv + 2);
    fprintf(stderr, "sandbox-run: %s: %s\n", argv[2], strerror(errno));
    return 127;
}
