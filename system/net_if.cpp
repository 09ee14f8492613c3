// Operations on the network interface (see net_if.h).
//
// Each operation opens the socket it needs, uses it and closes it on every
// path; none keeps state or takes a lock, so the start-up, "SetNetWork",
// "DhcpThread", "protocolServer" and "Pipe_Thread" call them freely. Two
// threads changing the interface at once are not serialised here (the DHCP
// lease path holds g_NetMutex for itself).
//
// The interface ioctls go through the host layer, which reads the interface
// that stands for eth0 and applies settings only inside a test LAN. The MAC,
// the routing table and the carrier, which the box reaches through ifconfig,
// "ip route" and a cat of sysfs, are host-layer calls too: no text of these
// operations ever reaches a shell.
#include "system/net_if.h"

#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_net.h"
#include "platform/host_root.h"
#include "platform/host_runner.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

bool name_ok(const char* pszEth)
{
    if (NetCheckEthName(pszEth) >= 0)
        return true;
    MAIN_Log_Printf("[%s]: pEthName(%s) failed!\n", pszEth ? pszEth : "(null)");
    return false;
}

// The failure lines of one reading operation, after the time stamp.
struct ReadTexts {
    const char* pszNoSocket;
    const char* pszIoctlFailed;
};

// One interface request of a reading operation: name check, socket, ioctl.
bool read_ifreq(const char* pszEth, unsigned long request, const ReadTexts& texts, struct ifreq* pstReq)
{
    if (!name_ok(pszEth))
        return false;
    HOST_Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        MAIN_Log_Printf("[%s]: %s", texts.pszNoSocket);
        return false;
    }
    *pstReq = ifreq{};
    MAIN_StrCopy(pstReq->ifr_name, IFNAMSIZ, pszEth);
    if (HOST_NetIoctl(sock.get(), request, pstReq) != 0) {
        MAIN_Log_Printf("[%s]: %s", texts.pszIoctlFailed);
        return false;
    }
    return true;
}

void addr_text(const struct sockaddr& sa, char* pszOut)
{
    struct sockaddr_in sin {};
    memcpy(&sin, &sa, sizeof sin);
    inet_ntop(AF_INET, &sin.sin_addr, pszOut, INET_ADDRSTRLEN);
}

void set_in(struct sockaddr* pstAddr, in_addr_t addr)
{
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(pstAddr, &sin, sizeof sin);
}

// A route request on `pszEth`: destination and mask, and a gateway when
// `gw` is not 0; metric 0, all else zero.
struct rtentry route_request(char* pszDev, in_addr_t dst, in_addr_t mask, in_addr_t gw, unsigned short flags)
{
    struct rtentry rt {};
    set_in(&rt.rt_dst, dst);
    set_in(&rt.rt_genmask, mask);
    if (gw != 0)
        set_in(&rt.rt_gateway, gw);
    rt.rt_flags = flags;
    rt.rt_metric = 0;
    rt.rt_dev = pszDev;
    return rt;
}

// The hardware address of the interface as text.
int read_mac(const char* pszEth, char* pszMac, bool bColons)
{
    struct ifreq req {};
    if (!read_ifreq(pszEth, SIOCGIFHWADDR, {"create socket falise...mac\n", "mac ioctl error\n"}, &req))
        return -1;
    const auto* b = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    if (bColons)
        snprintf(pszMac, 18, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    else
        snprintf(pszMac, 13, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    MAIN_Log_Printf("[%s]: local mac:%s \n", pszMac);
    return 0;
}

bool parse_mac(const char* pszMac, unsigned char mac[6])
{
    unsigned int b[6];
    int end = 0;
    if (pszMac == nullptr || strlen(pszMac) != 17 ||
        sscanf(pszMac, "%2x:%2x:%2x:%2x:%2x:%2x%n", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6 || end != 17)
        return false;
    for (int i = 0; i < 6; ++i) {
        if (!isxdigit(static_cast<unsigned char>(pszMac[i * 3])) ||
            !isxdigit(static_cast<unsigned char>(pszMac[i * 3 + 1])))
            return false;
        mac[i] = static_cast<unsigned char>(b[i]);
    }
    return true;
}

} // namespace

int NetCheckEthName(const char* pszEth)
{
    if (pszEth == nullptr) {
        MAIN_Log_Printf("[%s]: pEthName == NULL!\n");
        return -1;
    }
    if (strcmp(pszEth, "eth0") == 0 || strcmp(pszEth, "lo") == 0)
        return 0;
    if (strcmp(pszEth, "eth1") == 0)
        return 1;
    if (strcmp(pszEth, "eth2") == 0)
        return 2;
    MAIN_Log_Printf("[%s]: Not Support Device %s\n", pszEth);
    return -1;
}

int NetCheckSocket(const char* pszEth)
{
    if (!name_ok(pszEth))
        return -1;
    HOST_Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock)
        return 0;
    const char* const argv[] = {"ifconfig", pszEth, "192.168.1.10", nullptr};
    MAIN_Log_Printf("[%s]: cmd %s\n", (std::string("ifconfig ") + pszEth + " 192.168.1.10").c_str());
    if (HOST_SystemArgv(argv) < 0) {
        MAIN_Log_Printf("[%s]: route error");
        return -1;
    }
    return 0;
}

int NetGetLocalIp(const char* pszEth, char* pszIp)
{
    struct ifreq req {};
    if (!read_ifreq(pszEth, SIOCGIFADDR, {"socket create failed!\n", "SIOCGIFADDR Failed!\n"}, &req))
        return -1;
    addr_text(req.ifr_addr, pszIp);
    MAIN_Log_Printf("[%s]: local ip:%s \n", pszIp);
    return 0;
}

int NetSetLocalIp(const char* pszEth, const char* pszIp)
{
    if (pszIp == nullptr)
        return -1;
    if (!name_ok(pszEth))
        return -1;
    HOST_Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        MAIN_Log_Printf("[%s]: socket create failse...SetLocalIp! sock_set_ip=%d\n", sock.get());
        return -1;
    }
    struct ifreq req {};
    MAIN_StrCopy(req.ifr_name, IFNAMSIZ, pszEth);
    // Not validated here (callers check addresses first): a text that does
    // not convert gives 255.255.255.255, which the interface refuses.
    set_in(&req.ifr_addr, inet_addr(pszIp));
    if (HOST_NetIoctl(sock.get(), SIOCSIFADDR, &req) != 0) {
        MAIN_Log_Printf("[%s]: Not setup interface\n");
        return -1;
    }
    // Up and running, keeping the interface's other flags (multicast, ...).
    int ret = HOST_NetIoctl(sock.get(), SIOCGIFFLAGS, &req);
    if (ret == 0) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
        ret = HOST_NetIoctl(sock.get(), SIOCSIFFLAGS, &req);
    }
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: SIOCSIFFLAGS");
        return -1;
    }
    return 0;
}

int NetGetNetmask(const char* pszEth, char* pszMask)
{
    struct ifreq req {};
    if (!read_ifreq(pszEth, SIOCGIFNETMASK, {"create socket failture...NetGetLocalIp\n", "mac ioctl error\n"}, &req))
        return -1;
    addr_text(req.ifr_netmask, pszMask);
    MAIN_Log_Printf("[%s]: local netmask:%s\n", pszMask);
    return 0;
}

int NetSetNetmask(const char* pszEth, const char* pszMask)
{
    if (!name_ok(pszEth))
        return -1;
    HOST_Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        MAIN_Log_Printf("[%s]: Not create network socket connect\n");
        return -1;
    }
    struct ifreq req {};
    MAIN_StrCopy(req.ifr_name, IFNAMSIZ, pszEth);
    struct in_addr mask {};
    // A text that does not convert leaves the mask 0.0.0.0.
    if (pszMask != nullptr)
        inet_pton(AF_INET, pszMask, &mask);
    set_in(&req.ifr_netmask, mask.s_addr);
    if (HOST_NetIoctl(sock.get(), SIOCSIFNETMASK, &req) != 0) {
        MAIN_Log_Printf("[%s]: sock_netmask ioctl error\n");
        return -1;
    }
    return 0;
}

int NetGetMac(const char* pszEth, char* pszMac)
{
    return read_mac(pszEth, pszMac, true);
}

int NetGetMacNoColon(const char* pszEth, char* pszMac)
{
    return read_mac(pszEth, pszMac, false);
}

int NetSetMac(const char* pszEth, const char* pszMac)
{
    if (NetCheckEthName(pszEth) < 0) {
        MAIN_Log_Printf("[%s]: pEthName(%s) failed!/n", pszEth ? pszEth : "(null)");
        return -1;
    }
    unsigned char mac[6];
    if (!parse_mac(pszMac, mac)) {
        MAIN_Log_Limited("[%s]: mac format error\n");
        return -1;
    }
    HOST_Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        MAIN_Log_Printf("[%s]: create socket falise...mac\n");
        return -1;
    }
    struct ifreq req {};
    MAIN_StrCopy(req.ifr_name, IFNAMSIZ, pszEth);
    if (HOST_NetIoctl(sock.get(), SIOCGIFFLAGS, &req) != 0) {
        MAIN_Log_Printf("[%s]: mac ioctl error\n");
        return -1;
    }
    const short flags = req.ifr_flags;
    // The address of an Ethernet interface changes only while it is down.
    req.ifr_flags = static_cast<short>(flags & ~IFF_UP);
    int ret = HOST_NetIoctl(sock.get(), SIOCSIFFLAGS, &req);
    if (ret == 0) {
        struct ifreq hw {};
        MAIN_StrCopy(hw.ifr_name, IFNAMSIZ, pszEth);
        hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        memcpy(hw.ifr_hwaddr.sa_data, mac, sizeof mac);
        ret = HOST_NetIoctl(sock.get(), SIOCSIFHWADDR, &hw);
    }
    // Up again even when the address was refused: a failed change must not
    // leave the box without its network.
    req.ifr_flags = static_cast<short>(flags | IFF_UP);
    if (HOST_NetIoctl(sock.get(), SIOCSIFFLAGS, &req) != 0 || ret != 0) {
        MAIN_Log_Printf("[%s]: mac ioctl error\n");
        return -1;
    }
    return 0;
}

int NetGetDefaultGateway(const char* pszEth, char* pszGw)
{
    (void)pszEth;
    MAIN_StrCopy(pszGw, 32, "0.0.0.0");
    std::istringstream table(HOST_RouteList());
    std::string line;
    while (std::getline(table, line)) {
        line.resize(std::min<size_t>(line.size(), 511));
        const char* p = line.c_str() + strspn(line.c_str(), " \t");
        if (strncmp(p, "default", 7) != 0)
            continue;
        char azGw[32] = {0};
        if (sscanf(p, "%*s%*s%31s", azGw) == 1)
            MAIN_StrCopy(pszGw, 32, azGw);
        break;
    }
    MAIN_Log_Printf("[%s]: default gateway:%s\n", pszGw);
    return 0;
}

int NetSetGateWay(const char* pszEth, const char* pszGw)
{
    if (pszGw != nullptr && strcmp(pszGw, "0.0.0.0") == 0) {
        MAIN_Log_Printf("[%s]: gateway 0.0.0.0 return\n");
        return 0;
    }
    if (!name_ok(pszEth))
        return -1;
    HOST_Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        MAIN_Log_Printf("[%s]: Not create network socket connect\n");
        return -1;
    }
    char dev[IFNAMSIZ];
    MAIN_StrCopy(dev, pszEth);
    const unsigned short kGateway = RTF_UP | RTF_GATEWAY | RTF_MODIFIED;
    const unsigned short kSubnet = RTF_UP | RTF_MODIFIED;

    struct rtentry rt = route_request(dev, 0, 0, 0, kGateway);
    HOST_NetIoctl(sock.get(), SIOCDELRT, &rt);

    char azIp[32] = {0};
    char azMask[32] = {0};
    if (NetGetLocalIp(pszEth, azIp) != 0 || NetGetNetmask(pszEth, azMask) != 0) {
        MAIN_Log_Printf("[%s]: Get Default Gateway Error\n");
        return -1;
    }
    const in_addr_t mask = inet_addr(azMask);
    const in_addr_t net = inet_addr(azIp) & mask;
    rt = route_request(dev, net, mask, 0, kSubnet);
    HOST_NetIoctl(sock.get(), SIOCDELRT, &rt);
    rt = route_request(dev, net, mask, 0, kSubnet);
    if (HOST_NetIoctl(sock.get(), SIOCADDRT, &rt) != 0) {
        MAIN_Log_Printf("[%s]: SetGateWay SIOCADDRT Failed\n");
        return -1;
    }
    rt = route_request(dev, 0, 0, inet_addr(pszGw ? pszGw : ""), kGateway);
    if (HOST_NetIoctl(sock.get(), SIOCADDRT, &rt) != 0) {
        MAIN_Log_Printf("[%s]: SetGateWay SIOCADDRT Failed\n");
        return -1;
    }
    return 0;
}

int NetGetLinkStatus(const char* pszEth, int* ps32Carrier)
{
    (void)pszEth;
    char azLine[32] = {0};
    if (HOST_IfaceCarrier("eth0", azLine, sizeof azLine) != 0 || azLine[0] == '\0') {
        *ps32Carrier = 0;
        return -1;
    }
    *ps32Carrier = atoi(azLine) == 1 ? 1 : 0;
    return 0;
}

int NetAddMulticastRoute(const char* pszEth)
{
    HOST_Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock || pszEth == nullptr)
        return -1;
    char dev[IFNAMSIZ];
    MAIN_StrCopy(dev, pszEth);
    const in_addr_t group = inet_addr("224.0.0.0");
    struct rtentry rt = route_request(dev, group, group, 0, RTF_UP);
    return HOST_NetIoctl(sock.get(), SIOCADDRT, &rt);
}
