// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_defaults.cpp - the client's run before any option: the probe, the wait, the devices'
// port and the probes a target. The name-service module probes with these too, so that a
// lookup reaches the devices the client's default run finds. The options only the command
// line sets get theirs in probe_options.cpp, once it is read (options_complete says why).
#include "probe.h"

#include <string.h>

void options_defaults(struct options *o)
{
    memset(o, 0, sizeof *o);
    o->probe_text = PROBE_TOKEN;
    o->wait_ms = DEFAULT_WAIT_MS;
    o->port = DISC_PORT;
    o->probes = DEFAULT_PROBES;
}
