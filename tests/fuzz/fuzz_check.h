// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// fuzz_check.h - what a fuzz target does when a contract does not hold: say which, and abort,
// so that libFuzzer keeps the input that broke it.
#ifndef PELLSORN_FUZZ_CHECK_H
#define PELLSORN_FUZZ_CHECK_H

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(cond, what)                                                    \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "contract broken: %s (%s, line %d)\n", (what), #cond, \
                    __LINE__);                                                    \
            abort();                                                              \
        }                                                                         \
    } while (0)

#endif
