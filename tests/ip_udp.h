// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// ip_udp.h - an IPv4 + UDP datagram built by hand, for the tests that send what no UDP socket
// would: a forged source, a probe from 0.0.0.0. The header checksum is filled in; the UDP
// checksum is left out, which IPv4 allows.
#ifndef PELLSORN_TESTS_IP_UDP_H
#define PELLSORN_TESTS_IP_UDP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <stdint.h>
#include <string.h>

#define IP_UDP_HEADERS (sizeof(struct iphdr) + sizeof(struct udphdr))  // bytes

// The datagram into out (room bytes): its length, or 0 when the payload does not fit.
static inline size_t ip_udp_build(unsigned char *out, size_t room, struct in_addr src,
                                  uint16_t sport, struct in_addr dst, uint16_t dport,
                                  const void *payload, size_t n)
{
    if (room < IP_UDP_HEADERS || n > room - IP_UDP_HEADERS)
        return 0;
    struct iphdr ip;
    memset(&ip, 0, sizeof ip);
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons((uint16_t)(IP_UDP_HEADERS + n));
    ip.id = htons(7877);
    ip.saddr = src.s_addr;
    ip.daddr = dst.s_addr;
    uint32_t sum = 0;
    unsigned char words[sizeof ip];
    memcpy(words, &ip, sizeof ip);
    for (size_t i = 0; i + 1 < sizeof words; i += 2)
        sum += (uint32_t)(words[i] << 8 | words[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip.check = htons((uint16_t)~sum);
    struct udphdr udp;
    memset(&udp, 0, sizeof udp);
    udp.source = htons(sport);
    udp.dest = htons(dport);
    udp.len = htons((uint16_t)(sizeof udp + n));
    memcpy(out, &ip, sizeof ip);
    memcpy(out + sizeof ip, &udp, sizeof udp);
    memcpy(out + IP_UDP_HEADERS, payload, n);
    return IP_UDP_HEADERS + n;
}

#endif
