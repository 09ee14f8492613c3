// A pseudo-terminal pair linked under a run root (see pty_link.h).
#include "tools/pty_link.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates each directory above the last component, searching from index 1 so a leading slash never
// yields mkdir(""); "/r/dev/ttyAMA2" makes "/r" then "/r/dev". Errors such as an existing
// directory are ignored, and the later symlink reports real trouble.
void make_parents(const std::string& path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0755);
}

bool fail(std::string* why, const std::string& what)
{
    if (why)
        *why = what + ": " + strerror(errno);
    return false;
}

} // namespace

PtyLink::~PtyLink()
{
    Close();
}

bool PtyLink::Open(const std::string& rootDir, const std::string& boxPath, std::string* why)
{
    // Closing first lets Open be called again without leaking the earlier descriptors or leaving
    // the old link behind.
    Close();
    // The master is non-blocking, so Write waits through poll on EAGAIN and Read polls before each
    // read.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0)
        return fail(why, "posix_openpt");
    char name[64];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        Close();
        return fail(why, "pseudo-terminal set-up");
    }
    slaveName_ = name;
    slaveHold_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveHold_ < 0) {
        Close();
        return fail(why, std::string("open ") + name);
    }
    // Raw until the decoder programs the port, so that nothing is echoed.
    termios t{};
    tcgetattr(slaveHold_, &t);
    cfmakeraw(&t);
    tcsetattr(slaveHold_, TCSANOW, &t);

    std::string link = rootDir + boxPath;
    make_parents(link);
    // Removes whatever sits at the link path so the symlink can replace it; a missing file is not
    // an error here.
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) {
        Close();
        return fail(why, "symlink " + link);
    }
    // Set only after success, so Close unlinks only a link this object made.
    link_ = link;
    return true;
}

void PtyLink::Close()
{
    if (!link_.empty())
        unlink(link_.c_str());
    link_.clear();
    if (slaveHold_ >= 0)
        close(slaveHold_);
    slaveHold_ = -1;
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

bool PtyLink::Settings(termios* pstTio) const
{
    // On Linux the master reports the slave's settings.
    return master_ >= 0 && tcgetattr(master_, pstTio) == 0;
}

bool PtyLink::Write(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    // Partial writes advance done; EAGAIN waits up to 100 ms for room and EINTR retries, with no
    // overall time limit.
    while (done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> PtyLink::Read(size_t count, int timeoutMs)
{
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // All polls share one deadline: with count 10 and 500 ms, if 4 bytes arrive at 100 ms, the
    // next poll waits about 400 ms. The result may be short or empty.
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        uint8_t buf[4096];
        // Never asks for more than is still missing, so no byte beyond count is taken off the
        // line.
        size_t want = count - out.size() < sizeof buf ? count - out.size() : sizeof buf;
        ssize_t n = read(master_, buf, want);
        if (n > 0)
            out.insert(out.end(), buf, buf + n);
    }
    return out;
}
