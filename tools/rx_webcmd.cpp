// rx_webcmd DIR 'JSON': the web front end's end of the named-pipe bridge, for
// tests and for a person. Sends the request to the decoder of the run root
// DIR through its pipes (web_pipe_client.h, the same door rx_webd's web pages
// use) and prints the reply (with a line end). Waits 2 s at most for the
// whole exchange. Exits 0 with the box's reply, 1 when there is no such
// folder, no box reads the pipe, no reply came or the box refused the command
// (a reply with "result": 0), 2 on a wrong command line or a request that is
// not JSON (nothing is sent then).
#include "tools/tool_args.h"
#include "tools/web_pipe_client.h"

#include <chrono>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

// Whether the reply says the box refused the command ("result": 0).
bool refused(const std::string& reply)
{
    cJSON* json = cJSON_Parse(reply.c_str());
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(json, "result");
    const bool no = cJSON_IsNumber(result) && result->valueint == 0;
    cJSON_Delete(json);
    return no;
}

} // namespace

int main(int argc, char** argv)
{
    ToolArgs args("rx_webcmd", "DIR JSON",
                  "Sends one web command, the JSON text (e.g. '{\"comhead\":\"get network\"}'), to the\n"
                  "decoder running on the run root DIR (a relative path is taken from the working\n"
                  "directory) through its named pipes DIR/mnt/mtd/fifoc2s and fifos2c, as the box's\n"
                  "web front end does, and prints the reply. A request is at most 1023 bytes; the\n"
                  "exchange has 2 s. Exits 0 with the box's reply, 1 when there is no such folder,\n"
                  "no decoder reads the pipe, no reply came or the box refused the command (a reply\n"
                  "with \"result\": 0, printed), 2 on a wrong command line or a request that is not\n"
                  "JSON (nothing is sent then).",
                  {});
    const int parsed = args.Parse(argc, argv);
    if (parsed >= 0)
        return parsed;
    if (args.Operands().size() != 2)
        return args.Fail(args.Operands().empty()       ? "the run root DIR and the JSON request are missing"
                         : args.Operands().size() == 1 ? "the JSON request is missing"
                                                       : "one request at a time");
    const std::string dir = TOOL_Absolute(args.Operands()[0]);
    const std::string request = args.Operands()[1];
    if (request.empty() || request.size() > WEB_PIPE_REQUEST_MAX)
        return args.Fail("the request has " + std::to_string(request.size()) + " bytes; the box takes 1 to " +
                         std::to_string(WEB_PIPE_REQUEST_MAX));
    std::string why;
    if (!TOOL_Json(request, &why))
        return args.Fail("the request is not JSON: " + why);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return args.Error("DIR " + dir + ": no such folder");
    // A decoder that ends during the exchange fails the write, not the tool.
    signal(SIGPIPE, SIG_IGN);
    std::string reply;
    const int result =
        WebPipe_Exchange(dir, request, std::chrono::steady_clock::now() + std::chrono::seconds(2), &reply, &why);
    const std::string reqPath = WebPipe_RequestPath(dir);
    switch (result) {
    case WEB_PIPE_OK:
        break;
    case WEB_PIPE_NO_PIPE:
        return args.Error("no decoder has run on " + dir + " (no pipe " + reqPath + "): start one with RX_ROOT=" + dir +
                          " build/rx_main");
    case WEB_PIPE_NOT_READ:
        return args.Error("no decoder reads " + reqPath + ": is rx_main running with RX_ROOT=" + dir + "?");
    case WEB_PIPE_BUSY:
    case WEB_PIPE_NO_REPLY:
        return args.Error("no reply from the decoder on " + dir + " within 2 s");
    default:
        return args.Error(why);
    }
    printf("%s\n", reply.c_str());
    fflush(stdout);
    if (!refused(reply))
        return 0;
    return args.Error("the box refused the command (\"result\": 0)");
}
