// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_neigh.cpp - a sender's link-layer address, as the kernel's neighbour table has it
// after its reply: read, never asked for by sending anything.
#include "probe.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <string.h>

// /proc/net/arp rather than netlink: it reads the same under every emulator, which netlink's
// neighbour messages do not, and a line is a whole entry.
int neigh_mac(struct in_addr addr, const char *ifname, char mac[MAC_TEXT_BYTES])
{
    FILE *table = fopen("/proc/net/arp", "re");
    if (table == NULL)
        return 0;
    char want[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, want, sizeof want);
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, table) != NULL) {
        char ip[64], hw[64], mask[64], device[64];
        unsigned type, flags;
        // An entry not yet resolved has no ATF_COM, and a link without link-layer addresses
        // (point-to-point) none to show; only an Ethernet-style address of six bytes counts.
        if (sscanf(line, "%63s %x %x %63s %63s %63s", ip, &type, &flags, hw, mask, device) != 6 ||
            strcmp(ip, want) != 0 || strcmp(device, ifname) != 0 || !(flags & ATF_COM) ||
            strlen(hw) != MAC_TEXT_BYTES - 1 || strcmp(hw, "00:00:00:00:00:00") == 0)
            continue;
        for (size_t i = 0; i < MAC_TEXT_BYTES - 1; i++)
            mac[i] = (char)(hw[i] >= 'A' && hw[i] <= 'F' ? hw[i] - 'A' + 'a' : hw[i]);
        mac[MAC_TEXT_BYTES - 1] = '\0';
        found = 1;
    }
    fclose(table);
    return found;
}
