// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// protocol.h - what the daemon and every peer of it (the client, the name-service module, the
// benchmark's client) must agree on: the port, the probe texts, the reply's prefix and the
// sizes of both. These are on the wire and must not change; INTERFACES.md lists them with the
// other texts that other programs read.
#ifndef PELLSORN_PROTOCOL_H
#define PELLSORN_PROTOCOL_H

#define DISC_PORT 7877u                 // UDP port, host byte order
#define PROBE_TOKEN "vork discovery"    // 14 bytes, the probe
#define PROBE_WAKEUP_SUFFIX "wakeup"    // appended to PROBE_TOKEN for the second probe form
#define PROBE_WAKEUP_TOKEN PROBE_TOKEN PROBE_WAKEUP_SUFFIX
#define REPLY_PREFIX "name:"            // the reply: this, then the name, no terminator
#define REPLY_PREFIX_LEN (sizeof REPLY_PREFIX - 1)
// Bytes of a datagram the daemon judges: a probe is the text up to the first zero byte of its
// first RX_SIZE bytes; the rest is dropped.
#define RX_SIZE 128
#define NAME_SIZE 128                   // bytes, the longest name and its terminating zero
#define REPLY_MAX (REPLY_PREFIX_LEN + NAME_SIZE - 1)  // bytes, the longest reply: 132

#endif
