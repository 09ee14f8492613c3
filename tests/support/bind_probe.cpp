/*
 * Tells whether a socket of the probe's type could bind the probe's IPv4 address and port as a
 * given user, without changing the test process's own ids. A forked child takes the uid, makes the
 * socket, sets the probe's option if one is given, and binds. It then writes 0 or the errno
 * through a pipe. The parent reads that result and reaps the child, and ProbeText names a probe
 * for messages.
 */
#include "tests/support/bind_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Only async-signal-safe calls between fork and _exit: the test process has
// threads.
int probe_in_child(const BindProbe& probe, const sockaddr_in& addr, uid_t uid)
{
    // The group is set first because setresgid would be refused once setresuid has dropped root.
    // The uid serves as the gid too, and uid 0 leaves the child's ids as they are.
    if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
        return -1;
    int fd = socket(AF_INET, probe.type, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    if (probe.option != 0 && setsockopt(fd, SOL_SOCKET, probe.option, &on, sizeof on) != 0)
        return -1;
    // errno is positive, so a bind error stays apart from the -1 of a failed earlier step.
    return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

} // namespace

int ProbeBind(const BindProbe& probe, uid_t uid)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(probe.port);
    // With no address, sin_addr stays zero from the value-initialisation, which ProbeText prints
    // as 0.0.0.0.
    if (!probe.address.empty() && inet_pton(AF_INET, probe.address.c_str(), &addr.sin_addr) != 1)
        return -1;
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int result = probe_in_child(probe, addr, uid);
        ssize_t n = write(fds[1], &result, sizeof result);
        _exit(n == sizeof result ? 0 : 1);
    }
    // The parent closes its write end so that a child which dies before writing gives end of file,
    // and a short read, instead of a read that blocks forever.
    close(fds[1]);
    int result = -1;
    if (pid < 0 || read(fds[0], &result, sizeof result) != sizeof result)
        result = -1;
    close(fds[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return result;
}

std::string ProbeText(const BindProbe& probe, uid_t uid)
{
    // Any other option value adds nothing to the text.
    const char* option = probe.option == SO_REUSEADDR ? " SO_REUSEADDR" : probe.option == SO_REUSEPORT ? " SO_REUSEPORT" : "";
    return std::string(probe.type == SOCK_STREAM ? "tcp " : "udp ") +
           (probe.address.empty() ? "0.0.0.0" : probe.address) + ":" + std::to_string(probe.port) + option +
           " uid " + std::to_string(uid);
}
