// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// pellsorn-probe - finds devices: probes every network of the host (or the interfaces or the
// one address named) several times over the wait and prints each device as it answers. This
// file wires the parts together and gives the process its status.
#include "probe.h"

#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (process_descriptors_ready() != 0)
        return EXIT_OUTPUT;
    struct options o;
    options_defaults(&o);
    int parsed = options_parse(argc, argv, &o);
    int status;
    struct target_list targets;
    memset(&targets, 0, sizeof targets);
    if (parsed > 0)
        status = EXIT_ANSWERED;
    else if (parsed < 0)
        status = EXIT_USAGE;
    else if (targets_find(&o, &targets) != 0)
        status = EXIT_NOT_SENT;
    else if (o.watch)
        status = watch_run(&o, &targets);
    else
        status = find_run(&o, &targets);
    if (output_check() != 0)
        status = EXIT_OUTPUT;
    targets_free(&targets);
    free(o.interfaces);
    free(o.addresses);
    free(o.broadcasts);
    free(o.excludes);
    free(o.file_text);
    return status;
}
