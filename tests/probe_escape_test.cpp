// probe_escape_test.cpp - the client's escaping of what devices send: a name as one terminal
// field, the UTF-8 reader, and a name as a JSON string that gives the bytes back.
#include "probe.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

// What an escaping routine writes for len bytes of text, caught in memory.
static std::string escaped(void (*escape)(FILE *, const char *, size_t), const std::string &in)
{
    char *buf = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    escape(out, in.data(), in.size());
    fclose(out);
    std::string text(buf, size);
    free(buf);
    return text;
}

struct escape_row {
    std::string in;
    const char *want;
    const char *fault;
};

TEST(PrintNameText, OneFieldWithoutControlBytes)
{
    const escape_row rows[] = {
        {"unit-7", "unit-7", "a plain name is changed"},
        {"", "\"\"", "the empty name prints as nothing"},
        {"\"\"", "\\x22\\x22", "a name of two quotes prints as the empty name"},
        {"a b", "a\\x20b", "a space splits the line into more fields"},
        {"a\tb\nc", "a\\x09b\\x0ac", "a tab or line feed reaches the terminal"},
        {"\x1b[2J", "\\x1b[2J", "an escape sequence reaches the terminal"},
        {"back\\slash", "back\\x5cslash", "a backslash makes the escaping ambiguous"},
        {std::string("a\0b", 3), "a\\x00b", "a zero byte ends the name"},
        {"\x7f\x80\xff", "\\x7f\\x80\\xff", "DEL or a byte past ASCII is written raw"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9", "UTF-8 is written raw to a terminal of any charset"},
    };
    for (const escape_row &row : rows)
        EXPECT_EQ(escaped(print_name_text, row.in), row.want) << row.fault;
}

TEST(Utf8Sequence, ValidSequencesOnly)
{
    struct row {
        std::string in;
        size_t want_len;
        unsigned want_code;
        const char *fault;
    } rows[] = {
        {"A", 1, 0x41, "ASCII is not one byte"},
        {"\xc3\xa9", 2, 0xe9, "a two-byte form is refused"},
        {"\xe2\x82\xac", 3, 0x20ac, "a three-byte form is refused"},
        {"\xf0\x9f\x98\x80", 4, 0x1f600, "a four-byte form is refused"},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff, "the last code point is refused"},
        {"\xc0\x80", 0, 0, "an overlong zero is taken (C0)"},
        {"\xc1\xbf", 0, 0, "an overlong two-byte form is taken"},
        {"\xe0\x80\xaf", 0, 0, "an overlong three-byte form is taken"},
        {"\xf0\x80\x80\xaf", 0, 0, "an overlong four-byte form is taken"},
        {"\xed\xa0\x80", 0, 0, "a surrogate is taken, and would pass as an escaped byte"},
        {"\xf4\x90\x80\x80", 0, 0, "a code point past U+10FFFF is taken"},
        {"\xf5\x80\x80\x80", 0, 0, "a lead byte past F4 is taken"},
        {"\x80", 0, 0, "a lone continuation byte is taken"},
        {"\xc3", 0, 0, "a sequence cut by the end is read past it"},
        {"\xe2\x82", 0, 0, "a three-byte form cut by the end is read past it"},
        {"\xc3(", 0, 0, "a lead byte before a non-continuation is taken"},
    };
    for (const auto &r : rows) {
        unsigned code = 0;
        size_t n = utf8_sequence((const unsigned char *)r.in.data(), r.in.size(), &code);
        EXPECT_EQ(n, r.want_len) << r.fault;
        if (n != 0) {
            EXPECT_EQ(code, r.want_code) << r.fault;
        }
    }
}

TEST(PrintJsonString, ValidJsonThatGivesTheBytesBack)
{
    const escape_row rows[] = {
        {"unit-7", "\"unit-7\"", "a plain name is changed"},
        {"", "\"\"", "the empty name is no string"},
        {"q\"b\\", "\"q\\\"b\\\\\"", "a quote or backslash ends the string"},
        {"\n\x01\x1f", "\"\\u000a\\u0001\\u001f\"", "a control byte is written raw"},
        {std::string("\0", 1), "\"\\u0000\"", "a zero byte ends the name"},
        {"\x7f", "\"\\u007f\"", "DEL is written raw"},
        {"\xc2\x85", "\"\\u0085\"", "a C1 control (U+0085, a line end to some) is written raw"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "valid UTF-8 is escaped"},
        {"\xff", "\"\\udcff\"", "a byte that is no UTF-8 is lost or written raw"},
        {"\xc3(", "\"\\udcc3(\"", "a cut sequence swallows the next character"},
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\"", "an encoded surrogate is written raw"},
        {"\xc0\x80", "\"\\udcc0\\udc80\"", "an overlong form is written raw"},
        {"\xe2\x82", "\"\\udce2\\udc82\"", "a sequence cut by the end is read past it"},
    };
    for (const escape_row &row : rows)
        EXPECT_EQ(escaped(print_json_string, row.in), row.want) << row.fault;
}
