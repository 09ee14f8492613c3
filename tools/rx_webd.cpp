// rx_webd: the box's embedded web server on a run root, beside the decoder
// that runs there, as on a box.
//
//   rx_webd ROOT --port N [--cgi PATTERN] [--throttles FILE]   (rx_webd --help)
//
// It serves the run root's working directory and hands every request for the
// application ("cgi-bin/") to the running decoder through the doors of the
// box's own web front end (webd_front.h): the decoder holds the settings and
// saves them, rx_webd holds none. Without a decoder on the run root those
// requests are answered 503 and nothing is written. --throttles (for rate
// measurements) starts the plain server alone with the throttle file FILE (a
// host path): no HTTPS and no in-process CGI.
// ROOT is the run root (RX_ROOT, when set, must name the same); RX_IFACE the
// box interface. HTTPS follows the run root's configuration switch at start
// (read, never written). Prints "rx_webd: ready PORT" once it listens and
// stops the server on SIGTERM or SIGINT. Exits 0 after a stop, 1 when the
// server does not start, 2 on a wrong command line.
#include "config/config_store.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "tools/tool_args.h"
#include "tools/webd_front.h"
#include "webserver/webd.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <vector>

int main(int argc, char** argv)
{
    ToolArgs args("rx_webd", "ROOT --port N [OPTION]...",
                  "Runs the box's embedded web server on the run root ROOT (made by rx_mkroot; a\n"
                  "relative path is taken from the working directory), beside the decoder running\n"
                  "there (RX_ROOT=ROOT rx_main), as on a box: it serves ROOT's /mnt/mtd on port N of\n"
                  "the box interface (RX_IFACE, default lo), and HTTPS on 443 when the run root's\n"
                  "configuration has HTTPS on at start (https = \"1\" under [miscattr] in\n"
                  "ROOT/etc/app.ini, which the web command {\"comhead\":\"SetHttps\",\"httpswitch\":1}\n"
                  "sets). The web pages' requests under /cgi-bin/ go to the decoder, which carries\n"
                  "them out and saves the settings: web commands (instr, getinfo) through its web\n"
                  "pipes, as rx_webcmd sends them; a firmware file (update_soc) into ROOT/tmp/upgrade/\n"
                  "with SetUpgradeFW; a boot picture (upload_jpg) in place with SetUpgradePic.\n"
                  "Network frames (submit, query) and IR bytes (ir_data) are refused (501). With no\n"
                  "decoder on ROOT those requests get 503; rx_webd never writes ROOT's settings or\n"
                  "flash. rx_main does not start it. Prints \"rx_webd: ready PORT\" once it listens;\n"
                  "stops on SIGTERM or SIGINT (Ctrl-C). RX_ROOT, when set, must name the same run\n"
                  "root. Exits 0 after a stop, 1 when the server does not start, 2 on a wrong\n"
                  "command line.",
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

    // The pipes to a decoder that ends during an exchange fail their write,
    // never the server.
    signal(SIGPIPE, SIG_IGN);

    // The switch as the decoder last saved it; the decoder alone writes it.
    static std::atomic<int32_t> httpsOn{0};
    auto config = std::make_unique<CONFIG_ATTR_S>();
    if (throttles.empty() && Config_read("/etc/app.ini", nullptr, config.get()) == 0)
        httpsOn = config->stMisc.https;

    // The box's fixed profile, on the port asked for.
    const std::string portText = std::to_string(port);
    std::vector<const char*> webdArgv = {"webd", "-C", "", "-p", portText.c_str()};
    if (!cgi.empty()) {
        webdArgv.push_back("-c");
        webdArgv.push_back(cgi.c_str());
    }
    if (!throttles.empty()) {
        webdArgv.push_back("-t");
        webdArgv.push_back(throttles.c_str());
    } else {
        WebdFront_Register();
    }
    Webserver_Init();
    if (Webserver_StartArgs(static_cast<int>(webdArgv.size()), webdArgv.data(), &httpsOn) != 0) {
        fprintf(stderr, "rx_webd: the server did not start\n");
        return 1;
    }
    printf("rx_webd: ready %d\n", HI_WEBD_GetPort());
    fflush(stdout);

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    Webserver_stop();
    WebdFront_Close();
    return 0;
}
