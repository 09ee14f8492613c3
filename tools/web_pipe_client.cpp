// One exchange with the decoder's web pipes (see web_pipe_client.h).
//
// The request pipe opens for writing only once the decoder reads it; until
// then the open fails with ENXIO (ENOENT before the decoder made it) and is
// tried again every 10 ms, as is the lock while another front end holds it:
// the kernel offers no wait with a deadline for either. The reply is waited
// for in poll(): the decoder keeps its end of the reply pipe open for its
// life, so a hang-up there means it went away, and the exchange ends at once.
// A reply that a front end gone before its deadline left behind could still
// come before this request's: every reply begins with the "comhead" of its
// request (the decoder's lookup, without regard to case; "" for a request
// that names none), and the version text answers "getinfo" alone, so a reply
// of another head is read away and the wait goes on.
#include "tools/web_pipe_client.h"

#include "tools/tool_fd.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetry = std::chrono::milliseconds(10);

int failed(std::string* why, const std::string& text, int result = WEB_PIPE_FAILED)
{
    *why = text;
    return result;
}

bool is_fifo(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The "comhead" text of a JSON object ("" when it has none); false for a
// text that is no JSON object.
bool head_of(const std::string& text, std::string* head)
{
    cJSON* json = cJSON_ParseWithLength(text.data(), text.size());
    const bool object = cJSON_IsObject(json);
    const cJSON* item = object ? cJSON_GetObjectItem(json, "comhead") : nullptr;
    *head = cJSON_IsString(item) ? item->valuestring : "";
    cJSON_Delete(json);
    return object;
}

// Whether `reply` answers a request whose head is `head`.
bool answers(const std::string& reply, const std::string& head)
{
    std::string replyHead;
    if (!head_of(reply, &replyHead))
        return head == "getinfo";
    return replyHead == head;
}

} // namespace

std::string WebPipe_RequestPath(const std::string& root)
{
    return root + "/mnt/mtd/fifoc2s";
}

int WebPipe_Exchange(const std::string& root, const std::string& request, Clock::time_point deadline,
                     std::string* reply, std::string* why)
{
    reply->clear();
    if (request.empty() || request.size() > WEB_PIPE_REQUEST_MAX)
        return failed(why, "a request has 1 to " + std::to_string(WEB_PIPE_REQUEST_MAX) + " bytes");
    std::string head;
    head_of(request, &head);
    const std::string reqPath = WebPipe_RequestPath(root);
    int reqFd = -1;
    for (;;) {
        reqFd = open(reqPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (reqFd >= 0 || (errno != ENXIO && errno != ENOENT) || TOOL_LeftMs(deadline) == 0)
            break;
        std::this_thread::sleep_for(kRetry);
    }
    if (reqFd < 0 && errno == ENOENT)
        return failed(why, "no pipe " + reqPath, WEB_PIPE_NO_PIPE);
    if (reqFd < 0 && errno == ENXIO)
        return failed(why, "nobody reads " + reqPath, WEB_PIPE_NOT_READ);
    if (reqFd < 0)
        return failed(why, reqPath + ": " + strerror(errno));
    ToolFd req(reqFd);
    if (!is_fifo(req.get()))
        return failed(why, reqPath + ": not a FIFO");
    // The lock goes with the descriptor, at every return.
    while (flock(req.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return failed(why, reqPath + ": " + strerror(errno));
        if (TOOL_LeftMs(deadline) == 0)
            return failed(why, "another front end held " + reqPath, WEB_PIPE_BUSY);
        std::this_thread::sleep_for(kRetry);
    }
    const std::string ansPath = root + "/mnt/mtd/fifos2c";
    ToolFd ans(open(ansPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (ans.get() < 0)
        return failed(why, ansPath + ": " + strerror(errno));
    if (!is_fifo(ans.get()))
        return failed(why, ansPath + ": not a FIFO");
    // A reply an earlier front end left behind is not this request's.
    char buf[4096];
    while (read(ans.get(), buf, sizeof buf) > 0) {
    }
    if (write(req.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return failed(why, reqPath + ": " + strerror(errno));
    // The decoder writes each reply in one piece.
    for (;;) {
        struct pollfd p = {ans.get(), POLLIN, 0};
        const int ms = TOOL_LeftMs(deadline);
        if (ms == 0 || poll(&p, 1, ms) == 0)
            return failed(why, "no reply within the deadline", WEB_PIPE_NO_REPLY);
        const ssize_t n = read(ans.get(), buf, sizeof buf);
        if (n > 0) {
            reply->assign(buf, static_cast<size_t>(n));
            if (answers(*reply, head))
                return WEB_PIPE_OK;
            reply->clear();
            continue;
        }
        if (n == 0)
            return failed(why, "the decoder closed " + ansPath + " before it replied", WEB_PIPE_GONE);
        if (errno != EAGAIN && errno != EINTR)
            return failed(why, ansPath + ": " + strerror(errno));
    }
}
