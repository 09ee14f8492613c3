// rx_webd: the embedded web server on its own, serving a run root's working
// directory with the application's web data procedure, as a box would after
// MAIN_Webserver_Start.
//
//   rx_webd ROOT --port N [--cgi PATTERN] [--throttles FILE]
//
// --throttles (for rate measurements) starts the plain server alone with the
// throttle file FILE (a host path): no HTTPS and no in-process CGI.
// ROOT is the run root (RX_ROOT, when set, must name the same); RX_IFACE the
// box interface. HTTPS follows the run root's configuration switch at start.
// Prints "rx_webd: ready PORT" once it listens and stops through
// MAIN_Webserver_Stop on SIGTERM or SIGINT. Exits 0 after a stop, 1 when the
// server does not start, 2 on a wrong command line.
#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "system/identity.h"
#include "web/webserver_start.h"
#include "webserver/webd.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

int usage()
{
    fprintf(stderr, "usage: rx_webd ROOT --port N [--cgi PATTERN] [--throttles FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const std::string root = argv[1];
    int port = -1;
    std::string cgi;
    std::string throttles;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const long v = strtol(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || v < 0 || v > 65535)
                return usage();
            port = static_cast<int>(v);
        } else if (a == "--cgi" && i + 1 < argc) {
            cgi = argv[++i];
        } else if (a == "--throttles" && i + 1 < argc) {
            throttles = argv[++i];
        } else {
            return usage();
        }
    }
    if (port < 0)
        return usage();
    const char* env = getenv("RX_ROOT");
    if (env != nullptr && env[0] != '\0' && root != env) {
        fprintf(stderr, "rx_webd: RX_ROOT names another run root than %s\n", root.c_str());
        return 2;
    }
    setenv("RX_ROOT", root.c_str(), 1);
    std::string why;
    if (HOST_Init(&why) != 0) {
        fprintf(stderr, "rx_webd: %s\n", why.c_str());
        return 1;
    }
    HOST_SetReportHook(MAIN_Log_HostReport);

    // Every thread made from here on leaves the stop signals to sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    MAIN_Device_Info(&g_stDeviceInfo);
    if (MAIN_CONFIG_Init(g_stDeviceInfo.azMac, 0) != 0 || MAIN_CONFIG_Recv(&g_stConfigAttr) != 0)
        fprintf(stderr, "rx_webd: the configuration could not be read; defaults apply\n");

    MAIN_WEBSERVER_S web{};
    web.port = port;
    snprintf(web.azCgiPattern, sizeof web.azCgiPattern, "%s", cgi.c_str());
    const std::string portText = std::to_string(port);
    const char* throttledArgv[] = {"webd", "-C", "", "-p", portText.c_str(), "-t", throttles.c_str()};
    static const std::atomic<int32_t> httpsOff{0};
    const int started =
        throttles.empty() ? MAIN_Webserver_Start(&web) : Webserver_StartArgs(7, throttledArgv, &httpsOff);
    if (started != 0) {
        fprintf(stderr, "rx_webd: the server did not start\n");
        return 1;
    }
    printf("rx_webd: ready %d\n", HI_WEBD_GetPort());
    fflush(stdout);

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    if (throttles.empty())
        MAIN_Webserver_Stop(&web);
    else
        Webserver_stop();
    MAIN_CONFIG_Deinit();
    return 0;
}
