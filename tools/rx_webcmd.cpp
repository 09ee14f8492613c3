// rx_webcmd DIR 'JSON': the web front end's end of the named-pipe bridge, for
// tests and for a person. Opens the run root DIR's request pipe
// (DIR/mnt/mtd/fifoc2s) for writing and then its reply pipe
// (DIR/mnt/mtd/fifos2c) for reading, in the order the box expects, writes the
// request in one write and prints the reply (with a line end). Waits 2 s at
// most for the whole exchange: exits 1 when no reply came, 2 on a usage or
// open error (a reply pipe that is no FIFO included).
#include <cerrno>
#include <chrono>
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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: rx_webcmd DIR 'JSON'\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string request = argv[2];
    const auto deadline = Clock::now() + kWait;

    // The request pipe opens for writing once the box reads it; until then
    // the open fails with ENXIO and is tried again.
    const std::string reqPath = dir + "/mnt/mtd/fifoc2s";
    int reqFd = -1;
    for (;;) {
        reqFd = open(reqPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (reqFd >= 0 || (errno != ENXIO && errno != ENOENT) || left_ms(deadline) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reqFd < 0) {
        if (errno == ENXIO || errno == ENOENT)
            return 1;
        fprintf(stderr, "rx_webcmd: %s: %s\n", reqPath.c_str(), strerror(errno));
        return 2;
    }
    Fd req(reqFd);
    const std::string ansPath = dir + "/mnt/mtd/fifos2c";
    Fd ans(open(ansPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (ans.get() < 0) {
        fprintf(stderr, "rx_webcmd: %s: %s\n", ansPath.c_str(), strerror(errno));
        return 2;
    }
    struct stat st {};
    if (fstat(ans.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        fprintf(stderr, "rx_webcmd: %s: not a FIFO\n", ansPath.c_str());
        return 2;
    }
    if (write(req.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        fprintf(stderr, "rx_webcmd: write: %s\n", strerror(errno));
        return 2;
    }
    // The box writes each reply in one piece.
    char buf[4096];
    for (;;) {
        struct pollfd p = {ans.get(), POLLIN, 0};
        const int ms = left_ms(deadline);
        if (ms == 0 || poll(&p, 1, ms) <= 0)
            return 1;
        const ssize_t n = read(ans.get(), buf, sizeof buf);
        if (n > 0) {
            fwrite(buf, 1, static_cast<size_t>(n), stdout);
            fputc('\n', stdout);
            return 0;
        }
        // No writer has the pipe open yet (or any more): wait a little.
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
