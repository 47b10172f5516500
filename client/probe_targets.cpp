// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe_targets.cpp - where the probes go: each network of each interface wanted, at its
// broadcast address, or the addresses given (as the ranges' parser reads them), by the routes
// or out of each interface named; and why a named interface gets no probe.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <stdlib.h>
#include <string.h>

static struct in_addr address_of(const struct sockaddr *sa)
{
    return ((const struct sockaddr_in *)(const void *)sa)->sin_addr;
}

static int is_ipv4(const struct ifaddrs *ifa)
{
    return ifa->ifa_addr != NULL && ifa->ifa_addr->sa_family == AF_INET;
}

// The interface an address belongs to: a labelled alias such as "eth0:1" is eth0's, and a
// device's name cannot hold a ':'.
static void device_of(const char *label, char device[IFNAMSIZ])
{
    size_t n = strcspn(label, ":");
    if (n >= IFNAMSIZ)
        n = IFNAMSIZ - 1;
    memcpy(device, label, n);
    device[n] = '\0';
}

static int is_own_address(const struct ifaddrs *list, struct in_addr a)
{
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next)
        if (is_ipv4(ifa) && address_of(ifa->ifa_addr).s_addr == a.s_addr)
            return 1;
    return 0;
}

// The broadcast of an address's network. The one set on it unless that is none, 0.0.0.0 or
// an address of this host (what an address added without "brd" shows); else the network's
// own from the netmask; a /31 or /32 has none, and gets the limited broadcast, which the
// caller pins to the interface.
static struct in_addr broadcast_of(const struct ifaddrs *list, const struct ifaddrs *ifa)
{
    struct in_addr own = address_of(ifa->ifa_addr);
    if (ifa->ifa_broadaddr != NULL && ifa->ifa_broadaddr->sa_family == AF_INET) {
        struct in_addr set = address_of(ifa->ifa_broadaddr);
        if (set.s_addr != htonl(INADDR_ANY) && !is_own_address(list, set))
            return set;
    }
    uint32_t mask = ifa->ifa_netmask != NULL ? ntohl(address_of(ifa->ifa_netmask).s_addr) : ~0u;
    struct in_addr network;
    network.s_addr = htonl(ntohl(own.s_addr) | ~mask);
    if (~mask > 1u && !is_own_address(list, network))
        return network;
    network.s_addr = htonl(INADDR_BROADCAST);
    return network;
}

// A new target, no check for one like it (NULL: out of memory, said).
static struct target *target_append(struct target_list *t, const struct sockaddr_in *to,
                                    struct in_addr source, unsigned ifindex, const char *ifname)
{
    if (t->count == t->room) {
        size_t room = t->room ? t->room * 2 : 16;
        struct target *more = (struct target *)realloc(t->items, room * sizeof *more);
        if (more == NULL) {
            say("out of memory");
            return NULL;
        }
        t->items = more;
        t->room = room;
    }
    struct target *n = &t->items[t->count++];
    *n = {};
    n->to = *to;
    n->source = source;
    n->ifindex = ifindex;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &to->sin_addr, addr, sizeof addr);
    if (ifname != NULL)
        snprintf(n->label, sizeof n->label, "%s on %s", addr, ifname);
    else
        snprintf(n->label, sizeof n->label, "%s", addr);
    return n;
}

static int add_target(struct target_list *t, const struct sockaddr_in *to, struct in_addr source,
                      unsigned ifindex, const char *ifname)
{
    for (size_t i = 0; i < t->count; i++)
        if (t->items[i].ifindex == ifindex && t->items[i].to.sin_addr.s_addr == to->sin_addr.s_addr)
            return 0;  // a second address of the interface in the same network
    return target_append(t, to, source, ifindex, ifname) != NULL ? 0 : -1;
}

// Whether an address belongs to the interface named: by its own name or by the address's
// alias label.
static int belongs_to(const struct ifaddrs *ifa, const char *name)
{
    char device[IFNAMSIZ];
    device_of(ifa->ifa_name, device);
    return strcmp(device, name) == 0 || strcmp(ifa->ifa_name, name) == 0;
}

// The -x pattern that leaves an address's interface out (by its name or its alias label), or
// NULL.
static const char *excluded_by(const struct options *o, const struct ifaddrs *ifa)
{
    char device[IFNAMSIZ];
    device_of(ifa->ifa_name, device);
    for (int i = 0; i < o->exclude_count; i++)
        if (fnmatch(o->excludes[i], device, 0) == 0 || fnmatch(o->excludes[i], ifa->ifa_name, 0) == 0)
            return o->excludes[i];
    return NULL;
}

static int interface_wanted(const struct options *o, const struct ifaddrs *ifa)
{
    if (excluded_by(o, ifa) != NULL)
        return 0;
    if (o->interface_count == 0)
        return 1;
    for (int i = 0; i < o->interface_count; i++)
        if (belongs_to(ifa, o->interfaces[i]))
            return 1;
    return 0;
}

static int is_probed(const struct ifaddrs *ifa)
{
    return is_ipv4(ifa) && (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_BROADCAST) &&
           !(ifa->ifa_flags & IFF_LOOPBACK);
}

// Why an interface gets no probe of a run without ADDRESS; NULL when it gets one.
static const char *left_out_because(const struct ifaddrs *list, const char *name)
{
    const char *why = "no such interface";
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        if (!belongs_to(ifa, name))
            continue;
        if (is_probed(ifa))
            return NULL;
        if (!(ifa->ifa_flags & IFF_UP))
            why = "down";
        else if (ifa->ifa_flags & IFF_LOOPBACK)
            why = "loopback";
        else if (ifa->ifa_flags & IFF_POINTOPOINT)
            why = "point-to-point";
        else if (!(ifa->ifa_flags & IFF_BROADCAST))
            why = "not broadcast-capable";
        else
            why = "no IPv4 address";
    }
    return why;
}

static void report_unusable(const struct options *o, const char *name, const char *why)
{
    if (!o->quiet)
        say("interface %s: %s, not probed", name, why);
}

// A run without -i that found nothing: each interface of the host, once, and why it was
// left out, one line each, for a reader who sees only that nothing was probed.
static void report_every_interface(const struct options *o, const struct ifaddrs *list)
{
    if (o->quiet)
        return;
    say("no interface to probe; each one left out, and why:");
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        char device[IFNAMSIZ];
        device_of(ifa->ifa_name, device);
        const struct ifaddrs *first = list;
        while (first != ifa && !belongs_to(first, device))
            first = first->ifa_next;
        const char *why = left_out_because(list, device);
        if (first == ifa && why != NULL)
            report_unusable(o, device, why);
    }
}

// The first IPv4 address of an interface, the source of a probe pinned to it (0: any).
static struct in_addr first_address(const struct ifaddrs *list, const char *name)
{
    struct in_addr any = {htonl(INADDR_ANY)};
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next)
        if (is_ipv4(ifa) && belongs_to(ifa, name))
            return address_of(ifa->ifa_addr);
    return any;
}

// Whether an address given is a broadcast: the limited one, a multicast group, or one that
// this client would probe a local network at.
static int is_broadcast(const struct ifaddrs *list, struct in_addr a)
{
    if (a.s_addr == htonl(INADDR_BROADCAST) || IN_MULTICAST(ntohl(a.s_addr)))
        return 1;
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next)
        if (is_probed(ifa) && broadcast_of(list, ifa).s_addr == a.s_addr)
            return 1;
    return 0;
}

// Every IPv4 network of every interface, whatever its state: a reply from none of those of
// the interface it came by is from off the link.
static int host_networks(const struct ifaddrs *list, struct target_list *t)
{
    size_t n = 0;
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next)
        n += is_ipv4(ifa) && ifa->ifa_netmask != NULL;
    t->networks = (struct network *)calloc(n ? n : 1, sizeof *t->networks);
    if (t->networks == NULL) {
        say("out of memory");
        return -1;
    }
    char device[IFNAMSIZ];
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        if (!is_ipv4(ifa) || ifa->ifa_netmask == NULL)
            continue;
        device_of(ifa->ifa_name, device);
        struct network *w = &t->networks[t->network_count++];
        w->ifindex = if_nametoindex(device);
        w->mask = ntohl(address_of(ifa->ifa_netmask).s_addr);
        w->own = ntohl(address_of(ifa->ifa_addr).s_addr);
        w->net = w->own & w->mask;
        if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr != NULL &&
            ifa->ifa_broadaddr->sa_family == AF_INET)
            w->broadcast = ntohl(address_of(ifa->ifa_broadaddr).s_addr);
        w->loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    }
    return 0;
}

// With -v, each interface -x leaves out, once however many addresses it has.
static void say_excluded(const struct options *o, const struct ifaddrs *list)
{
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        const char *pattern = is_probed(ifa) ? excluded_by(o, ifa) : NULL;
        if (pattern == NULL)
            continue;
        char device[IFNAMSIZ], earlier[IFNAMSIZ];
        device_of(ifa->ifa_name, device);
        int said = 0;
        for (const struct ifaddrs *e = list; e != ifa && !said; e = e->ifa_next) {
            device_of(e->ifa_name, earlier);
            said = is_probed(e) && excluded_by(o, e) != NULL && strcmp(earlier, device) == 0;
        }
        if (!said)
            say("interface %s: left out by -x %s", device, pattern);
    }
}

// The reverse-path filter of an interface as the kernel applies it (the higher of "all" and
// its own), or -1 when it cannot be read.
static int rp_filter_of(const char *device)
{
    int value = -1;
    const char *names[] = {"all", device};
    for (size_t i = 0; i < 2; i++) {
        char path[64 + IFNAMSIZ];
        snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s/rp_filter", names[i]);
        FILE *f = fopen(path, "re");
        int v = -1;
        if (f != NULL && fscanf(f, "%d", &v) == 1 && v > value)
            value = v;
        if (f != NULL)
            fclose(f);
    }
    return value;
}

// With -v, once an interface: a strict reverse-path filter drops every reply from an address
// off the interface's networks before the client sees it, which is all -L looks for.
static void say_strict_rp_filter(const struct options *o, const struct target_list *t, unsigned ifindex,
                                 const char *device)
{
    for (size_t i = 0; i < t->count; i++)
        if (t->items[i].ifindex == ifindex && t->items[i].to.sin_addr.s_addr == htonl(INADDR_BROADCAST))
            return;  // said with the interface's first address
    if (o->verbose && !o->quiet && rp_filter_of(device) == 1)
        say("interface %s: rp_filter is 1 (strict), which drops the replies of devices off its "
            "networks: -L finds them only with 0 or 2 (net.ipv4.conf.%s.rp_filter)", device, device);
}

// -L: the limited broadcast out of each interface wanted, from each of its addresses, for a
// device whose address is in none of the interface's networks: it hears the limited
// broadcast, which needs no route, whatever the probe's source.
static int link_targets(const struct options *o, const struct ifaddrs *list,
                        struct sockaddr_in *to, struct target_list *t)
{
    char device[IFNAMSIZ];
    to->sin_addr.s_addr = htonl(INADDR_BROADCAST);
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        if (!is_probed(ifa) || !interface_wanted(o, ifa))
            continue;
        device_of(ifa->ifa_name, device);
        unsigned ifindex = if_nametoindex(device);
        struct in_addr source = address_of(ifa->ifa_addr);
        say_strict_rp_filter(o, t, ifindex, device);
        int known = 0;
        for (size_t i = 0; i < t->count && !known; i++)
            known = t->items[i].ifindex == ifindex && t->items[i].to.sin_addr.s_addr == to->sin_addr.s_addr &&
                    t->items[i].source.s_addr == source.s_addr;
        if (!known && target_append(t, to, source, ifindex, ifa->ifa_name) == NULL)
            return -1;
    }
    return 0;
}

// Where a probe to an address given goes out: each -i interface, once, from its first
// address; without -i, by the routes (index 0, from any address, no name).
struct outlet {
    unsigned ifindex;
    struct in_addr source;
    const char *name;
};

// The outlets, in *out (the caller frees it): their count, 0 when no -i interface can be
// probed (each said), -1 without memory (said).
static int outlets_find(const struct options *o, const struct ifaddrs *list, struct outlet **out)
{
    size_t room = o->interface_count > 0 ? (size_t)o->interface_count : 1;
    struct outlet *w = (struct outlet *)calloc(room, sizeof *w);
    *out = w;
    if (w == NULL) {
        say("out of memory");
        return -1;
    }
    if (o->interface_count == 0)
        return 1;  // calloc: index 0, source any, no name
    int found = 0;
    for (int i = 0; i < o->interface_count; i++) {
        unsigned index = if_nametoindex(o->interfaces[i]);
        int again = 0;
        for (int k = 0; k < found && !again; k++)
            again = w[k].ifindex == index;
        struct in_addr first = first_address(list, o->interfaces[i]);
        // A probe from 0.0.0.0 is one that no device answers.
        if (index == 0) {
            report_unusable(o, o->interfaces[i], "no such interface");
        } else if (first.s_addr == htonl(INADDR_ANY)) {
            report_unusable(o, o->interfaces[i], "no IPv4 address");
        } else if (!again) {
            w[found].ifindex = index;
            w[found].source = first;
            w[found++].name = o->interfaces[i];
        }
    }
    return found;
}

// The address given: by the routes, or out of each interface named.
static int address_targets(const struct options *o, const struct ifaddrs *list,
                           const struct sockaddr_in *to, struct target_list *t)
{
    t->unicast = !is_broadcast(list, to->sin_addr);
    struct outlet *w = NULL;
    int n = outlets_find(o, list, &w);
    int result = n > 0 ? 0 : -1;
    for (int i = 0; result == 0 && i < n; i++)
        result = add_target(t, to, w[i].source, w[i].ifindex, w[i].name);
    free(w);
    return result;
}

// One address of -b or of the address texts, out of each outlet.
static int push(struct target_list *t, const struct outlet *w, int n, struct sockaddr_in *to,
                uint32_t addr, int kind)
{
    to->sin_addr.s_addr = htonl(addr);
    for (int i = 0; i < n; i++) {
        struct target *added = target_append(t, to, w[i].source, w[i].ifindex, w[i].name);
        if (added == NULL)
            return -1;
        added->kind = kind;
    }
    return 0;
}

// Every address of -b and of the address texts given, each out of each outlet.
static int address_list_targets(const struct options *o, const struct ifaddrs *list,
                                struct sockaddr_in *to, struct target_list *t)
{
    struct outlet *w = NULL;
    int n = outlets_find(o, list, &w);
    int result = n > 0 ? 0 : -1;
    for (int i = 0; result == 0 && i < o->broadcast_count; i++) {
        struct in_addr a;
        (void)inet_pton(AF_INET, o->broadcasts[i], &a);  // checked with the options
        result = push(t, w, n, to, ntohl(a.s_addr), TARGET_BROADCAST);
    }
    for (int i = 0; result == 0 && i < o->address_count; i++) {
        uint32_t first = 1, last = 0;
        int kind = range_parse(o->addresses[i], &first, &last);  // checked with the options
        for (uint64_t a = first; result == 0 && a <= last; a++) {
            struct in_addr one = {htonl((uint32_t)a)};
            // A local network's broadcast given plainly is probed as one, as ever.
            int broadcast = kind == RANGE_PLAIN && is_broadcast(list, one);
            result = push(t, w, n, to, (uint32_t)a, broadcast ? TARGET_BROADCAST : TARGET_UNICAST);
        }
    }
    free(w);
    return result;
}

static int interface_targets(const struct options *o, const struct ifaddrs *list,
                             struct sockaddr_in *to, struct target_list *t)
{
    char device[IFNAMSIZ];
    for (const struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        if (!is_probed(ifa) || !interface_wanted(o, ifa))
            continue;
        device_of(ifa->ifa_name, device);
        to->sin_addr = broadcast_of(list, ifa);
        unsigned ifindex = if_nametoindex(device);
        if (add_target(t, to, address_of(ifa->ifa_addr), ifindex, ifa->ifa_name) != 0)
            return -1;
    }
    for (int i = 0; i < o->interface_count; i++) {
        const char *why = left_out_because(list, o->interfaces[i]);
        if (why != NULL)
            report_unusable(o, o->interfaces[i], why);
    }
    if (t->count == 0 && o->interface_count == 0)
        report_every_interface(o, list);
    return t->count > 0 ? 0 : -1;
}

// One plain address and no -b: the run of a single device's address, which ends at its answer.
static int single_address(const struct options *o)
{
    return o->address_count == 1 && o->broadcast_count == 0 && strpbrk(o->address, "/-") == NULL;
}

int targets_find(const struct options *o, struct target_list *t)
{
    struct ifaddrs *list = NULL;
    if (getifaddrs(&list) != 0) {
        // Nothing to probe, for a reason other than the host's interfaces: said apart.
        t->unreadable = errno;
        say("getifaddrs: %s", strerror(errno));
        list = NULL;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)o->port);
    int result;
    if (o->verbose && o->exclude_count > 0 && !o->quiet)
        say_excluded(o, list);
    if (single_address(o)) {
        (void)inet_pton(AF_INET, o->address, &to.sin_addr);  // checked with the options
        result = address_targets(o, list, &to, t);
        for (size_t i = 0; i < t->count; i++)
            t->items[i].kind = t->unicast ? TARGET_UNICAST : TARGET_BROADCAST;
    } else if (o->address_count > 0 || o->broadcast_count > 0) {
        result = address_list_targets(o, list, &to, t);
    } else {
        result = interface_targets(o, list, &to, t);
    }
    if (o->link && link_targets(o, list, &to, t) != 0)
        result = -1;
    if (result == 0 && (host_networks(list, t) != 0 || targets_index(t) != 0))
        result = -1;
    freeifaddrs(list);
    return result;
}

void targets_free(struct target_list *t)
{
    free(t->items);
    free(t->by_address);
    free(t->networks);
    memset(t, 0, sizeof *t);
}
