// Host layer: the network interface (see host_net.h).
#include "platform/host_net.h"

#include "platform/host_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool parse_mac(const char* text, unsigned char mac[6])
{
    unsigned int b[6];
    char tail;
    if (text == nullptr ||
        sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    unsigned int any = 0;
    for (int i = 0; i < 6; ++i) {
        mac[i] = static_cast<unsigned char>(b[i]);
        any |= b[i];
    }
    return any != 0;
}

} // namespace

std::string HOST_IfaceName(const char* boxIfname)
{
    if (boxIfname != nullptr && strcmp(boxIfname, "eth0") == 0) {
        const char* env = getenv("RX_IFACE");
        return (env != nullptr && env[0] != '\0') ? std::string(env) : std::string("lo");
    }
    return boxIfname ? std::string(boxIfname) : std::string();
}

int HOST_IfaceGetMac(const char* boxIfname, unsigned char mac[6])
{
    std::string name = HOST_IfaceName(boxIfname);
    if (name.empty() || name.size() >= IFNAMSIZ)
        return -1;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    struct ifreq ifr {};
    memcpy(ifr.ifr_name, name.c_str(), name.size() + 1);
    int ret = ioctl(sock, SIOCGIFHWADDR, &ifr);
    close(sock);
    if (ret != 0)
        return -1;
    unsigned int any = 0;
    for (int i = 0; i < 6; ++i) {
        mac[i] = static_cast<unsigned char>(ifr.ifr_hwaddr.sa_data[i]);
        any |= mac[i];
    }
    if (any != 0)
        return 0;
    if (parse_mac(getenv("RX_MAC"), mac))
        return 0;
    static const unsigned char fallback[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(mac, fallback, 6);
    return 0;
}

int HOST_IfaceSet(const char* boxIfname, const char* what, const char* value)
{
    HOST_Record("net.log", std::string(boxIfname ? boxIfname : "") + " " + (what ? what : "") + " " +
                               (value ? value : ""));
    return 0;
}
