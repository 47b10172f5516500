// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// nss_pellsorn.cpp - the name-service module libnss_pellsorn.so.2: NAME.pellsorn is the IPv4
// address of the first device that answers a probe with NAME. The probes go where the
// client's default run sends them, through the client's own search (its targets, socket,
// schedule and judgement of replies), which here stops at the first answer and after a second
// in all.
//
// It runs inside any program that looks up a host name (sshd, browsers, threaded daemons):
// no global state, no signal handling, no output, every descriptor close-on-exec and closed
// before returning, everything allocated freed before returning, and nothing that goes back
// into the name service. Results go into the caller's buffer only.
#include "nss_pellsorn.h"
#include "probe.h"
#include "protocol.h"

#include <errno.h>
#include <netdb.h>
#include <nss.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>

#define NSS_SUFFIX_LEN (sizeof NSS_SUFFIX - 1)

// The client's diagnostics writer, silent: a module says nothing in its host's output.
void say(const char *fmt, ...)
{
    (void)fmt;
}

// The device label of a name of ours (not terminated), or NULL for any other name: one
// label, then ".pellsorn" in any case, then an optional final dot. Bytes alone, no locale:
// the C library's case-insensitive comparisons follow LC_CTYPE.
static const char *device_label(const char *name, size_t *len)
{
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.')
        n--;
    if (n <= NSS_SUFFIX_LEN || n - NSS_SUFFIX_LEN >= NAME_SIZE)
        return NULL;
    const char *suffix = name + n - NSS_SUFFIX_LEN;
    for (size_t i = 0; i < NSS_SUFFIX_LEN; i++) {
        char c = suffix[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != NSS_SUFFIX[i])
            return NULL;
    }
    *len = n - NSS_SUFFIX_LEN;
    if (memchr(name, '.', *len) != NULL)
        return NULL;  // a.b.pellsorn: no device's name
    return name;
}

// What a lookup's search is after: a reply with the label, from a device the host reaches
// directly. A reply that a local program sent, or that a forger could send from an address no
// device has, names nothing.
struct lookup {
    const struct target_list *targets;
    const char *label;
    size_t len;
    int answered;
    struct in_addr found;
};

static int on_reply(void *ctx, const struct reply *r)
{
    struct lookup *l = (struct lookup *)ctx;
    if (!reply_name_is(r->name, r->len, l->label, l->len) ||
        !sender_direct(l->targets, r->from, r->ifindex))
        return 0;
    l->answered = 1;
    l->found = r->from;
    return 1;  // the first device by the name ends the search
}

// One search of the client's default run, its wait the lookup's bound, until a device answers
// with the label: 1 with its address, 0 when none did within the wait or there was nothing to
// probe, -1 with errno when the module could not look (no interface list, no socket). The
// exchange keeps its state on this stack, installs no handler, and writes only through say,
// which is silent here.
static int probe_for(const char *label, size_t len, struct in_addr *found)
{
    struct options o;
    options_defaults(&o);
    o.wait_ms = NSS_WAIT_MS;  // the bound of a lookup, whatever the client waits
    struct target_list targets;
    memset(&targets, 0, sizeof targets);
    if (targets_find(&o, &targets) != 0) {
        int e = targets.unreadable;
        targets_free(&targets);
        errno = e;
        return e != 0 ? -1 : 0;
    }
    struct lookup l = {&targets, label, len, 0, {0}};
    struct exchange_hooks hooks;
    memset(&hooks, 0, sizeof hooks);
    hooks.reply = on_reply;
    hooks.ctx = &l;
    struct tally tally = {};
    int ended = exchange_search(&o, &targets, &hooks, &tally);
    int e = errno;
    targets_free(&targets);
    if (l.answered) {
        *found = l.found;
        return 1;
    }
    errno = e;
    return ended < 0 ? -1 : 0;
}

// Room in the caller's buffer, aligned to align bytes: NULL when too little is left.
static char *take(char **buffer, size_t *left, size_t size, size_t align)
{
    uintptr_t pad = -(uintptr_t)*buffer % align;
    if (*left < pad || *left - pad < size)
        return NULL;
    char *room = *buffer + pad;
    *buffer = room + size;
    *left -= pad + size;
    return room;
}

// The canonical name given back: the name asked for without its final dot.
static size_t canonical_len(const char *name)
{
    size_t n = strlen(name);
    return n > 0 && name[n - 1] == '.' ? n - 1 : n;
}

static char *put_name(char **buffer, size_t *left, const char *name)
{
    size_t n = canonical_len(name);
    char *copy = take(buffer, left, n + 1, 1);
    if (copy != NULL) {
        memcpy(copy, name, n);
        copy[n] = '\0';
    }
    return copy;
}

static enum nss_status not_found(int *errnop, int *h_errnop)
{
    *errnop = ENOENT;
    *h_errnop = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
}

static enum nss_status short_buffer(int *errnop, int *h_errnop)
{
    *errnop = ERANGE;
    *h_errnop = NETDB_INTERNAL;
    return NSS_STATUS_TRYAGAIN;
}

// The lookup proper, once the name is ours and the caller's room is known to suffice.
// Cancellation is held off for its bounded second, whatever the caller's state and type: a
// thread cancelled in the wait (ppoll is a cancellation point) would leave the socket and the
// targets behind, and one cancelled at any instruction could leave them half made. A request
// that came meanwhile takes effect once allowed again: at once for an asynchronous caller, at
// the next cancellation point for a deferred one.
static enum nss_status resolve(const char *label, size_t len, struct in_addr *found,
                               int *errnop, int *h_errnop)
{
    int cancel_state;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    int got = probe_for(label, len, found);
    int e = errno;
    int held;
    (void)pthread_setcancelstate(cancel_state, &held);
    if (got > 0)
        return NSS_STATUS_SUCCESS;
    if (got < 0) {
        // No interface list or no socket (the descriptor limit, a filter): the module could
        // not look, the next service may.
        *errnop = e;
        *h_errnop = NO_RECOVERY;
        return NSS_STATUS_UNAVAIL;
    }
    return not_found(errnop, h_errnop);
}

// The caller's buffer as a hostent's: aliases (none), the address list (one), the address,
// the name; the room is checked before any probe, so that a short buffer costs no wait.
struct hostent_room {
    char **aliases;
    char **addresses;
    char *address;
    char *name;
};

static int hostent_room_take(char *buffer, size_t buflen, const char *name,
                             struct hostent_room *r)
{
    r->aliases = (char **)(void *)take(&buffer, &buflen, sizeof(char *), alignof(char *));
    r->addresses = (char **)(void *)take(&buffer, &buflen, 2 * sizeof(char *), alignof(char *));
    r->address = take(&buffer, &buflen, sizeof(struct in_addr), alignof(struct in_addr));
    r->name = put_name(&buffer, &buflen, name);
    return r->aliases && r->addresses && r->address && r->name ? 0 : -1;
}

extern "C" {

enum nss_status
_nss_pellsorn_gethostbyname3_r(const char *name, int af, struct hostent *result, char *buffer,
                               size_t buflen, int *errnop, int *h_errnop, int32_t *ttlp,
                               char **canonp)
{
    size_t len = 0;
    const char *label = device_label(name, &len);
    if (label == NULL || af != AF_INET)
        return not_found(errnop, h_errnop);
    struct hostent_room r;
    if (hostent_room_take(buffer, buflen, name, &r) != 0)
        return short_buffer(errnop, h_errnop);
    struct in_addr found;
    enum nss_status status = resolve(label, len, &found, errnop, h_errnop);
    if (status != NSS_STATUS_SUCCESS)
        return status;
    memcpy(r.address, &found, sizeof found);
    r.aliases[0] = NULL;
    r.addresses[0] = r.address;
    r.addresses[1] = NULL;
    result->h_name = r.name;
    result->h_aliases = r.aliases;
    result->h_addrtype = AF_INET;
    result->h_length = (int)sizeof found;
    result->h_addr_list = r.addresses;
    if (ttlp != NULL)
        *ttlp = 0;
    if (canonp != NULL)
        *canonp = r.name;
    return NSS_STATUS_SUCCESS;
}

enum nss_status
_nss_pellsorn_gethostbyname2_r(const char *name, int af, struct hostent *result, char *buffer,
                               size_t buflen, int *errnop, int *h_errnop)
{
    return _nss_pellsorn_gethostbyname3_r(name, af, result, buffer, buflen, errnop, h_errnop,
                                          NULL, NULL);
}

enum nss_status
_nss_pellsorn_gethostbyname_r(const char *name, struct hostent *result, char *buffer,
                              size_t buflen, int *errnop, int *h_errnop)
{
    return _nss_pellsorn_gethostbyname3_r(name, AF_INET, result, buffer, buflen, errnop,
                                          h_errnop, NULL, NULL);
}

// getaddrinfo's entry (AF_UNSPEC): the IPv4 address alone. A tuple the caller gives in *pat
// is filled; else it comes from the buffer, as glibc's own modules do it.
enum nss_status
_nss_pellsorn_gethostbyname4_r(const char *name, struct gaih_addrtuple **pat, char *buffer,
                               size_t buflen, int *errnop, int *h_errnop, int32_t *ttlp)
{
    size_t len = 0;
    const char *label = device_label(name, &len);
    if (label == NULL)
        return not_found(errnop, h_errnop);
    struct gaih_addrtuple *tuple = *pat;
    if (tuple == NULL)
        tuple = (struct gaih_addrtuple *)(void *)take(&buffer, &buflen, sizeof *tuple,
                                                      alignof(struct gaih_addrtuple));
    char *canonical = put_name(&buffer, &buflen, name);
    if (tuple == NULL || canonical == NULL)
        return short_buffer(errnop, h_errnop);
    struct in_addr found;
    enum nss_status status = resolve(label, len, &found, errnop, h_errnop);
    if (status != NSS_STATUS_SUCCESS)
        return status;
    memset(tuple, 0, sizeof *tuple);
    tuple->next = NULL;
    tuple->name = canonical;
    tuple->family = AF_INET;
    memcpy(tuple->addr, &found, sizeof found);
    tuple->scopeid = 0;
    *pat = tuple;
    if (ttlp != NULL)
        *ttlp = 0;
    return NSS_STATUS_SUCCESS;
}

}  // extern "C"
