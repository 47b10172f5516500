// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// fuzz_first_word.cpp - the first word of the lookup's output line, for any line and any
// capacity: the first byte of the input chooses the capacity, the rest is the line.
#include "fuzz_check.h"
#include "pellsorn.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static bool is_delimiter(char c)
{
    return c == '\t' || c == ' ' || c == '\n';
}

// 0xa5 is neither a delimiter nor a terminator, so any byte written over it shows.
#define CANARY ((char)0xa5)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // -2 to 253: no room at all, a few bytes, the server's 128, more than any line needs.
    int cap = (int)data[0] - 2;
    size_t line_len = size - 1;
    // Exactly sized, so that a read past the line's terminator or a write past the capacity
    // is caught; a zero byte inside the input ends the line early, as it would for fgets.
    char *line = (char *)malloc(line_len + 1);
    memcpy(line, data + 1, line_len);
    line[line_len] = '\0';
    size_t room = cap > 0 ? (size_t)cap : 1;
    char *buf = (char *)malloc(room);
    memset(buf, CANARY, room);

    int result = first_word(line, buf, cap);

    // The word, found byte by byte: leading delimiters skipped, up to the next one or the end.
    size_t start = 0;
    while (line[start] != '\0' && is_delimiter(line[start]))
        start++;
    size_t end = start;
    while (line[end] != '\0' && !is_delimiter(line[end]))
        end++;
    size_t word_len = end - start;

    FUZZ_CHECK(result == NAME_OK || result == NAME_ERR_NO_WORD, "an unknown result");
    FUZZ_CHECK((result == NAME_ERR_NO_WORD) == (word_len == 0),
               "no word is reported unless the line holds only delimiters");
    size_t kept = 0;
    if (result == NAME_OK && cap > 0) {
        kept = word_len < (size_t)cap - 1 ? word_len : (size_t)cap - 1;
        FUZZ_CHECK(memcmp(buf, line + start, kept) == 0, "the word is not the line's first");
        FUZZ_CHECK(buf[kept] == '\0', "the word is not cut at capacity - 1 and terminated");
        FUZZ_CHECK(strlen(buf) <= (size_t)cap - 1, "the word exceeds capacity - 1");
        FUZZ_CHECK(strcspn(buf, WORD_DELIMITERS) == kept, "the word holds a delimiter");
        kept++;  // the terminator
    }
    for (size_t i = kept; i < room; i++)
        FUZZ_CHECK(buf[i] == CANARY, "a byte outside the word was written (failure or no room)");
    free(buf);
    free(line);
    return 0;
}
