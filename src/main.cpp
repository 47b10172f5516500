// main.cpp - start-up and exit: banner, signal report, detach, hand the thread to the server,
// and the close banner should the server ever return.
#include "pellsorn.h"

#include <stdlib.h>

int main(int argc, char **argv)
{
    // Deliberately unused: the daemon has no options and reads no environment.
    (void)argc;
    (void)argv;

    put_text(BANNER_START);
    // Before detaching, so the background process inherits the report.
    signal_report_install();

    struct server_info info;
    memset(&info, 0, sizeof info);
    info.port = DISC_PORT;

    // Keep the standard streams: standard error is where the daemon speaks. If detaching fails
    // the daemon serves in the foreground, which is still useful.
    int detached = daemon(0, 1);
    (void)detached;

    server_running = 1;
    int result = disc_server(&info);

    put_text(BANNER_CLOSE);
    return result;
}
