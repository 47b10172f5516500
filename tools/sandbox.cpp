// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// sandbox.cpp - the namespaces, mounts and seccomp filter behind sandbox.h.
#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

int sandbox_become_root(char *why, unsigned long why_size)
{
    if (geteuid() == 0)
        return 0;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) {
        snprintf(why, why_size,
                 "not root, and no user namespace (unshare: %s); run as root or allow "
                 "unprivileged user namespaces",
                 strerror(errno));
        return -1;
    }
    char map[64];
    snprintf(map, sizeof map, "0 %u 1\n", (unsigned)uid);
    if (write_file("/proc/self/uid_map", map) != 0 ||
        write_file("/proc/self/setgroups", "deny\n") != 0) {
        snprintf(why, why_size, "user namespace without a uid map: %s", strerror(errno));
        return -1;
    }
    snprintf(map, sizeof map, "0 %u 1\n", (unsigned)gid);
    if (write_file("/proc/self/gid_map", map) != 0) {
        snprintf(why, why_size, "user namespace without a gid map: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int sandbox_new_net(void)
{
    if (unshare(CLONE_NEWNET) != 0)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
    return rc;
}

// The host's / as the kernel sees it. User-mode qemu run with -L shows a program the target's
// library tree in place of any absolute path that exists there, / itself included; paths
// through /proc are left alone.
#define HOST_ROOT "/proc/self/root"

// Mirrors one entry of the host's / into the new root: folders bound, links copied.
static int mirror_entry(const char *root_dir, const char *name)
{
    char src[PATH_MAX];
    char dst[PATH_MAX];
    snprintf(src, sizeof src, HOST_ROOT "/%s", name);
    snprintf(dst, sizeof dst, "%s/%s", root_dir, name);
    struct stat st;
    if (lstat(src, &st) != 0)
        return 0;  // gone meanwhile: nothing to mirror
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(src, target, sizeof target - 1);
        if (n < 0)
            return -1;
        target[n] = '\0';
        return symlink(target, dst);
    }
    if (!S_ISDIR(st.st_mode))
        return 0;
    if (mkdir(dst, 0755) != 0)
        return -1;
    return mount(src, dst, NULL, MS_BIND | MS_REC, NULL);
}

int sandbox_enter_root(const char *root_dir, const char *pref_dir)
{
    if (unshare(CLONE_NEWNS) != 0)
        return -1;
    // Nothing mounted from here on may reach the host's mount table.
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
        return -1;
    if (mount("pellsorn-root", root_dir, "tmpfs", 0, "mode=0755") != 0)
        return -1;
    struct dirent **entries;
    int count = scandir(HOST_ROOT, &entries, NULL, alphasort);
    if (count < 0)
        return -1;
    int rc = 0;
    for (int i = 0; i < count; i++) {
        const char *name = entries[i]->d_name;
        if (rc == 0 && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
            strcmp(name, "pref") != 0)
            rc = mirror_entry(root_dir, name);
        free(entries[i]);
    }
    free(entries);
    if (rc != 0)
        return -1;
    char pref[PATH_MAX];
    snprintf(pref, sizeof pref, "%s/pref", root_dir);
    if (mkdir(pref, 0755) != 0 || mount(pref_dir, pref, NULL, MS_BIND, NULL) != 0)
        return -1;
    if (chroot(root_dir) != 0 || chdir("/") != 0)
        return -1;
    return 0;
}

int sandbox_deny_sockets(void)
{
    // The kernel sees the host's calling convention, also under user-mode emulation, so the
    // filter knows the socket call of both architectures.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 41 /* x86_64 socket */, 3, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 198 /* aarch64 socket */, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

int sandbox_adopt_orphans(void)
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0)
        return 0;
    // User-mode qemu passes neither this prctl nor seccomp on to the kernel. The init of a pid
    // namespace adopts orphans just the same.
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
        return -1;
    pid_t init = fork();
    if (init < 0)
        return -1;
    if (init > 0) {
        int status = 0;
        while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // Should the waiting process be killed (a test timeout), the init and with it the whole
    // namespace goes too. Best effort: without it the namespace still ends with the init.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // A /proc that shows this namespace's pids, which are the ones kill and waitpid take.
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0)
        return -1;
    return 0;
}
