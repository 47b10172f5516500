// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// fuzz_probe.cpp - the judgement of a received datagram, through the server's own receive
// area: a reply is chosen exactly when the text up to the first zero byte is a probe token.
#include "fuzz_check.h"
#include "pellsorn.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static const char kProbe[] = PROBE_TOKEN;
static const char kWakeup[] = PROBE_TOKEN PROBE_WAKEUP_SUFFIX;

static bool text_is(const char *text, size_t len, const char *token)
{
    return len == strlen(token) && memcmp(text, token, len) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // What the kernel leaves of a longer datagram: its first RX_SIZE bytes.
    size_t n = size < RX_SIZE ? size : RX_SIZE;
    // Exactly the server's area, so that a read past it is caught; before the datagram it
    // holds an earlier probe, which a judgement looking past the terminator would see.
    char *rx = (char *)malloc(RX_SIZE + 1);
    for (size_t i = 0; i < RX_SIZE + 1; i++)
        rx[i] = kWakeup[i % (sizeof kWakeup - 1)];
    if (n > 0)
        memcpy(rx, data, n);
    char *before = (char *)malloc(RX_SIZE + 1);
    memcpy(before, rx, RX_SIZE + 1);

    int wanted = datagram_wanted(rx, n);

    const void *zero = n > 0 ? memchr(data, 0, n) : nullptr;
    size_t text_len = zero ? (size_t)((const uint8_t *)zero - data) : n;
    const char *text = (const char *)data;
    bool exact = text_is(text, text_len, kProbe) || text_is(text, text_len, kWakeup);
    FUZZ_CHECK(wanted == 0 || wanted == 1, "the judgement is neither 0 nor 1");
    FUZZ_CHECK(wanted == (exact ? 1 : 0), "a reply is chosen other than for an exact token");
    FUZZ_CHECK(rx[n] == '\0', "the received bytes are not terminated right after them");
    FUZZ_CHECK(memcmp(rx, before, n) == 0 && memcmp(rx + n + 1, before + n + 1, RX_SIZE - n) == 0,
               "the judgement wrote into the receive area beyond the terminator");
    free(before);
    free(rx);
    return 0;
}
