// rx_webd: the embedded web server on its own, serving a run root's working
// directory with the application's web data procedure, as a box would after
// MAIN_Webserver_Start.
//
//   rx_webd ROOT --port N [--cgi PATTERN] [--throttles FILE]   (rx_webd --help)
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
#include "tools/tool_args.h"
#include "web/webserver_start.h"
#include "webserver/webd.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    ToolArgs args("rx_webd", "ROOT --port N [OPTION]...",
                  "Runs the box's embedded web server alone on the run root ROOT (made by rx_mkroot;\n"
                  "a relative path is taken from the working directory), as the decoder's start\n"
                  "request does on a box: it serves ROOT's /mnt/mtd on port N of the box interface\n"
                  "(RX_IFACE, default lo), and HTTPS on 443 when the run root's configuration has\n"
                  "HTTPS on at start (https = \"1\" under [miscattr] in ROOT/etc/app.ini, which the\n"
                  "web command {\"comhead\":\"SetHttps\",\"httpswitch\":1} sets). rx_main does not\n"
                  "start it. Prints \"rx_webd: ready PORT\" once it listens; stops on SIGTERM or\n"
                  "SIGINT (Ctrl-C). RX_ROOT, when set, must name the same run root. Exits 0 after a\n"
                  "stop, 1 when the server does not start, 2 on a wrong command line.",
                  {
                      {"--port", TOOL_NUMBER, "N", "the HTTP port (0: any free port)", 0, 65535},
                      {"--cgi", TOOL_TEXT, "PATTERN",
                       "run files whose path matches PATTERN as CGI programs, in place of the\n"
                       "box's fixed pattern (patterns joined by '|'; ** matches any depth)"},
                      {"--throttles", TOOL_TEXT, "FILE",
                       "run the plain server alone under the throttle file FILE (for rate\n"
                       "measurements): no HTTPS and no in-process CGI"},
                  });
    const int parsed = args.Parse(argc, argv);
    if (parsed >= 0)
        return parsed;
    if (args.Operands().size() != 1)
        return args.Fail(args.Operands().empty() ? "the run root ROOT is missing" : "one run root only");
    if (!args.Given("--port"))
        return args.Fail("the port is missing (--port N)");
    const std::string root = TOOL_Absolute(args.Operands()[0]);
    const int port = static_cast<int>(args.Number("--port", 0));
    const std::string cgi = args.Text("--cgi");
    const std::string throttles = args.Text("--throttles");
    const char* env = getenv("RX_ROOT");
    if (env != nullptr && env[0] != '\0' && root != TOOL_Absolute(env))
        return args.Fail("ROOT " + root + " and RX_ROOT " + env + " name different run roots");
    struct stat st {};
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return args.Error("ROOT " + root + ": no such folder (rx_mkroot " + root + " makes a run root)");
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
