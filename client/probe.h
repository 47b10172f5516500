// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// probe.h - the map of pellsorn-probe: its records (one per concern), its limits and statuses,
// and its routines grouped by the file that defines them, in the order the calls go: the
// process, the options, the address texts, the targets, the index replies are judged by, the
// search (socket, reply, senders seen, exchange), the runs (find, watch); then what the runs
// write with (print, export, neighbour table). The protocol comes from protocol.h, which it
// shares with the daemon and the name-service module; the daemon's map is not its.
#ifndef PELLSORN_PROBE_H
#define PELLSORN_PROBE_H

#include "protocol.h"

#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#ifndef PELLSORN_VERSION
#define PELLSORN_VERSION "unknown"
#endif

#define PROBE_NAME "pellsorn-probe"

#define DEFAULT_WAIT_MS 1000
#define DEFAULT_PROBES 3
#define MAX_PROBES 100
#define MAX_WAIT_MS 3600000     // an hour
#define MAX_COUNT 1000000       // devices -n can wait for
#define MAX_ADDRESSES 65536     // unicast addresses of one run, prefixes and ranges counted out
#define MAX_TARGET_FILE_BYTES ((size_t)16 * 1024 * 1024)  // -f's file, comments included
#define DEFAULT_RATE 200        // unicast probes a second
#define MAX_RATE 100000
#define DEFAULT_INTERVAL_S 5    // between the searches of -W
#define MAX_INTERVAL_S 3600
#define DEFAULT_GONE 2          // searches a device of -W may miss before it is gone
#define MAX_GONE 1000
#define MAX_WATCHED 8192        // devices -W follows at once; a sender past them is not followed
#define MAC_LOOKUPS 256         // reads of the neighbour table in one search of -W, at most
#define DATAGRAM_BYTES 2048     // a reply is at most REPLY_MAX bytes; a longer datagram is no reply
// A broadcast on a large network answers all at once: room for a storm of replies.
#define RECEIVE_BUFFER_BYTES (8 * 1024 * 1024)
#define DRAIN_DATAGRAMS 256     // read after the reply that ended a run, at most
#define MAC_TEXT_BYTES 18       // "02:00:00:00:00:0b" and its '\0'
#define DEFAULT_SD_PORT 9100    // --sd-port: the node exporter's
#define EXPORT_MAX_DEVICES 10000  // devices -W's metrics keep; past it the oldest gone go

// Exit statuses.
#define EXIT_ANSWERED 0
#define EXIT_SILENCE 1
#define EXIT_USAGE 2
#define EXIT_NOT_SENT 3
#define EXIT_OUTPUT 4
#define EXIT_AMBIGUOUS 5        // -N --unique: more than one device answered the name

// The command line, as parsed.
struct options {
    const char *probe_text;   // the probe sent
    long wait_ms;
    long port;                // the devices' port
    long source_port;         // 0: any local port
    long probes;              // probes per target over the wait
    long wanted_devices;      // 0: listen the whole wait; N: end when N devices answered
    int verbose;
    int json;
    const char *address;      // NULL: every interface, or those of -i
    const char **interfaces;  // the -i names, interface_count of them
    int interface_count;
    const char **addresses;   // every ADDRESS, prefix and range given; address is the first
    int address_count;
    const char **broadcasts;  // the -b addresses
    int broadcast_count;
    const char **excludes;    // the -x patterns
    int exclude_count;
    const char *find_name;    // -N: NULL, or the name to end at
    size_t find_len;
    int unique;               // --unique: -N listens the whole wait, and one device must answer
    long rate;                // unicast probes a second
    int link;                 // -L: the limited broadcast out of each interface too
    int watch;                // -W
    long interval_ms;         // -W: from one search's start to the next's
    long gone;                // -W: searches missed in a row before a device is gone
    const char *target_file;  // -f: a file of addresses, prefixes and ranges ("-": stdin)
    char *file_text;          // its text, which the addresses of the file point into
    int quiet;                // targets_find says nothing of interfaces left out (-W's later
                              // lookups, which the watch reports by their changes)
    const char *sd_file;      // -W --sd-file: NULL, or the file_sd JSON file kept
    long sd_port;             // --sd-port: the port of each scrape target
    const char *metrics_file; // -W --metrics-file: NULL, or the textfile collector's file
};

// One destination of every probe round: an interface's broadcast, or the address given.
struct target {
    struct sockaddr_in to;
    struct in_addr source;    // the interface's own address, the probe's source
    unsigned ifindex;         // 0: let routing choose (an explicit address without -i)
    char label[IFNAMSIZ + INET_ADDRSTRLEN + 8];
    int probes_sent;
    uint64_t errors_said[4];  // errno values reported for this target and not since cleared
    int sends_failed;         // this search's probes to it that could not be sent
    int kind;                 // TARGET_BROADCAST, TARGET_UNICAST, TARGET_DUPLICATE
    int answered;             // a unicast address that answered this search
    double first_ms;          // this search's first probe to it (0: none yet)
};

#define TARGET_BROADCAST 0    // anyone may answer: the run lasts the whole wait
#define TARGET_UNICAST 1      // one address: done once it answered
#define TARGET_DUPLICATE 2    // an address given twice: never probed

// The kinds of address text.
#define RANGE_PLAIN 0         // one address
#define RANGE_PREFIX 1        // 10.90.0.0/24
#define RANGE_SPAN 2          // 10.90.0.1-10.90.0.254, or 10.90.0.1-254

// One network of one interface, to tell whether a sender is on the link it answered by, and
// whether it is this host itself.
struct network {
    unsigned ifindex;
    uint32_t net, mask;       // host order
    uint32_t own;             // the host's address in it, host order
    uint32_t broadcast;       // the broadcast set on that address (0: none), host order
    int loopback;             // the interface is a loopback one
};

// A unicast target found by its address: kept sorted by address.
struct address_slot {
    uint32_t addr;            // host order
    uint32_t index;           // into target_list.items
};

struct target_list {
    struct target *items;
    size_t count, room;
    int unicast;              // every target is a unicast address: done once each answered
    size_t unicast_count;
    struct address_slot *by_address;  // unicast_count of them
    struct network *networks;         // every network of every interface of the host
    size_t network_count;
    uint64_t sweep_errors_said[4];    // errno values said for the unicast addresses, as bits
    int sweep_failed;                 // this search's unicast probes that could not be sent
    int unreadable;           // the errno of an interface list that could not be read, or 0
};

// The addresses already heard from and what was last printed for each, so that a device is
// printed once and again only when its name changes.
struct device {
    struct in_addr addr;
    size_t len;
    char *name;               // NULL: only noted (a datagram that was no reply)
    unsigned noted;           // kinds of odd datagram already said with -v, as bits
    char mac[MAC_TEXT_BYTES]; // its link-layer address; "": not known (yet)
};

struct device_list {
    struct device *items;
    size_t count, room;
    size_t named;             // devices printed, one an address
};

// The kinds of odd datagram -v says once per sender.
#define NOTED_NO_REPLY 1u     // no reply prefix
#define NOTED_TOO_LONG 2u     // longer than any reply, and than the buffer
#define NOTED_OTHER 4u        // a reply to a unicast probe from another address
#define NOTED_OTHER_NAME 8u   // -N: a device by another name
#define NOTED_IMPOSSIBLE 16u  // from an address no device sends from

// What the run has seen so far: what left, what came back.
struct tally {
    int probes_sent;
    int address_answered;     // a unicast address itself answered
    int others_answered;      // replies to a unicast probe from other addresses
    size_t addresses_probed;  // unicast targets that got their first probe
    size_t unicast_sent;      // unicast probes sent (a sweep's progress)
    double last_probe_ms;     // when the latest probe left
    int stopped;              // the stop flag ended the run
};

// One reply, as the exchange hands it on.
struct reply {
    struct in_addr from;
    const char *name;
    size_t len;
    const char *ifname;       // "" when unknown
    unsigned ifindex;         // the interface it came by, 0 when unknown
    double ms;                // from the first probe sent to the destination it answers
    int on_link;              // the sender is in a network of the interface it came by
};

// What a caller of the exchange does with what comes back. reply: 0 go on, 1 the run has
// what it wants (it ends at once), negative: end at once with that value. progress, when
// set, follows each unicast probe. stop, when set, ends the run once nonzero, and
// wait_mask is the signal mask during each wait (ppoll), so that a signal cannot be missed.
struct exchange_hooks {
    int (*reply)(void *ctx, const struct reply *r);
    void (*progress)(void *ctx, const struct tally *t, size_t total);
    void *ctx;
    const volatile sig_atomic_t *stop;
    const sigset_t *wait_mask;  // NULL: the mask as it is
    struct device_list *notes;  // the odd senders said with -v, kept by the caller across
                                // searches (MAX_WATCHED at most); NULL: the search's own
    int drain;                  // 1: once reply said enough, the datagrams already queued
                                // (DRAIN_DATAGRAMS at most) go to it too, its answer ignored
};

// What a record says beyond the reply itself.
struct record_marks {
    char event;               // 0, or -W's '+' (added), '-' (removed), '~' (renamed)
    int on_link;              // -1: not judged (no -L); else 0 or 1
    const char *mac;          // the sender's link-layer address, "" unknown; NULL: look it up
};

// A device of -W as the latest search left it. After each search, once its "~" and "-" lines
// are out, the table holds every device present and those gone in that search (their "-"
// printed); the gone ones are forgotten before the next search. A reader of the table (an
// exporter called after each search) reads it then and changes nothing.
struct watch_device {
    struct in_addr addr;
    char *name;               // the name last printed: len bytes, and a '\0' after them
    size_t len;
    char ifname[IFNAMSIZ];    // the interface its latest reply came by ("" unknown)
    char mac[MAC_TEXT_BYTES]; // its link-layer address; "": not known
    int gone;                 // 0: present; 1: its "-" printed in this search
    double first_seen_s;      // its "+", in seconds since the epoch (CLOCK_REALTIME)
    double last_seen_s;       // its latest reply, the same clock
    double ms;                // its latest reply's time from the probe
    int on_link;              // its latest reply came from a network of its interface
    // The watch's own bookkeeping.
    long missed;              // searches missed in a row
    int seen;                 // answered in the search under way
    char *next_name;          // a name other than the one printed, the latest of this search
    size_t next_len;          // (its "~" goes out once, at the search's end)
};

struct watch_table {
    struct watch_device *items;  // count of them, in no order (room allocated)
    size_t count, room;
    uint32_t *slots;             // by the address's hash: an index into items + 1; 0 free
    size_t slot_count;           // a power of two, twice count at least
    uint32_t seed;               // of the hash, per watch
    size_t present;              // items not gone
    size_t refused;              // new senders of this search not followed: MAX_WATCHED reached
};

// A device as -W's files for Prometheus give it; the name is the table's own copy.
struct export_device {
    struct in_addr addr;
    char *name;
    size_t len;
    char ifname[IFNAMSIZ];
    char mac[MAC_TEXT_BYTES]; // "": not known
    int up;                   // 1 present, 0 gone
    unsigned long gone_at;    // when it went, in goings counted: the oldest has the least
};

// The last search, for the metrics.
struct export_search {
    double duration_s;
    double end_s;             // seconds since the epoch
};

// What -W's files are made of: every device seen, present or gone, the gone ones bounded.
struct exporter {
    const char *sd_path;      // NULL: no file_sd file
    long sd_port;
    const char *metrics_path; // NULL: no metrics file
    struct export_device *items;
    size_t count, room;
    size_t limit;             // devices kept, the present ones always (EXPORT_MAX_DEVICES)
    unsigned long goings;
    unsigned mode;            // of each file written: 0644 less the umask
    int sd_stale;             // the set changed since the file_sd file was last written
    int sd_failing, metrics_failing;  // the last write failed (said)
};

extern "C" {

// probe_process.cpp: the one writer of diagnostics, "pellsorn-probe: " and the message; 0
// when descriptors 0 to 2 are open (closed ones get /dev/null), -1 (said) when standard output
// was closed or /dev/null cannot be had.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int process_descriptors_ready(void);

// probe_clock.cpp: monotonic milliseconds.
double clock_ms(void);

// probe_defaults.cpp: the options of a run that names none.
void options_defaults(struct options *o);

// probe_options.cpp: returns 0, 1 for --help or --version (printed), or -1 with the message
// and the usage line written.
int options_parse(int argc, char **argv, struct options *o);

// probe_ranges.cpp: the addresses of an ADDRESS, prefix or range text, host order, first to
// last, and its kind (RANGE_), or -1 when it is none; how many addresses the texts of a run
// hold together (0, or -1 with the reason said).
int range_parse(const char *text, uint32_t *first, uint32_t *last);
int range_count(const struct options *o, uint64_t *count);

// probe_targets.cpp: 0, or -1 with the reason written when there is nothing to probe.
int targets_find(const struct options *o, struct target_list *targets);
void targets_free(struct target_list *targets);

// probe_index.cpp: the index of the unicast targets, which replies are judged by (0, or -1
// said); the index slots of the unicast targets at an address: the first, and how many in *n;
// whether a sender is in a network of the interface it came by (1 when that is not known).
int targets_index(struct target_list *t);
const struct address_slot *targets_at(const struct target_list *t, struct in_addr a, size_t *n);
int sender_on_link(const struct target_list *t, struct in_addr from, unsigned ifindex);
// 1 when a reply is one the host had from the network, from a device it reaches directly: it
// came in on a non-loopback interface, from an address in one of that interface's networks
// that is no impossible sender's, no broadcast and none of the host's own.
int sender_direct(const struct target_list *t, struct in_addr from, unsigned ifindex);

// probe_socket.cpp: a socket to probe from (-1: said), one probe sent (0, or -1 and errno),
// one datagram read without waiting (its length, or -1 and errno).
int socket_open(const struct options *o);
int socket_send_probe(int fd, const struct target *t, const char *probe_text);
int socket_receive(int fd, char *buf, size_t cap, struct in_addr *from, unsigned *ifindex,
                   int *flags);

// probe_reply.cpp: 0 for a device's reply, with the name in it (not terminated) at *name, or
// the NOTED_ kind of odd datagram it is. flags: recvmsg's.
unsigned reply_parse(const char *buf, size_t n, int flags, const char **name, size_t *len);
// 1 when a reply's name is want, byte for byte (-N's, the name-service module's).
int reply_name_is(const char *name, size_t len, const char *want, size_t want_len);
// 1 when no device sends from the address: 0.0.0.0, the limited broadcast, multicast, and
// loopback unless a probe went to loopback.
int sender_impossible(struct in_addr from, int loopback_probed);

// probe_devices.cpp: a sender's name, kept when it is not the one kept already for its address
// (1, and *d its entry; 0 the same name; -1 out of memory, not said); whether a sender's odd
// datagram of kind (a bit) is to be said now: 1 the first time; everything freed.
int devices_rename(struct device_list *devices, struct in_addr from, const char *name,
                   size_t len, struct device **d);
int note_sender_once(struct device_list *devices, struct in_addr from, unsigned kind);
void devices_free(struct device_list *devices);

// probe_exchange.cpp: one search: probes on their schedule (broadcasts in rounds, unicast
// addresses paced at the rate), every reply handed to hooks->reply, until the last probe's
// wait is over, every unicast address answered, or the hooks end it. Writes nothing to
// standard output. 0, -1 no socket (said), or the hook's negative value.
int exchange_search(const struct options *o, struct target_list *targets,
                    const struct exchange_hooks *hooks, struct tally *tally);

// probe_find.cpp (the program, not the core): a run of the command line (devices printed, or
// -N); the exit status.
int find_run(const struct options *o, struct target_list *targets);

// probe_watch.cpp (the program, not the core): -W, searches until a signal; the exit status.
int watch_run(const struct options *o, struct target_list *targets);

// probe_watch_table.cpp: the device of an address (NULL: none); a new one, zeroed but its
// address (0, 1 refused: the table is full, counted in refused; -1 out of memory); the gone
// ones dropped (and refused set to 0); everything freed.
struct watch_device *watch_table_find(struct watch_table *t, struct in_addr a);
int watch_table_add(struct watch_table *t, struct in_addr a, struct watch_device **out);
void watch_table_forget_gone(struct watch_table *t);
void watch_table_free(struct watch_table *t);

// probe_print.cpp: a name as one field of a line for a terminal, UTF-8 as it is only where
// the charset is UTF-8 (print_text_charset: 1 yes, 0 no; unset, the locale's); the UTF-8
// reader; a JSON string, and a name's JSON members ("name", and "name_hex" when the name is
// not valid UTF-8).
void print_name_text(FILE *out, const char *name, size_t len);
void print_text_charset(int utf8);
size_t utf8_sequence(const unsigned char *s, size_t left, unsigned *code);
int utf8_valid(const char *text, size_t len);
void print_json_string(FILE *out, const char *text, size_t len);
void print_json_name(FILE *out, const char *name, size_t len);
// Prints a reply when its name differs from the one last printed for its address: 1 printed,
// 0 not, -1 out of memory, -2 standard output failed (said).
int print_reply(const struct options *o, struct device_list *devices, struct in_addr from,
                const char *name, size_t len, const char *ifname, double ms,
                const struct record_marks *marks);
// -N's device, printed as its address alone (with -j its record): 1, or -2 when standard
// output failed (said).
int print_named(const struct options *o, const struct reply *r);
// One record as text or JSON, whatever was printed before.
void print_record(const struct options *o, struct in_addr from, const char *name, size_t len,
                  const char *ifname, double ms, const struct record_marks *marks);
// With standard error a terminal, once: where to read about firewalls that drop replies.
void print_firewall_pointer(void);
int output_check(void);  // 0, or -1 with the message written when standard output failed

// probe_export.cpp: the two formats, from a table of devices (file_sd lists those up, the
// metrics every one; last NULL: no search yet); the exporter of -W: started (both files
// written, empty), told each event ('+', '~', '-': 0, or -1 out of memory), and after each
// search: the file_sd file written when the set changed, the metrics file every time. A
// failed write is said when it starts and when it ends; the watch goes on.
void export_format_sd(FILE *out, const struct export_device *d, size_t n, long port);
void export_format_metrics(FILE *out, const struct export_device *d, size_t n,
                           const struct export_search *last);
void export_start(struct exporter *x, const char *sd_path, long sd_port,
                  const char *metrics_path);
int export_event(struct exporter *x, struct in_addr addr, const char *name, size_t len,
                 const char *ifname, const char *mac, char event);
void export_searched(struct exporter *x, const struct export_search *last);
void export_search_ended(struct exporter *x, double started_ms);
void export_free(struct exporter *x);

// probe_neigh.cpp: the link-layer address the kernel has for addr on interface ifname, in
// lower case, as mac: 1, or 0 when it has none (a routed sender, an entry not resolved, a
// link without such addresses).
int neigh_mac(struct in_addr addr, const char *ifname, char mac[MAC_TEXT_BYTES]);

}  // extern "C"

#endif
