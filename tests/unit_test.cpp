// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// unit_test.cpp - the daemon's pieces on their own: which datagram wants a reply, the first
// word of a line, the report's own formatter checked against printf, its trace lines checked
// against backtrace_symbols, the server's set-up.
#include "pellsorn.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

TEST(ProbeWanted, ExactTokensOnly)
{
    struct case_row {
        const char *rx;
        int wanted;
        const char *fault;
    } rows[] = {
        {"vork discovery", 1, "the probe is refused"},
        {"vork discoverywakeup", 1, "the second form is refused"},
        {"vork discovery\n", 0, "a trailing line feed passes"},
        {"vork discoverywakeup ", 0, "a trailing space passes"},
        {"vork discover", 0, "a prefix passes"},
        {"vork discoveryx", 0, "a longer text passes"},
        {"Vork discovery", 0, "case is ignored"},
        {"", 0, "empty text passes"},
        {"xvork discovery", 0, "a leading byte is skipped"},
    };
    for (const case_row &row : rows)
        EXPECT_EQ(probe_wanted(row.rx), row.wanted) << row.fault;
}

// Senders a reply cannot sensibly go to, dropped before any lookup; the loopback interface
// is index 1 in every network namespace.
TEST(SenderPossible, OnlySendersAReplyCanReach)
{
    struct case_row {
        const char *addr;
        int port;
        int has_ifindex;
        int ifindex;
        int possible;
        const char *fault;
    } rows[] = {
        {"192.168.1.7", 40000, 1, 2, 1, "a client on the network is refused"},
        {"127.0.0.1", 40000, 1, 1, 1, "a local client is refused"},
        {"127.0.0.1", 40000, 0, 0, 1, "without the interface a local client is refused"},
        {"192.168.1.7", 0, 1, 2, 0, "a probe from port 0 costs a lookup"},
        {"0.0.0.0", 40000, 1, 2, 0, "a reply to 0.0.0.0 reaches this host's loopback services"},
        {"255.255.255.255", 40000, 1, 2, 0, "a broadcast source is answered"},
        {"224.0.0.1", 40000, 1, 2, 0, "a multicast source is answered"},
        {"239.255.255.250", 40000, 1, 2, 0, "a multicast source is answered"},
        {"127.0.0.1", 40000, 1, 2, 0, "a loopback source from the network is answered"},
        {"127.9.9.9", 40000, 1, 3, 0, "a loopback source from the network is answered"},
    };
    for (const case_row &row : rows) {
        struct sockaddr_in from;
        memset(&from, 0, sizeof from);
        from.sin_family = AF_INET;
        from.sin_port = htons((uint16_t)row.port);
        inet_pton(AF_INET, row.addr, &from.sin_addr);
        EXPECT_EQ(sender_possible(&from, row.has_ifindex, row.ifindex), row.possible)
            << row.addr << ":" << row.port << ": " << row.fault;
    }
}

// Destinations a reply must not answer from: loopback, unless it arrived on loopback.
TEST(DestinationPossible, NoLoopbackSourceOnTheWire)
{
    struct case_row {
        const char *to;
        int ifindex;
        int possible;
        const char *fault;
    } rows[] = {
        {"192.168.1.20", 2, 1, "a probe to the device's address is refused"},
        {"255.255.255.255", 2, 1, "a limited broadcast is refused"},
        {"127.0.0.1", 1, 1, "a local client's probe is refused"},
        {"127.0.0.1", 2, 0, "a probe to 127.0.0.1 from the wire is answered from loopback"},
        {"127.3.0.1", 3, 0, "a probe to 127/8 from the wire is answered from loopback"},
    };
    for (const case_row &row : rows) {
        struct in_addr to;
        inet_pton(AF_INET, row.to, &to);
        EXPECT_EQ(destination_possible(to, row.ifindex), row.possible) << row.to << ": " << row.fault;
    }
}

// Sockets the server may take over from its launcher: IPv4, UDP, bound to its port.
TEST(DiscSocketUsable, OnlyAnIpv4UdpSocketOnThePort)
{
    struct case_row {
        int family;
        int type;
        bool bound;
        int possible;
        const char *fault;
    } rows[] = {
        {AF_INET, SOCK_DGRAM, true, 1, "the socket systemd hands over is refused"},
        {AF_INET, SOCK_DGRAM, false, 0, "an unbound socket is served"},
        {AF_INET, SOCK_STREAM, true, 0, "a TCP socket is served"},
        {AF_INET6, SOCK_DGRAM, true, 0, "an IPv6 socket is served"},
        {AF_UNIX, SOCK_DGRAM, false, 0, "a Unix socket is served"},
    };
    for (const case_row &row : rows) {
        int fd = socket(row.family, row.type | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        uint32_t port = DISC_PORT;  // for an unbound socket, whose port is 0
        if (row.bound) {
            struct sockaddr_storage any;
            memset(&any, 0, sizeof any);
            any.ss_family = (sa_family_t)row.family;
            socklen_t len = row.family == AF_INET ? sizeof(struct sockaddr_in)
                                                  : sizeof(struct sockaddr_in6);
            ASSERT_EQ(bind(fd, (struct sockaddr *)&any, len), 0) << strerror(errno);
            ASSERT_EQ(getsockname(fd, (struct sockaddr *)&any, &len), 0);
            port = ntohs(row.family == AF_INET ? ((struct sockaddr_in *)&any)->sin_port
                                               : ((struct sockaddr_in6 *)&any)->sin6_port);
        }
        EXPECT_EQ(disc_socket_usable(fd, port), row.possible) << row.fault;
        if (row.bound) {
            EXPECT_EQ(disc_socket_usable(fd, port + 1), 0) << "a socket on another port is served";
        }
        close(fd);
    }
}

TEST(FirstWord, TakesTheFirstWordOrNothing)
{
    struct case_row {
        const char *line;
        int cap;
        int result;
        const char *word;  // what the buffer holds afterwards
        const char *fault;
    } rows[] = {
        {"unit-7\n", 128, NAME_OK, "unit-7", "the line feed is kept"},
        {"lab camera\n", 128, NAME_OK, "lab", "more than the first word is kept"},
        {" \t\n spaced\tx", 128, NAME_OK, "spaced", "leading delimiters are kept"},
        {"crlf\r\n", 128, NAME_OK, "crlf\r", "a carriage return counts as a delimiter"},
        {"abcdef", 4, NAME_OK, "abc", "the capacity is overrun"},
        {"abcdef", 1, NAME_OK, "", "a capacity of one is not a bare terminator"},
        {"", 128, NAME_ERR_NO_WORD, "untouched", "an empty line gives a word"},
        {" \t \n", 128, NAME_ERR_NO_WORD, "untouched", "blanks give a word"},
    };
    for (const case_row &row : rows) {
        char buf[128] = "untouched";
        EXPECT_EQ(first_word(row.line, buf, row.cap), row.result) << row.fault;
        EXPECT_STREQ(buf, row.word) << row.fault;
    }
}

TEST(FirstWord, NoCapacityWritesNothing)
{
    char buf[4] = "abc";
    EXPECT_EQ(first_word("word", buf, 0), NAME_OK);
    EXPECT_EQ(first_word("word", buf, -5), NAME_OK);
    EXPECT_STREQ(buf, "abc") << "a capacity below one byte wrote into the buffer";
}

// A literal, so that the compiler checks both calls' arguments against it.
#define SIGNAL_LINE_FORMAT \
    "%s[#%u] Got signal %d, si_code= x%x, faulty address is %p, from 0x%llx\n"

// The report cannot use printf inside its handler; its formatter must print what printf would.
TEST(ReportFormat, PrintsWhatPrintfPrints)
{
    struct case_row {
        unsigned line;
        int sig;
        int code;
        void *addr;
        unsigned long long pc;
    } rows[] = {
        {110, 15, 0, nullptr, 0},
        {1, 11, 1, (void *)0x10, 0xffffffffffffffffull},
        {4294967295u, -7, -6, (void *)~(uintptr_t)0, 0x55d0c0ffee12ull},
        {0, INT_MIN, INT_MIN, (void *)0xdeadbeef, 1},
    };
    for (const case_row &r : rows) {
        char want[256];
        char got[256];
        int wn = snprintf(want, sizeof want, SIGNAL_LINE_FORMAT, "disc_server_destroy", r.line,
                          r.sig, (unsigned)r.code, r.addr, r.pc);
        int gn = report_format(got, sizeof got, SIGNAL_LINE_FORMAT, "disc_server_destroy", r.line,
                               r.sig, (unsigned)r.code, r.addr, r.pc);
        EXPECT_EQ(gn, wn);
        EXPECT_STREQ(got, want);
    }
}

TEST(ReportFormat, TruncatesLikeSnprintf)
{
    for (size_t cap : {0, 1, 2, 7, 8, 9}) {
        char want[16] = "xxxxxxxxxxxxxxx";
        char got[16] = "xxxxxxxxxxxxxxx";
        int wn = snprintf(want, cap, "%s=%d%%", "abc", -42);
        int gn = report_format(got, cap, "%s=%d%%", "abc", -42);
        EXPECT_EQ(gn, wn) << "cap " << cap;
        EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << "cap " << cap;
    }
}

// The handler cannot call backtrace_symbols, which allocates; its line for an address must
// still be "[backtrace] ", backtrace_symbols' own text for it, and a line feed, byte for byte.
TEST(TraceLine, IsWhatBacktraceSymbolsMakes)
{
    ASSERT_EQ(report_pipe_open(), 0);
    Dl_info libc;
    ASSERT_NE(dladdr((void *)&recvfrom, &libc), 0);
    char *libc_base = (char *)libc.dli_fbase;
    struct case_row {
        void *addr;
        const char *fault;
    } rows[] = {
        {(char *)(void *)&disc_server + 0x10, "a routine of the program, at an offset"},
        {(void *)&disc_server, "a routine's first byte: \"+0\", not \"+0x0\""},
        {(char *)(void *)&recvfrom + 0x11, "a routine of libc"},
        {libc_base + 0x40, "a libc address with no symbol: relative to the file"},
        {libc_base, "the file's first byte: \"(+0)\""},
        {(void *)0xbad0, "an address in no file: \"[%p]\" alone"},
        {nullptr, "address 0: \"[(nil)]\", not \"[0x0]\""},
    };
    for (const case_row &row : rows) {
        char **want = backtrace_symbols(&row.addr, 1);
        ASSERT_NE(want, nullptr);
        char got[TRACE_LINE_SIZE];
        size_t n = trace_line(row.addr, got, sizeof got);
        EXPECT_EQ(std::string(got, n), std::string("[backtrace] ") + want[0] + "\n") << row.fault;
        EXPECT_EQ(n, strlen(got)) << row.fault;
        free(want);
    }
}

// The forms this process cannot show: a program that is not position-independent, file
// names with parentheses, a symbol after the address, and what the pipe gives when the lookup
// said nothing usable.
TEST(TraceLine, RewritesEveryFormOfBacktraceSymbolsFd)
{
    void *a = (void *)0x401136;
    struct case_row {
        const char *fd_text;
        void *addr;
        const char *line;
        const char *fault;
    } rows[] = {
        {"/bin/p(main+0x16)[0x401136]", a, "/bin/p(main+0x16) [0x401136]", "no space before ["},
        {"/bin/p(main+0x0)[0x401136]", a, "/bin/p(main+0) [0x401136]", "a zero offset as 0x0"},
        {"/bin/p(+0x1136)[0x401136]", a, "/bin/p(+0x1136) [0x401136]", "no symbol, an offset"},
        {"/bin/p[0x401136]", a, "/bin/p() [0x401136]", "a file without symbol or base"},
        {"/t/a(b+0x1)/p[0x401136]", a, "/t/a(b+0x1)/p() [0x401136]", "parentheses in a name"},
        {"/bin/p(f-0x20)[0x401136]", a, "/bin/p(f-0x20) [0x401136]", "a symbol after the address"},
        {"[0x401136]", a, "[0x401136]", "no file"},
        {"[0x0]", nullptr, "[(nil)]", "address 0"},
        {"", a, "[0x401136]", "a lookup that said nothing (it faulted)"},
        {"/bin/p(main+0x16)[0x4011", a, "[0x401136]", "a line cut short"},
        {"/bin/p(main+0x16)[0x401137]", a, "[0x401136]", "the text of another address"},
    };
    for (const case_row &row : rows) {
        char got[TRACE_LINE_SIZE];
        size_t n = trace_line_from(row.fd_text, row.addr, got, sizeof got);
        EXPECT_EQ(std::string(got, n), std::string("[backtrace] ") + row.line + "\n") << row.fault;
    }
    char small[16];
    size_t n = trace_line_from("/bin/p(main+0x16)[0x401136]", a, small, sizeof small);
    EXPECT_EQ(n, sizeof small - 1) << "a line longer than its buffer overruns it";
    EXPECT_STREQ(small, "[backtrace] /bi");
}

// The server with its flag already cleared: it must return without ever receiving (a receive
// would block this test until ctest's timeout), and it only uses the port's low 16 bits.
TEST(DiscServer, ClearedFlagAndPortBits)
{
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, (struct sockaddr *)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(holder, (struct sockaddr *)&a, &len), 0);
    unsigned held = ntohs(a.sin_port);

    server_running = 0;
    struct server_info free_port = {0, 0, -1};  // any port the system picks
    EXPECT_EQ(disc_server(&free_port), DISC_OK) << "the loop ran with the flag cleared";
    // The holder has no address reuse, so a server that uses only the low bits cannot bind.
    struct server_info high_bits = {0x50000u | held, 0, -1};
    EXPECT_EQ(disc_server(&high_bits), DISC_ERR_BIND) << "bits above 16 reached the port";
    close(holder);
}
