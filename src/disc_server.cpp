// disc_server.cpp - the discovery protocol: one UDP socket, one reply with the device's name
// for every exact probe, the name looked up afresh each time.
#include "pellsorn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Set by start-up, cleared by the signal report, read here before every receive.
volatile sig_atomic_t server_running = 0;

int probe_wanted(const char *rx)
{
    // strncmp stops at the token's own terminator: the bound keeps the comparison inside the
    // receive area, and no token is read past its end.
    // NOLINTBEGIN(bugprone-not-null-terminated-result)
    if (strncmp(rx, PROBE_TOKEN, RX_SIZE) == 0)
        return 1;
    if (strncmp(rx, PROBE_TOKEN PROBE_WAKEUP_SUFFIX, RX_SIZE) == 0)
        return 1;
    // NOLINTEND(bugprone-not-null-terminated-result)
    return 0;
}

int datagram_wanted(char *rx, size_t n)
{
    rx[n] = '\0';
    return probe_wanted(rx);
}

static int disc_open(const struct server_info *info)
{
    // Close-on-exec: the shell pipeline of every lookup must not inherit the listening socket.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DIAG_ERRNO("disc_server");
        return DISC_ERR_SOCKET;
    }
    int one = 1;
    // Ignored on purpose: without reuse the bind below still decides.
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)(info->port & 0xffffu));
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) == -1) {
        DIAG_ERRNO("disc_server");
        close(fd);
        return DISC_ERR_BIND;
    }
    return fd;
}

static void disc_answer(int fd, char *name, const struct sockaddr_in *peer)
{
    char reply[REPLY_SIZE];
    // A failed lookup has written its own diagnostic and left the previous name in place.
    (void)get_name(name, NAME_SIZE);
    int len = snprintf(reply, sizeof reply, REPLY_FORMAT, name);
    if (len < 0)
        return;
    if ((size_t)len >= sizeof reply)
        len = (int)sizeof reply - 1;
    // A lost reply is the client's to retry; the server has no one to tell.
    (void)sendto(fd, reply, (size_t)len, 0, (const struct sockaddr *)peer, sizeof *peer);
}

int disc_server(const struct server_info *info)
{
    char rx[RX_SIZE + 1];
    char name[NAME_SIZE];
    memset(name, 0, sizeof name);

    int fd = disc_open(info);
    if (fd < 0)
        return fd;

    while (server_running) {
        struct sockaddr_in peer;
        socklen_t peer_len = sizeof peer;
        ssize_t n = recvfrom(fd, rx, RX_SIZE, 0, (struct sockaddr *)&peer, &peer_len);
        if (n < 0) {
            // An interrupted wait is no failure; anything else is said once per failed call.
            // Either way back to the top, where a cleared flag is seen.
            if (errno != EINTR)
                DIAG_ERRNO("disc_server");
            continue;
        }
        if (datagram_wanted(rx, (size_t)n))
            disc_answer(fd, name, &peer);
    }
    close(fd);
    return DISC_OK;
}
