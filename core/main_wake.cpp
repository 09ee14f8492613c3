// Wake-ups of waiting service threads (see main_wake.h).
//
// Each wake is an eventfd: Wake() adds one, a wait polls it and reads it
// back to zero. The run flag has one more, process-wide, that
// MAIN_Running_Clear() makes readable and that stays so (it is never read
// while the flag is clear), so every later wait of a following wake ends at
// once as well. A test that sets the flag again leaves it readable: the first
// wait that finds it so with the flag set drains it.
//
// Rejected: a condition variable per wake. The extension links, the web
// bridge and the IR receiver wait for a descriptor already; with an event
// descriptor they poll one more, and a stop needs no lock.
#include "core/main_wake.h"

#include "core/main_common.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

int new_event()
{
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Made on first use and kept for the life of the process: a thread may still
// wait on it while the process exits.
int run_flag_fd()
{
    static const int fd = new_event();
    return fd;
}

void add_one(int fd)
{
    const uint64_t one = 1;
    // A full counter (never reached) still reads as readable.
    if (fd >= 0)
        (void)!write(fd, &one, sizeof one);
}

void drain(int fd)
{
    uint64_t count = 0;
    if (fd >= 0)
        (void)!read(fd, &count, sizeof count);
}

} // namespace

MAIN_Wake::MAIN_Wake(bool bFollowsRunFlag) : fd_(new_event()), bFollowsRunFlag_(bFollowsRunFlag)
{
    if (bFollowsRunFlag_)
        run_flag_fd();
}

void MAIN_Wake::Wake()
{
    add_one(fd_.get());
}

void MAIN_Wake::PollFds(pollfd* astFds) const
{
    // A negative descriptor is left out by poll().
    astFds[0] = pollfd{fd_.get(), POLLIN, 0};
    astFds[1] = pollfd{bFollowsRunFlag_ ? run_flag_fd() : -1, POLLIN, 0};
}

bool MAIN_Wake::Woken(const pollfd* astFds)
{
    bool bWoken = false;
    if (astFds[0].revents != 0) {
        drain(astFds[0].fd);
        bWoken = true;
    }
    if (astFds[1].revents != 0) {
        if (g_bRunning.load() != 0)
            drain(astFds[1].fd); // the flag was set again since it was cleared
        bWoken = true;
    }
    return bWoken;
}

bool MAIN_Wake::Wait(uint32_t u32Ms)
{
    pollfd astFds[kPollFds];
    PollFds(astFds);
    const int n = poll(astFds, kPollFds, static_cast<int>(u32Ms));
    if (n <= 0)
        return n < 0 && errno == EINTR;
    return Woken(astFds);
}

void MAIN_Running_Clear(void)
{
    g_bRunning = 0;
    add_one(run_flag_fd());
}
