// Another process that tries to take a port beside a listener: a child is
// forked on the calling thread (so in its network namespace), becomes the
// user asked for (so the kernel's own checks of the user apply), makes one
// socket with the option asked for and binds it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

struct BindProbe {
    int type;            // SOCK_DGRAM or SOCK_STREAM
    std::string address; // "" for the wildcard address
    uint16_t port;
    int option; // 0, SO_REUSEADDR or SO_REUSEPORT, set to 1 before the bind
};

// The user the unprivileged probes run as.
constexpr uid_t kProbeNobody = 65534;

// The errno of the probe's bind: 0 when it bound, -1 when the probe could not
// run at all.
int ProbeBind(const BindProbe& probe, uid_t uid);

// "udp 127.0.0.1:8002 SO_REUSEADDR uid 0", for failure messages.
std::string ProbeText(const BindProbe& probe, uid_t uid);
