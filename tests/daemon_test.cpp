// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// daemon_test.cpp - the real daemon in its sandbox: which datagrams it answers, what name it
// reads through the real shell pipeline, how it starts, and how it fails.
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>


// Runs the daemon as a separate process and judges it from outside: by its replies on the UDP
// port, the text it writes, its exit status and the state of its processes. Discovery launches it
// over a good configuration before a test starts, while Lookup and Startup leave the launch to the
// test, which first picks the file, arguments or environment. The usual path is to write the
// configuration, launch, pass wait_ready, then compare ask with reply_of. Standard error
// accumulates over lookups and launches, so a test that checks a later part notes the length first
// and reads from there.
static std::string bytes(const char *data, size_t len)
{
    return std::string(data, len);
}

// The cast to int lets EXPECT_EQ compare the count with a plain 0 without mixing signed and
// unsigned.
static int socket_count(pid_t pid)
{
    return (int)socket_targets(pid).size();
}

// The daemon's session, but for the daemon: the processes of a running lookup.
static std::vector<pid_t> lookup_processes(pid_t daemon)
{
    std::vector<pid_t> found;
    for (const proc_entry &p : list_processes()) {
        // A session id is the pid of its leader, so this relies on the daemon leading its own
        // session. A lookup in a process group of its own is still found, since a new group stays
        // in the session; one that called setsid would be missed.
        if (p.session == daemon && p.pid != daemon)
            found.push_back(p.pid);
    }
    return found;
}

// Fixture for tests that need a daemon already answering with the name unit-7.
class Discovery : public DaemonTest {
protected:
    void SetUp() override
    {
        // The base class goes first, and the file is written before the launch so that the first
        // lookup already finds a name. A fatal failure here makes googletest skip the test body,
        // so the tests may take a running daemon for granted.
        DaemonTest::SetUp();
        write_conf("STA_DEVICE_NAME=unit-7\n");
        ASSERT_GT(launch(), 0);
        ASSERT_TRUE(wait_ready());
    }
};

TEST_F(Discovery, ProbeGetsOneExactReplyAtTheSendersPort)
{
    // Both forms of the probe must give the same reply; fault is the message printed when a row
    // fails.
    struct case_row {
        std::string probe;
        const char *fault;
    } rows[] = {
        {kProbe, "the probe is not answered"},
        {kWakeup, "the second form is not answered"},
    };
    for (const case_row &row : rows) {
        int fd = client_socket();
        struct sockaddr_in self;
        socklen_t len = sizeof self;
        getsockname(fd, (struct sockaddr *)&self, &len);
        send_datagram(fd, row.probe);
        std::string reply;
        int from_port = 0;
        // Asserted, not expected: without a datagram, reply and from_port would say nothing and
        // the checks below would only add noise.
        ASSERT_TRUE(recv_datagram(fd, &reply, scaled_ms(5000), &from_port)) << row.fault;
        // Exact bytes: no terminating zero and no line feed on the wire.
        EXPECT_EQ(reply, reply_of("unit-7")) << row.fault;
        // The reply has to leave from the listening port itself, not from some other socket's
        // port.
        EXPECT_EQ(from_port, HARNESS_PORT);
        close(fd);
        // The receive above takes a single datagram and would not notice a second one, so the
        // replies are counted separately.
        EXPECT_EQ(replies_to(row.probe), 1) << "a probe must get exactly one reply";
    }
}

TEST_F(Discovery, OnlyExactTokensAreAnswered)
{
    // The length 5 is the zero byte plus the four letters; without it the string would end at the
    // zero and the row would test a bare probe.
    std::string zero_then_junk = kProbe + bytes("\0junk", 5);
    // The zero byte stands right after the token, so the 300 bytes behind it must not matter, even
    // though the datagram is longer than 128 bytes. The next string has no such zero and must stay
    // unanswered.
    std::string long_cut_after_zero = kProbe + std::string(1, '\0') + std::string(300, 'x');
    std::string long_token_prefix = kProbe + std::string(300, 'x');
    // Token and zeros add up to exactly 128 bytes, the edge between a datagram that fits and one
    // that is cut.
    std::string padded_to_128 = kProbe + std::string(128 - kProbe.size(), '\0');
    struct case_row {
        std::string datagram;
        int replies;
        const char *fault;
    } rows[] = {
        {kProbe + "\n", 0, "a trailing line feed is tolerated"},
        {kProbe + " ", 0, "a trailing space is tolerated"},
        {"Vork discovery", 0, "the comparison ignores case"},
        {"vork DISCOVERY", 0, "the comparison ignores case"},
        {"vork discoveryWAKEUP", 0, "the second form ignores case"},
        {" " + kProbe, 0, "a leading byte is skipped"},
        {bytes("\0", 1) + kProbe, 0, "a leading zero byte is skipped"},
        {"", 0, "an empty datagram is answered"},
        {"vork discover", 0, "a prefix of the token is answered"},
        {"vork discoverywakeu", 0, "a prefix of the second form is answered"},
        {kWakeup + "x", 0, "the second form with a trailing byte is answered"},
        {long_token_prefix, 0, "a long datagram is compared beyond its token"},
        {std::string(128, 'A'), 0, "a full receive area without a zero overruns"},
        {zero_then_junk, 1, "bytes after a zero byte are compared"},
        {kWakeup + bytes("\0\xff", 2), 1, "bytes after a zero byte are compared"},
        {long_cut_after_zero, 1, "a datagram over 128 bytes is not cut but dropped"},
        {padded_to_128, 1, "a datagram of exactly 128 bytes is refused"},
    };
    for (const case_row &row : rows)
        EXPECT_EQ(replies_to(row.datagram), row.replies) << row.fault;
    // Near misses are silent: no diagnostic for them, just the start banner.
    EXPECT_EQ(err_text(), kStartBanner);
}

TEST_F(Discovery, EachProbeReadsTheFileAfresh)
{
    // Neighbouring names differ, so a reply left over from the previous round shows at once. alpha
    // returns at the end to check that a name served earlier can come back.
    const char *names[] = {"alpha", "beta", "gamma-2", "alpha"};
    for (const char *name : names) {
        write_conf(std::string("STA_DEVICE_NAME=") + name + "\n");
        EXPECT_EQ(ask(), reply_of(name)) << "a stale name was served";
    }
}

// Each row: a configuration, the reply it gives, and the diagnostic the lookup writes. A
// failing row keeps the name of the good configuration served just before it.
TEST_F(Discovery, NameLookupFollowsThePipeline)
{
    // At 200 bytes the value is well past the 127 that one read of the lookup's line can hold, so
    // the expected name is its first 127.
    const std::string long_value(200, 'a');
    // 50 + 1 + 90 = 141 bytes, also past 127, but the blank at offset 50 comes before the cut: the
    // name is the 50 letters b.
    std::string split_value = std::string(50, 'b') + " " + std::string(90, 'c');
    // The pipeline cuts by column, not by key: "STA_DEVICE_NAME=" is 16 characters, so the value
    // starts at column 17. In "MY_STA_DEVICE_NAME=x" column 17 is the M of NAME, which is why that
    // row expects "ME=x".
    struct case_row {
        std::string conf;
        std::string reply;  // empty: the previous name stays
        std::string diag;   // the message of the lookup's diagnostic line, or empty
        const char *fault;
    } rows[] = {
        {"STA_DEVICE_NAME=unit-7\n", "unit-7", "", "a plain name line is not served"},
        {"STA_DEVICE_NAME=lab camera\n", "lab", "", "more than the first word is served"},
        {"STA_DEVICE_NAME= \t  spaced\n", "spaced", "", "leading blanks are kept"},
        {"#STA_DEVICE_NAME=old\nSTA_DEVICE_NAME=new\n", "new", "", "a comment counts"},
        {"STA_DEVICE_NAME=first\nSTA_DEVICE_NAME=second\n", "first", "", "the last line wins"},
        {"MY_STA_DEVICE_NAME=x\n", "ME=x", "", "the key is only looked for at the start"},
        {"SSID=home\nPSK=pw\nSTA_DEVICE_NAME=unit-8\n", "unit-8", "", "other keys interfere"},
        {"STA_DEVICE_NAME=nolf", "nolf", "", "a last line without line feed is lost"},
        {"STA_DEVICE_NAME=crlf\r\n", "crlf\r", "", "a carriage return is taken as a blank"},
        {"STA_DEVICE_NAME=" + long_value + "\n", std::string(127, 'a'), "",
         "an over-long value is not cut at 127"},
        {"STA_DEVICE_NAME=" + split_value + "\n", std::string(50, 'b'), "",
         "the cut ignores the first delimiter"},
        {"STA_DEVICE_NAME=\n", "", "can't find \"\\t \\n\" !!\n",
         "an empty value is served"},
        {"STA_DEVICE_NAME= \t \n", "", "can't find \"\\t \\n\" !!\n",
         "a blank value is served"},
        {"#STA_DEVICE_NAME=old\n", "", "fget fail !!\n", "a comment is served"},
        {"", "", "fget fail !!\n", "an empty file gives a name"},
    };
    int n = 0;
    for (const case_row &row : rows) {
        // A number of its own for each row, so that a name kept from an earlier row cannot pass
        // for the one served just before.
        std::string good = "good-" + std::to_string(n++);
        write_conf("STA_DEVICE_NAME=" + good + "\n");
        ASSERT_EQ(ask(), reply_of(good));
        // Taken after the good lookup, so that what is read from here on belongs to the row's own
        // lookup.
        size_t err_before = err_text().size();
        write_conf(row.conf);
        std::string want = reply_of(row.reply.empty() ? good : row.reply);
        EXPECT_EQ(ask(), want) << row.fault;
        std::string said = err_text().substr(err_before);
        if (row.diag.empty()) {
            EXPECT_EQ(said, "") << row.fault;
        } else {
            EXPECT_TRUE(is_diag(said, "get_name", row.diag)) << row.fault << ": '" << said << "'";
        }
    }
}

TEST_F(Discovery, MissingFileKeepsTheNameAndTheShellSpeaksFirst)
{
    // Nothing is asked before the file goes, so the test relies on unit-7 having been read by the
    // time SetUp ends.
    remove_conf();
    size_t before = err_text().size();
    EXPECT_EQ(ask(), reply_of("unit-7")) << "a failed lookup dropped the previous name";
    std::string said = err_text().substr(before);
    std::vector<std::string> lines = split_lines(said);
    // Must be fatal: the checks below index both lines. Their order matters too, with the
    // complaint about the missing file first and the daemon's own diagnostic after it.
    ASSERT_EQ(lines.size(), 2u) << said;
    EXPECT_NE(lines[0].find("/pref/wifi.conf"), std::string::npos) << "the shell's complaint";
    EXPECT_TRUE(is_diag(lines[1], "get_name", "fget fail !!\n")) << lines[1];
}

// Adds nothing to the base: its tests launch the daemon themselves, because what the file is at
// launch is part of what they check.
class Lookup : public DaemonTest {};

TEST_F(Lookup, NoNameBeforeTheFirstSuccess)
{
    // No configuration has been written yet, so the lookups up to the first ask have no file to
    // read.
    ASSERT_GT(launch(), 0);
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(ask(), reply_of("")) << "a name was invented before any lookup succeeded";
    // A file that exists but has an empty value counts as a failed lookup too: the name stays
    // empty until "late" is read.
    write_conf("STA_DEVICE_NAME=\n");
    EXPECT_EQ(ask(), reply_of(""));
    write_conf("STA_DEVICE_NAME=late\n");
    EXPECT_EQ(ask(), reply_of("late"));
}

// The reply the real utilities give for a file, by the first-line, first-word rule.
static std::string pipeline_word(const std::string &path, std::string *last_good)
{
    // The path goes between single quotes and so must not contain one. The first grep drops
    // comment lines, the second finds the key anywhere in a line, and cut keeps column 17 onwards.
    std::string cmd = "cat '" + path + "' | grep -Ev \"^#\" | grep STA_DEVICE_NAME | cut -c 17-";
    FILE *p = popen(cmd.c_str(), "r");
    // With 128 bytes fgets stores at most 127 and the terminator, which gives the model the same
    // limit as the name test above. Only the first matching line is read; later ones are ignored.
    char line[128];
    bool got = p && fgets(line, sizeof line, p) != nullptr;
    if (p)
        pclose(p);
    if (got) {
        std::string s(line);
        // A line of nothing but blanks leaves last_good as it was, even if a later line holds a
        // proper name. When no delimiter follows the word, find_first_of gives npos, and substr
        // clamps the huge count to the end of the string.
        size_t start = s.find_first_not_of("\t \n");
        if (start != std::string::npos)
            *last_good = s.substr(start, s.find_first_of("\t \n", start) - start);
    }
    return reply_of(*last_good);
}

static std::string random_line(std::mt19937 &rng)
{
    // Holds the characters that could upset the pipeline: the comment sign, the equals sign, and
    // both blanks that delimit a word.
    static const char alphabet[] = "abcXYZ019-_.=#: \t";
    // Both ends are included: the cases 0 to 6 come up one time in ten each, and 7 to 9 fall to
    // the default, a well-formed name line.
    std::uniform_int_distribution<int> pick(0, 9);
    // Up to 150, so that some values pass the 127-byte cut.
    std::uniform_int_distribution<int> len(0, 150);
    // The bounds are inclusive and sizeof counts the terminating zero: 17 characters make sizeof
    // 18 and the last index 16.
    std::uniform_int_distribution<int> ch(0, (int)sizeof alphabet - 2);
    std::string value;
    for (int i = len(rng); i > 0; i--)
        value += alphabet[ch(rng)];
    switch (pick(rng)) {
    case 0: return "#STA_DEVICE_NAME=" + value;
    case 1: return "# " + value;
    case 2: return "SSID=" + value;
    case 3: return "";
    case 4: return "MY_STA_DEVICE_NAME=" + value;
    // Here and in the next two cases the key is not at the start of the line, so column 17 falls
    // elsewhere. Two leading blanks, for instance, put the final E of the key there, and the value
    // abc gives "E=abc".
    case 5: return "  STA_DEVICE_NAME=" + value;
    case 6: return value + "STA_DEVICE_NAME";
    default: return "STA_DEVICE_NAME=" + value;
    }
}

TEST_F(Lookup, GeneratedFilesMatchTheRealUtilities)
{
    // A fixed default makes runs repeatable. PELLSORN_SEED replaces it, and a failure prints the
    // seed in use.
    unsigned seed = 20261222;
    if (const char *s = getenv("PELLSORN_SEED"))
        seed = (unsigned)strtoul(s, nullptr, 10);
    std::mt19937 rng(seed);
    ASSERT_GT(launch(), 0);
    ASSERT_TRUE(wait_ready());
    // Empty like the daemon's own name before a first success. It is carried from round to round,
    // because a file without a usable name must leave the previous one in place on both sides.
    std::string last_good;
    std::uniform_int_distribution<int> lines(0, 6);
    for (int round = 0; round < 150; round++) {
        std::string conf;
        // Zero lines are possible, which gives an empty file.
        for (int i = lines(rng); i > 0; i--)
            conf += random_line(rng) + "\n";
        write_conf(conf);
        // The file must be written by now, since the real utilities read the same path as the
        // daemon.
        std::string want = pipeline_word(conf_path(), &last_good);
        // Fatal, because after one mismatch the name kept by the daemon and last_good may differ,
        // and later rounds would fail for that reason alone.
        ASSERT_EQ(ask(), want) << "seed " << seed << " round " << round << ", file:\n" << conf;
    }
}

// Its tests launch the daemon themselves, with options of their own, and some expect it not to
// stay up.
class Startup : public DaemonTest {};

TEST_F(Startup, DetachesQuietlyIntoTheRootFolder)
{
    write_conf("STA_DEVICE_NAME=unit-7\n");
    pid_t pid = launch();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(err_text(), kStartBanner);
    EXPECT_EQ(out_text(), "") << "the daemon wrote to standard output";
    struct stat cwd, root;
    // stat follows these links, so device and inode are those of the folders themselves. The
    // comparison is with the daemon's own root, not the test's, and so holds also where the two
    // differ.
    ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/cwd").c_str(), &cwd), 0);
    ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/root").c_str(), &root), 0);
    EXPECT_TRUE(cwd.st_dev == root.st_dev && cwd.st_ino == root.st_ino)
        << "working directory is not /";
}

TEST_F(Startup, ArgumentsAndEnvironmentChangeNothing)
{
    write_conf("STA_DEVICE_NAME=unit-7\n");
    launch_opts opts;
    // None of these may take effect: the port, the other file and the name in the environment
    // would each show in wait_ready or in the reply.
    opts.args = {"-p", "9999", "--config", "/etc/other.conf", "-h"};
    opts.env = {"PATH=/usr/bin:/bin", "PORT=9999", "STA_DEVICE_NAME=env-name", "LANG=C"};
    ASSERT_GT(launch(opts), 0);
    ASSERT_TRUE(wait_ready()) << "the daemon left port 7877";
    EXPECT_EQ(ask(), reply_of("unit-7"));
    EXPECT_EQ(err_text(), kStartBanner);
}

// The lookup runs with an environment of its own: whatever the daemon was started with, its
// shell and utilities are the system's, in the C locale, and the name is the file's, bytes as
// they are. Each row sets one thing in the daemon's environment; the last sets them all.
TEST_F(Startup, InheritedEnvironmentNeverReachesTheLookup)
{
    // Each impostor prints a name line that carries its own tool's name, so a wrong reply tells
    // which one ran. Their interpreter is given by absolute path, so the false sh does not start
    // itself.
    const std::string impostors = dir_ + "/impostors";
    ASSERT_EQ(mkdir(impostors.c_str(), 0755), 0);
    for (const char *tool : {"sh", "cat", "grep", "cut"}) {
        std::string path = impostors + "/" + tool;
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "#!/bin/sh\necho STA_DEVICE_NAME=impostor-%s\n", tool);
        fclose(f);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    const std::string startup = dir_ + "/startup.sh";
    {
        FILE *f = fopen(startup.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // A shell function takes precedence over a utility of the same name, so a shell that read
        // this file would serve the false name even with a clean PATH.
        fputs("cat() { echo STA_DEVICE_NAME=from-startup-file; }\n", f);
        fclose(f);
    }
    const std::string system_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    struct case_row {
        std::vector<std::string> env;
        const char *fault;
    } rows[] = {
        {{"PATH=" + impostors + ":/usr/sbin:/usr/bin:/sbin:/bin"},
         "the impostors first in PATH are run"},
        {{system_path, "LC_ALL=C.UTF-8"}, "grep takes a Latin-1 name for binary data"},
        {{system_path, "LANG=C.UTF-8"}, "grep takes a Latin-1 name for binary data"},
        {{system_path, "LC_CTYPE=C.UTF-8"}, "grep takes a Latin-1 name for binary data"},
        {{system_path, "IFS=_=S"}, "the shell splits its command on an inherited IFS"},
        {{system_path, "ENV=" + startup}, "the shell reads an inherited start-up file"},
        {{system_path, "BASH_ENV=" + startup}, "the shell reads an inherited start-up file"},
        {{system_path, "POSIXLY_CORRECT=1"}, "the utilities change their ways"},
        {{"PATH=" + impostors + ":/usr/bin:/bin", "LC_ALL=C.UTF-8", "LANG=C.UTF-8",
          "LC_CTYPE=C.UTF-8", "IFS=_=S", "ENV=" + startup, "BASH_ENV=" + startup,
          "POSIXLY_CORRECT=1"},
         "one of them, with the others"},
    };
    // The byte e9 followed by a hyphen is not valid UTF-8, so grep in a UTF-8 locale would treat
    // the input as binary and not print the line. The hyphen also ends the hex escape; a hex digit
    // there would become part of it.
    write_conf("STA_DEVICE_NAME=caf\xe9-7\n");
    for (const case_row &row : rows) {
        // The last entry names the variable under test, as most rows begin with the same PATH.
        SCOPED_TRACE(row.env.back());
        size_t before = err_text().size();
        launch_opts opts;
        opts.env = row.env;
        pid_t pid = launch(opts);
        ASSERT_GT(pid, 0);
        // Answering first: a probe sent before its socket exists is lost, under emulation above all.
        ASSERT_TRUE(wait_ready()) << row.fault;
        EXPECT_EQ(ask(), reply_of("caf\xe9-7")) << row.fault;
        EXPECT_EQ(err_text().substr(before), kStartBanner) << row.fault;
        // The daemon must be gone before the next row launches another on the same port.
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(wait_exit(pid, &status));
    }
}

TEST_F(Startup, SocketFailuresEndWithTheirStatus)
{
    struct case_row {
        bool hold_port;
        bool deny_sockets;
        const char *error_text;
        int status;
    } rows[] = {
        {true, false, "Address already in use", 254},
        {false, true, "Too many open files", 255},
    };
    for (const case_row &row : rows) {
        // A holder without address reuse, which the daemon's own reuse cannot share.
        int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        // The zeroed address is the wildcard, so the port is taken on every local IPv4 address.
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(HARNESS_PORT);
        // In the other row the holder stays unbound and takes no port.
        if (row.hold_port) {
            ASSERT_EQ(bind(holder, (struct sockaddr *)&a, sizeof a), 0) << strerror(errno);
        }
        size_t before = err_text().size();
        launch_opts opts;
        opts.deny_sockets = row.deny_sockets;
        pid_t pid = launch(opts);
        ASSERT_GT(pid, 0);
        int status = 0;
        // No wait_ready here: the daemon is expected to end without ever answering, so its exit is
        // what the test waits for.
        ASSERT_TRUE(wait_exit(pid, &status));
        // WEXITSTATUS means something only after a normal exit, so a death by signal must be ruled
        // out first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.status)
            << row.error_text << ": status " << status;
        std::string said = err_text().substr(before);
        std::vector<std::string> lines = split_lines(said);
        // The start banner, the diagnostic and the close banner: a failed start is announced and
        // closed like a normal run.
        ASSERT_EQ(lines.size(), 3u) << said;
        EXPECT_EQ(lines[0], kStartBanner);
        EXPECT_TRUE(is_diag(lines[1], "disc_server", std::string(row.error_text) + "\n")) << said;
        EXPECT_EQ(lines[2], kCloseBanner);
        close(holder);
    }
}

// The lookup's shell and utilities must not inherit the listening socket: a pipeline that
// hangs would otherwise keep the port held after the daemon is gone. A FIFO as the file holds
// the pipeline open long enough to look at its descriptors.
TEST_F(Lookup, PipelineHoldsNoSocket)
{
    pid_t daemon = launch();
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(wait_ready());
    // Made only after wait_ready, whose lookups would otherwise block on it. It also needs the
    // path to be free, which is why no configuration is written in this test.
    ASSERT_EQ(mkfifo(conf_path().c_str(), 0644), 0) << strerror(errno);
    int fd = client_socket();
    // Sent by hand, not through ask: no reply can come before the FIFO is written, further down.
    send_datagram(fd, kProbe);

    // The pipeline waits on the FIFO, with all of its stages started, until it is written.
    std::vector<pid_t> pipeline;
    for (int tries = 0; tries < scaled_ms(5000) / 5 && pipeline.size() < 4; tries++) {
        pipeline = lookup_processes(daemon);
        if (pipeline.empty())
            usleep(5000);
    }
    ASSERT_GE(pipeline.size(), 4u) << "the shell and its three utilities did not start";
    for (pid_t pid : pipeline)
        EXPECT_EQ(socket_count(pid), 0) << "pid " << pid << " inherited a socket";

    // Opening a FIFO for writing waits for a reader, here the pipeline's first stage.
    int w = open(conf_path().c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    // 16 bytes of key and equals sign, 4 of name and the line feed make 21.
    ASSERT_EQ(write(w, "STA_DEVICE_NAME=fifo\n", 21), 21);
    // The close gives the reader its end of file; without it the pipeline would go on waiting and
    // the reply might never come.
    close(w);
    std::string reply;
    EXPECT_TRUE(recv_datagram(fd, &reply, scaled_ms(5000)));
    EXPECT_EQ(reply, reply_of("fifo"));
    close(fd);
}
