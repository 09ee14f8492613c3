// rx_webcmd DIR 'JSON': the web front end's end of the named-pipe bridge, for
// tests and for a person. Opens the run root DIR's request pipe
// (DIR/mnt/mtd/fifoc2s) for writing and then its reply pipe
// (DIR/mnt/mtd/fifos2c) for reading, in the order the box expects, writes the
// request in one write and prints the reply (with a line end). Waits 2 s at
// most for the whole exchange. Exits 0 with the box's reply, 1 when there is
// no such folder, no box reads the pipe, no reply came or the box refused the
// command (a reply with "result": 0), 2 on a wrong command line or a request
// that is not JSON (nothing is sent then).
#include "tools/tool_args.h"

#include <cerrno>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(2);

int left_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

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
    if (request.empty() || request.size() > 1023)
        return args.Fail("the request has " + std::to_string(request.size()) + " bytes; the box takes 1 to 1023");
    std::string why;
    if (!TOOL_Json(request, &why))
        return args.Fail("the request is not JSON: " + why);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return args.Error("DIR " + dir + ": no such folder");
    const auto deadline = Clock::now() + kWait;

    // The request pipe opens for writing once the box reads it; until then
    // the open fails with ENXIO (ENOENT before the box made it) and is tried
    // again.
    const std::string reqPath = dir + "/mnt/mtd/fifoc2s";
    int reqFd = -1;
    for (;;) {
        reqFd = open(reqPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (reqFd >= 0 || (errno != ENXIO && errno != ENOENT) || left_ms(deadline) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reqFd < 0 && errno == ENOENT)
        return args.Error("no decoder has run on " + dir + " (no pipe " + reqPath + "): start one with RX_ROOT=" + dir +
                          " build/rx_main");
    if (reqFd < 0 && errno == ENXIO)
        return args.Error("no decoder reads " + reqPath + ": is rx_main running with RX_ROOT=" + dir + "?");
    if (reqFd < 0)
        return args.Error(reqPath + ": " + strerror(errno));
    Fd req(reqFd);
    const std::string ansPath = dir + "/mnt/mtd/fifos2c";
    Fd ans(open(ansPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (ans.get() < 0)
        return args.Error(ansPath + ": " + strerror(errno));
    if (fstat(ans.get(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return args.Error(ansPath + ": not a FIFO");
    if (write(req.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return args.Error(reqPath + ": " + strerror(errno));
    // The box writes each reply in one piece.
    char buf[4096];
    for (;;) {
        struct pollfd p = {ans.get(), POLLIN, 0};
        const int ms = left_ms(deadline);
        if (ms == 0 || poll(&p, 1, ms) <= 0)
            return args.Error("no reply from the decoder on " + dir + " within 2 s");
        const ssize_t n = read(ans.get(), buf, sizeof buf);
        if (n > 0) {
            const std::string reply(buf, static_cast<size_t>(n));
            printf("%s\n", reply.c_str());
            fflush(stdout);
            if (!refused(reply))
                return 0;
            return args.Error("the box refused the command (\"result\": 0)");
        }
        // No writer has the pipe open yet (or any more): wait a little.
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
