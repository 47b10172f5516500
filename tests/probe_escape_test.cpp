// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_escape_test.cpp - the client's escaping of what devices send: a name as one terminal
// field (UTF-8 as it is where the terminal reads UTF-8), the UTF-8 reader, a name as a JSON
// string, and the name's JSON members as four strict parsers read them.
#include "probe.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

// What an escaping routine writes for len bytes of text, caught in memory.
static std::string escaped(void (*escape)(FILE *, const char *, size_t), const std::string &in)
{
    char *buf = NULL;
    size_t size = 0;
    // open_memstream keeps buf and size pointing at what the stream has written, so both belong to
    // this function and are filled in by the library, not by the escaping routine.
    FILE *out = open_memstream(&buf, &size);
    escape(out, in.data(), in.size());
    // The close has to come before buf and size are read, because they are brought up to date only
    // by a flush or a close.
    fclose(out);
    // Taking the size instead of stopping at a zero byte means that a zero written raw stays in
    // the result, which then differs from the expected text.
    std::string text(buf, size);
    free(buf);
    return text;
}

// One case of a table. The input is a std::string so that it can hold a zero byte; a row that
// needs one gives the length too, as in std::string("a\0b", 3), since a bare literal would end at
// the zero.
struct escape_row {
    std::string in;
    const char *want;
    // Says what has gone wrong when the row fails, and is printed with the failed check.
    const char *fault;
};

// The bytes an escaped text field stands for: \xNN is the byte NN, "" the empty name, and
// every other byte itself.
static std::string text_decoded(const std::string &text)
{
    // This test comes before the loop, which would return two quote characters. It is unambiguous
    // because a name that really is two quotes is expected as \x22\x22.
    if (text == "\"\"")
        return "";
    std::string bytes;
    for (size_t i = 0; i < text.size(); i++) {
        // The bound makes sure that both digits exist: for \x5c alone, i is 0 and the size 4, so 3
        // < 4 holds. A backslash without that form counts as itself.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            // Exactly two digits are read, so \x0ac gives a line feed and then the letter c. The
            // cast turns a value such as 255 back into the char that the input holds for byte ff.
            bytes += (char)strtol(text.substr(i + 2, 2).c_str(), NULL, 16);
            // Three here and one from the loop step over the four characters of the escape.
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// Checks each row twice: against the text expected, and by decoding that text back to the input,
// so that no two names can share a form. For example, "a b" must give a\x20b, and that must decode
// to "a b" again.
static void check_text_rows(int utf8, const escape_row *rows, size_t count)
{
    // print_name_text is given no charset, so the mode is set here before the first row. Each
    // table sets its own, and the tests using this function do not depend on their order.
    print_text_charset(utf8);
    for (size_t i = 0; i < count; i++) {
        std::string text = escaped(print_name_text, rows[i].in);
        EXPECT_EQ(text, rows[i].want) << rows[i].fault;
        EXPECT_EQ(text_decoded(text), rows[i].in) << rows[i].fault << ", and the text is not the bytes received";
    }
}

// Rows for a terminal that does not read UTF-8: bytes from 80 up are expected as \xNN even where
// they form a valid character. A doubled backslash in the expected column is one backslash in the
// output.
static const escape_row text_rows[] = {
    {"unit-7", "unit-7", "a plain name is changed"},
    {"", "\"\"", "the empty name prints as nothing"},
    {"\"\"", "\\x22\\x22", "a name of two quotes prints as the empty name"},
    {"a b", "a\\x20b", "a space splits the line into more fields"},
    {"a\tb\nc", "a\\x09b\\x0ac", "a tab or line feed reaches the terminal"},
    {"\x1b[2J", "\\x1b[2J", "an escape sequence reaches the terminal"},
    {"back\\slash", "back\\x5cslash", "a backslash makes the escaping ambiguous"},
    {std::string("a\0b", 3), "a\\x00b", "a zero byte ends the name"},
    {"\x7f\x80\xff", "\\x7f\\x80\\xff", "DEL or a byte past ASCII is written raw"},
    {"caf\xc3\xa9", "caf\\xc3\\xa9", "UTF-8 is written raw to a terminal whose charset is another"},
    {"K\xc3\xbc\xc2\x9b", "K\\xc3\\xbc\\xc2\\x9b",
     "a UTF-8 byte that is a C1 control in ISO 8859 (0x9b, CSI) reaches such a terminal"},
};

TEST(PrintNameText, OneFieldWithoutControlBytes)
{
    check_text_rows(0, text_rows, sizeof text_rows / sizeof text_rows[0]);
}

// Rows for a terminal that reads UTF-8. An escaped character is written byte by byte, so U+009B
// becomes \xc2\x9b. Some literals are split, as in "K\xc3\xbc" "che", because a C++ hex escape
// takes in all the hex digits that follow it, and the c of "che" is one.
static const escape_row utf8_text_rows[] = {
    {"K\xc3\xbc" "che", "K\xc3\xbc" "che", "a valid UTF-8 name is hex-escaped"},
    {"emoji-\xf0\x9f\x98\x80", "emoji-\xf0\x9f\x98\x80", "a four-byte character is hex-escaped"},
    {"\xe2\x80\x90\xe2\x81\xa5\xef\xbf\xbd", "\xe2\x80\x90\xe2\x81\xa5\xef\xbf\xbd",
     "a character beside the escaped ranges (U+2010, U+2065, U+FFFD) is escaped"},
    {"a b\\\"", "a\\x20b\\x5c\\x22", "space, backslash or quote written raw in UTF-8 mode"},
    {"\x1b[2J\x7f", "\\x1b[2J\\x7f", "C0 or DEL reaches the terminal in UTF-8 mode"},
    {"\xc2\x9b" "1m", "\\xc2\\x9b" "1m", "a C1 control (U+009B, CSI) reaches the terminal"},
    {"\xc2\x85", "\\xc2\\x85", "U+0085, a line end to some, reaches the terminal"},
    {"\xd8\x9c", "\\xd8\\x9c", "U+061C (Arabic letter mark) reorders the line"},
    {"a\xe2\x80\x8b" "b\xe2\x80\x8f", "a\\xe2\\x80\\x8b" "b\\xe2\\x80\\x8f",
     "U+200B or U+200F, invisible, hides where the name differs"},
    {"\xe2\x80\xaa\xe2\x80\xae" "evil", "\\xe2\\x80\\xaa\\xe2\\x80\\xae" "evil",
     "U+202A to U+202E (embeddings, RLO) reverse the line"},
    {"\xe2\x81\xa0\xe2\x81\xa4", "\\xe2\\x81\\xa0\\xe2\\x81\\xa4", "U+2060 to U+2064 hide text"},
    {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9",
     "U+2066 to U+2069 (isolates) reorder the line"},
    {"\xef\xbb\xbf" "x", "\\xef\\xbb\\xbf" "x", "U+FEFF, invisible, reaches the terminal"},
    {"a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8" "b", "U+2028 (line separator) splits the line"},
    {"a\xc2\xa0" "b\xe3\x80\x80", "a\\xc2\\xa0" "b\\xe3\\x80\\x80",
     "a Unicode space (U+00A0, U+3000) splits the name into fields"},
    {"\xef\xb7\x90\xef\xbf\xbe\xef\xbf\xbf",
     "\\xef\\xb7\\x90\\xef\\xbf\\xbe\\xef\\xbf\\xbf",
     "a non-character (U+FDD0, U+FFFE, U+FFFF) written raw"},
    {"\xf0\x9f\xbf\xbf\xf4\x8f\xbf\xbf", "\\xf0\\x9f\\xbf\\xbf\\xf4\\x8f\\xbf\\xbf",
     "a non-character past the first plane (U+1FFFF, U+10FFFF) written raw"},
    {"caf\xc3\xa9\xff", "caf\xc3\xa9\\xff", "a stray byte after valid UTF-8 written raw"},
    {"latin1-\xe9t\xe9", "latin1-\\xe9t\\xe9", "a Latin-1 byte (an invalid sequence) written raw"},
    {"\xc3(", "\\xc3(", "a cut sequence swallows the next character"},
    {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf", "an overlong form written raw"},
    {"\xed\xa0\x80", "\\xed\\xa0\\x80", "an encoded surrogate written raw"},
    {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "a code point past U+10FFFF written raw"},
    {"x\xe2\x82", "x\\xe2\\x82", "a sequence cut by the end read past it, or written raw"},
};

// A terminal that reads UTF-8: what people read as they are, the rest byte by byte.
TEST(PrintNameText, Utf8AsItIsButNothingThatActsOrHides)
{
    check_text_rows(1, utf8_text_rows, sizeof utf8_text_rows / sizeof utf8_text_rows[0]);
}

TEST(Utf8Sequence, ValidSequencesOnly)
{
    // want_len is the number of bytes the sequence takes, with 0 for one that is refused.
    // want_code is the code point: e2 82 ac carries the bits 2, 02 and 2c, which make 20ac.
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
        // The code point is compared only for an accepted sequence; the 0 in a refused row is a
        // filler.
        if (n != 0) {
            EXPECT_EQ(code, r.want_code) << r.fault;
        }
    }
}

static const escape_row json_rows[] = {
    {"unit-7", "\"unit-7\"", "a plain name is changed"},
    {"", "\"\"", "the empty name is no string"},
    {"q\"b\\", "\"q\\\"b\\\\\"", "a quote or backslash ends the string"},
    {"\n\x01\x1f", "\"\\u000a\\u0001\\u001f\"", "a control byte is written raw"},
    {std::string("\0", 1), "\"\\u0000\"", "a zero byte ends the name"},
    {"\x7f", "\"\\u007f\"", "DEL is written raw"},
    {"\xc2\x85", "\"\\u0085\"", "a C1 control (U+0085, a line end to some) is written raw"},
    {"caf\xc3\xa9 \xe2\x82\xac\xc2\xa0\xef\xbf\xbe", "\"caf\xc3\xa9 \xe2\x82\xac\xc2\xa0\xef\xbf\xbe\"",
     "valid UTF-8 (a space, a non-character) is escaped"},
    {"\xe2\x80\xae\xe2\x81\xa6\xef\xbb\xbf\xd8\x9c", "\"\\u202e\\u2066\\ufeff\\u061c\"",
     "a bidirectional or invisible control is written raw, and reorders the line shown"},
    {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"", "a line separator is written raw"},
    {"\xff", "\"\\ufffd\"", "a byte that is no UTF-8 is lost, written raw or as a lone surrogate"},
    {"latin1-\xe9t\xe9", "\"latin1-\\ufffdt\\ufffd\"", "a Latin-1 byte is not one U+FFFD"},
    {"\xc3(", "\"\\ufffd(\"", "a cut sequence swallows the next character"},
    {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "an encoded surrogate is written raw"},
    {"\xc0\x80", "\"\\ufffd\\ufffd\"", "an overlong form is written raw"},
    {"\xe2\x82", "\"\\ufffd\\ufffd\"", "a sequence cut by the end is read past it"},
};

TEST(PrintJsonString, ValidJsonWithoutLoneSurrogates)
{
    for (const escape_row &row : json_rows)
        EXPECT_EQ(escaped(print_json_string, row.in), row.want) << row.fault;
}

static const escape_row name_rows[] = {
    {"unit-7", "\"name\": \"unit-7\"", "name_hex beside a valid name"},
    {"", "\"name\": \"\"", "name_hex beside the empty name"},
    {"K\xc3\xbc" "che", "\"name\": \"K\xc3\xbc" "che\"", "name_hex beside valid UTF-8"},
    {"latin1-\xe9t\xe9", "\"name\": \"latin1-\\ufffdt\\ufffd\", \"name_hex\": \"6c6174696e312de974e9\"",
     "the bytes of a name that is no UTF-8 lost"},
    {std::string("\0\xc0\xaf\xAB", 4), "\"name\": \"\\u0000\\ufffd\\ufffd\\ufffd\", \"name_hex\": \"00c0afab\"",
     "name_hex not lower case, or cut at a zero byte"},
};

TEST(PrintJsonName, NameHexOnlyWhenTheNameIsNoUtf8)
{
    for (const escape_row &row : name_rows)
        EXPECT_EQ(escaped(print_json_name, row.in), row.want) << row.fault;
}

// What "name" holds for a strict parser: each byte outside valid UTF-8 as U+FFFD.
static std::string replaced(const std::string &in)
{
    std::string out;
    // The step is left to the body, since it is one to four bytes long.
    for (size_t i = 0; i < in.size();) {
        unsigned code;
        // Only the bytes that remain are offered, so a sequence cut by the end is refused. Only
        // the length is used here, not the code point.
        size_t n = utf8_sequence((const unsigned char *)in.data() + i, in.size() - i, &code);
        out += n ? in.substr(i, n) : "\xef\xbf\xbd";
        // A refused byte moves the position by one, so e2 82 at the end gives two U+FFFD, as the
        // JSON rows expect.
        i += n ? n : 1;
    }
    return out;
}

static std::string hex(const std::string &bytes)
{
    std::string out;
    char two[3];
    // The bytes are taken as unsigned because a negative char would be widened to a negative int,
    // and e9 would print as ffffffe9, cut to ff by the buffer.
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// The parsers, each reading one record a line and printing, a line each, the hexadecimal of
// the name's UTF-8 and name_hex or "-". Each refuses what its strict reading refuses: Python
// a lone surrogate when it encodes the name, Perl's JSON::PP and jq the line, Node a lone
// surrogate by a pattern (Debian 12's Node 18 has no isWellFormed).
static const struct {
    const char *name;
    // A shell command that reads the records from standard input. The jq one passes the name on in
    // base64, which has no space or line feed, so that the line splits cleanly into two fields
    // even for an empty name.
    const char *command;
} parsers[] = {
    {"python3 json",
     "python3 -c 'import json, sys\n"
     "for line in sys.stdin:\n"
     "    o = json.loads(line, strict=True)\n"
     "    print(o[\"name\"].encode(\"utf-8\").hex(), o.get(\"name_hex\", \"-\"))'"},
    {"jq",
     "jq -r '\"\\(.name | @base64) \\(.name_hex // \"-\")\"' | "
     "python3 -c 'import base64, sys\n"
     "for line in sys.stdin:\n"
     "    b, h = line.rstrip(\"\\n\").split(\" \")\n"
     "    print(base64.b64decode(b).hex(), h)'"},
    {"perl JSON::PP",
     "perl -MJSON::PP -ne 'my $o = JSON::PP->new->utf8->decode($_); my $n = $o->{name}; "
     "utf8::encode($n); print unpack(\"H*\", $n), \" \", $o->{name_hex} // \"-\", \"\\n\"'"},
    {"node JSON.parse",
     "node -e 'for (const line of require(\"fs\").readFileSync(0, \"utf8\").split(\"\\n\")) {"
     " if (!line) continue; const o = JSON.parse(line);"
     " if (/[\\uD800-\\uDBFF](?![\\uDC00-\\uDFFF])|(?<![\\uD800-\\uDBFF])[\\uDC00-\\uDFFF]/.test(o.name))"
     " throw new Error(\"lone surrogate\");"
     " console.log(Buffer.from(o.name, \"utf8\").toString(\"hex\"), o.name_hex ?? \"-\"); }'"},
};

// Every row of the escaping tables, as a whole record, through every parser.
TEST(PrintJsonName, EveryStrictParserReadsEveryRow)
{
    // The tables differ in length, so each is paired with its row count. make_pair turns each
    // array into a pointer, which gives the pairs one type and lets a single list hold them.
    std::vector<std::string> every_name;
    for (const auto &table : {std::make_pair(text_rows, sizeof text_rows / sizeof text_rows[0]),
                              std::make_pair(utf8_text_rows, sizeof utf8_text_rows / sizeof utf8_text_rows[0]),
                              std::make_pair(json_rows, sizeof json_rows / sizeof json_rows[0]),
                              std::make_pair(name_rows, sizeof name_rows / sizeof name_rows[0])})
        for (size_t i = 0; i < table.second; i++)
            every_name.push_back(table.first[i].in);
    // mkstemp writes the name it picks over the X's, so this is a writable array, and the commands
    // and the unlink below use the changed name.
    char path[] = "/tmp/probe-escape-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *records = fdopen(fd, "w");
    std::string want;
    for (const std::string &name : every_name) {
        // print_json_name writes no comma around its members, so the text before and after
        // supplies them. A line feed in a name is escaped, which keeps each record on one line.
        fputs("{\"address\": \"10.0.0.1\", ", records);
        print_json_name(records, name.data(), name.size());
        fputs(", \"interface\": \"eth0\", \"mac\": null, \"ms\": 1.0}\n", records);
        // For "latin1-\xe9t\xe9" the line expected is 6c6174696e312defbfbd74efbfbd, a space, and
        // 6c6174696e312de974e9. A valid name has "-" as its second field.
        want += hex(replaced(name)) + " " + (utf8_valid(name.data(), name.size()) ? "-" : hex(name)) + "\n";
    }
    // Closing writes out what is still buffered, and must come before the parsers open the file by
    // its path.
    fclose(records);
    for (const auto &parser : parsers) {
        // The braces make the redirections cover a whole pipeline. Without them the file would go
        // to the last command only, and jq would not read it. Errors join the output, so a
        // complaint from jq shows in the comparison even though the pipeline's status is that of
        // python3.
        std::string command = std::string("{ ") + parser.command + "; } <" + path + " 2>&1";
        FILE *out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string got;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;)
            got.append(buf, n);
        // The output has been read to its end by now; pclose waits for the command and returns its
        // status.
        int status = pclose(out);
        // A failed check here does not end the test, so the remaining parsers still run and the
        // file is removed after them.
        EXPECT_EQ(status, 0) << parser.name << " refused a record (scripts/lib.sh installs it): " << got;
        EXPECT_EQ(got, want) << parser.name << " reads a name otherwise than the client means it";
    }
    unlink(path);
}
