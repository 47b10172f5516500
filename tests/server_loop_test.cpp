// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// server_loop_test.cpp - the server loop when a receive fails. This program replaces
// recvmsg(2) with a scripted one, so the loop can be driven through failures a real socket
// will not produce on demand.
#include "pellsorn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

struct scripted_receive {
    int err;          // errno of the failure
    ssize_t result;   // what the call returns
};

static const scripted_receive *script;
static int script_len;
static int script_at;

// Runs the script, then clears the flag and fails once more, which must end the loop.
extern "C" ssize_t recvmsg(int, struct msghdr *msg, int)
{
    if (script_at < script_len) {
        const scripted_receive &s = script[script_at++];
        errno = s.err;
        size_t len = msg->msg_iov[0].iov_len;
        if (s.result > 0)
            memset(msg->msg_iov[0].iov_base, 'x', (size_t)s.result < len ? (size_t)s.result : len);
        msg->msg_controllen = 0;
        return s.result;
    }
    server_running = 0;
    errno = EINTR;
    return -1;
}

static std::string run_server(const scripted_receive *steps, int n, int *result)
{
    script = steps;
    script_len = n;
    script_at = 0;
    int saved = dup(STDERR_FILENO);
    FILE *capture = tmpfile();
    dup2(fileno(capture), STDERR_FILENO);
    server_running = 1;
    struct server_info info = {0, 0, -1};  // any free port: the script stands in for the network
    *result = disc_server(&info);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string said;
    rewind(capture);
    char buf[512];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, capture)) > 0)
        said.append(buf, got);
    fclose(capture);
    return said;
}

TEST(ServerLoop, FailedReceivesGoBackToTheTop)
{
    struct case_row {
        scripted_receive step;
        const char *said;  // the diagnostic's message, or "" for none
        const char *fault;
    } rows[] = {
        {{EINTR, -1}, "", "an interrupted wait is reported as a failure"},
        {{ENOMEM, -1}, "Cannot allocate memory\n", "a failed receive goes unreported"},
        {{EBADF, -1}, "Bad file descriptor\n", "a failed receive goes unreported"},
        {{0, 5}, "", "a short non-probe datagram is reported"},
    };
    for (const case_row &row : rows) {
        int result = 1;
        std::string said = run_server(&row.step, 1, &result);
        EXPECT_EQ(result, DISC_OK) << row.fault << ": the cleared flag was not seen";
        EXPECT_EQ(script_at, 1) << row.fault;
        if (row.said[0] == '\0') {
            EXPECT_EQ(said, "") << row.fault;
        } else {
            std::string tail = std::string("] ") + row.said;
            EXPECT_TRUE(said.rfind("disc_server[#", 0) == 0 &&
                        said.size() > tail.size() &&
                        said.compare(said.size() - tail.size(), tail.size(), tail) == 0)
                << row.fault << ": '" << said << "'";
        }
    }
}
