// get_name.cpp - the device's name: the first word of the first line that the fixed
// shell pipeline prints from the Wi-Fi configuration.
//
// The pipeline runs as popen would run it ("sh -c COMMAND", its output a pipe, its standard
// error the daemon's), but with a fixed environment of its own instead of the daemon's: a
// PATH that puts other programs first, or a UTF-8 locale that makes grep call a Latin-1 name
// binary, must not change what the daemon serves.
#include "pellsorn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// Writable arrays only because posix_spawn's prototype asks for char *const []; never written.
static char shell_name[] = "sh";
static char shell_flag[] = "-c";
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

// Starts the pipeline with its standard output on a pipe; returns the pipe's read end, or -1
// with errno set. Both ends are close-on-exec, so the shell gets only its standard output.
static int name_start(pid_t *pid)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        if (rc == 0)
            rc = posix_spawn(pid, NAME_SHELL, &actions, NULL, shell_argv, shell_env);
        (void)posix_spawn_file_actions_destroy(&actions);
    }
    close(ends[1]);
    if (rc != 0) {
        close(ends[0]);
        errno = rc;
        return -1;
    }
    return ends[0];
}

// The first line of output, as fgets reads it: at most cap - 1 bytes, up to and with the
// first line feed. Returns its length, 0 when nothing could be read. The rest is discarded.
static size_t name_read_line(int fd, char *line, size_t cap)
{
    size_t len = 0;
    while (len + 1 < cap) {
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
// waited for; its status does not matter.
static void name_finish(int fd, pid_t pid)
{
    close(fd);
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
}

int get_name(char *buf, int cap)
{
    pid_t pid;
    int fd = name_start(&pid);
    if (fd < 0) {
        DIAG_ERRNO("get_name");
        return NAME_ERR_START;
    }

    char line[NAME_LINE_SIZE];
    int result = NAME_OK;
    if (name_read_line(fd, line, sizeof line) == 0) {
        DIAG_TEXT("get_name", "fget fail !!\n");
        result = NAME_ERR_NO_LINE;
    } else if (first_word(line, buf, cap) != NAME_OK) {
        DIAG_TEXT("get_name", "can't find \"\\t \\n\" !!\n");
        result = NAME_ERR_NO_WORD;
    }
    name_finish(fd, pid);
    return result;
}
