// unit_test.cpp - the daemon's pieces on their own: which datagram wants a reply, the first
// word of a line, the report's own formatter checked against printf, the server's set-up.
#include "pellsorn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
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
        {"lab camera\n", 128, NAME_OK, "lab", "more than one word"},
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

// The report cannot use printf inside its handler; its formatter must print what printf would.
TEST(ReportFormat, PrintsWhatPrintfPrints)
{
    const char *fmt = "%s[#%u] Got signal %d, si_code= x%x, faulty address is %p, from 0x%llx\n";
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
        int wn = snprintf(want, sizeof want, fmt, "disc_server_destroy", r.line, r.sig,
                          (unsigned)r.code, r.addr, r.pc);
        int gn = report_format(got, sizeof got, fmt, "disc_server_destroy", r.line, r.sig,
                               (unsigned)r.code, r.addr, r.pc);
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
    struct server_info free_port = {0};  // any port the system picks
    EXPECT_EQ(disc_server(&free_port), DISC_OK) << "the loop ran with the flag cleared";
    // The holder has no address reuse, so a server that uses only the low bits cannot bind.
    struct server_info high_bits = {0x50000u | held};
    EXPECT_EQ(disc_server(&high_bits), DISC_ERR_BIND) << "bits above 16 reached the port";
    close(holder);
}
