// SPDX-License-Identifier: MIT
// fuzz_reply.cpp - the judgement of a received datagram that the client and the name-service
// module share: a reply exactly when the datagram was not cut and starts with the prefix, its
// name then all that follows, inside the datagram; anything else one kind of odd datagram.
#include "fuzz_check.h"
#include "probe.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks recvmsg's flags; the rest is the datagram, in a buffer of its own
    // size, so that a read past it is caught.
    int flags = size > 0 && (data[0] & 1) ? MSG_TRUNC : 0;
    size_t n = size > 0 ? size - 1 : 0;
    char *buf = (char *)malloc(n > 0 ? n : 1);
    if (n > 0)
        memcpy(buf, data + 1, n);
    const char *name = NULL;
    size_t len = 0;
    unsigned kind = reply_parse(buf, n, flags, &name, &len);
    int is_reply = !flags && n >= REPLY_PREFIX_LEN &&
                   memcmp(data + 1, REPLY_PREFIX, REPLY_PREFIX_LEN) == 0;
    FUZZ_CHECK((kind == 0) == (is_reply != 0), "a reply judged odd, or an odd datagram a reply");
    if (kind == 0) {
        FUZZ_CHECK(name == buf + REPLY_PREFIX_LEN && len == n - REPLY_PREFIX_LEN,
                   "the name is not all that follows the prefix");
    } else {
        FUZZ_CHECK(kind == (flags ? NOTED_TOO_LONG : NOTED_NO_REPLY),
                   "an odd datagram of the wrong kind");
    }
    free(buf);
    return 0;
}
