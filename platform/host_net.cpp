// Host layer: the network interface (see host_net.h).
//
// Stateless: every call reads the environment (RX_IFACE, RX_MAC) and the
// namespace of the calling thread afresh, so any thread may call. A setting
// that is applied goes through a socket made here on the calling thread, so it
// lands in the namespace that was checked, whatever socket the caller holds.
#include "platform/host_net.h"

#include "platform/host_root.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The inode the kernel gives the initial network namespace (fixed since the
// namespace inodes of the initial namespaces were made constant).
constexpr ino_t kInitNetInode = 0xEFFFFFF9U;

// What every TCP listener of the box asks for.
constexpr int kListenBacklog = 1024;

// See HOST_AddressGeneration.
std::atomic<uint32_t> s_u32AddrGeneration{0};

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

// The MAC a box interface shows when its host interface has none.
void fallback_mac(unsigned char mac[6])
{
    if (parse_mac(getenv("RX_MAC"), mac))
        return;
    static const unsigned char fixed[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(mac, fixed, 6);
}

// Set by tools only: see HOST_FollowSessionInterface.
std::atomic<bool> s_bFollowSession{false};

bool rx_iface_named()
{
    const char* env = getenv("RX_IFACE");
    return env != nullptr && env[0] != '\0';
}

std::string rx_iface()
{
    return rx_iface_named() ? std::string(getenv("RX_IFACE")) : std::string("lo");
}

// The interface holding the IPv4 address `addr`, or 0.
unsigned int iface_holding(const struct in_addr& addr)
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> owned(list, freeifaddrs);
    for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        struct sockaddr_in sin {};
        memcpy(&sin, ifa->ifa_addr, sizeof sin);
        if (sin.sin_addr.s_addr == addr.s_addr)
            return if_nametoindex(ifa->ifa_name);
    }
    return 0;
}

// Copies the host name of a box interface into an interface name field;
// false when it has none or it does not fit.
bool host_ifname(const char* boxIfname, char out[IFNAMSIZ])
{
    std::string name = HOST_IfaceName(boxIfname);
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool named_namespace(const struct stat& self)
{
    DIR* dir = opendir("/run/netns");
    if (dir == nullptr)
        return false;
    bool found = false;
    while (struct dirent* ent = readdir(dir)) {
        if (ent->d_name[0] == '.')
            continue;
        struct stat st {};
        if (stat((std::string("/run/netns/") + ent->d_name).c_str(), &st) == 0 && same_file(st, self)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Whether the host interface `name` is a loopback one, as the kernel flags
// it (a loopback interface may have any name). An interface that cannot be
// asked is not: a setting on it then fails as the box's would.
bool is_loopback(const std::string& name)
{
    HOST_Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq req {};
    if (!sock || name.size() >= IFNAMSIZ)
        return false;
    memcpy(req.ifr_name, name.c_str(), name.size() + 1);
    return ioctl(sock.get(), SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_LOOPBACK) != 0;
}

// A setting of `boxIfname` is applied only in a test LAN, only to RX_IFACE,
// and never to a loopback interface: the namespace's own programs reach one
// another at 127.0.0.1, which must stay.
bool applies_to(const char* boxIfname)
{
    if (boxIfname == nullptr)
        return false;
    const std::string name = HOST_IfaceName(boxIfname);
    return name == rx_iface() && HOST_InTestNamespace() && !is_loopback(name);
}

std::string ip_text(const struct sockaddr& sa)
{
    struct sockaddr_in sin {};
    memcpy(&sin, &sa, sizeof sin);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    return text;
}

std::string mac_text(const unsigned char* mac)
{
    char text[24];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// Runs a setting ioctl on a socket of the calling thread's namespace.
int apply(unsigned long request, void* arg)
{
    HOST_Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return -1;
    return ioctl(sock.get(), request, arg);
}

int get_ifreq(int sock, unsigned long request, struct ifreq* pstReq)
{
    char boxName[IFNAMSIZ];
    memcpy(boxName, pstReq->ifr_name, IFNAMSIZ);
    boxName[IFNAMSIZ - 1] = '\0';
    struct ifreq req = *pstReq;
    if (!host_ifname(boxName, req.ifr_name)) {
        errno = ENODEV;
        return -1;
    }
    if (ioctl(sock, request, &req) != 0)
        return -1;
    if (request == SIOCGIFHWADDR) {
        auto* mac = reinterpret_cast<unsigned char*>(req.ifr_hwaddr.sa_data);
        bool any = false;
        for (int i = 0; i < 6; ++i)
            any = any || mac[i] != 0;
        if (!any)
            fallback_mac(mac);
    }
    *pstReq = req;
    memcpy(pstReq->ifr_name, boxName, IFNAMSIZ);
    return 0;
}

int set_ifreq(unsigned long request, struct ifreq* pstReq)
{
    char boxName[IFNAMSIZ];
    memcpy(boxName, pstReq->ifr_name, IFNAMSIZ);
    boxName[IFNAMSIZ - 1] = '\0';
    std::string what;
    switch (request) {
    case SIOCSIFADDR:
        what = "ip " + ip_text(pstReq->ifr_addr);
        break;
    case SIOCSIFNETMASK:
        what = "netmask " + ip_text(pstReq->ifr_netmask);
        break;
    case SIOCSIFFLAGS:
        what = (pstReq->ifr_flags & IFF_UP) ? "up" : "down";
        break;
    default:
        what = "mac " + mac_text(reinterpret_cast<const unsigned char*>(pstReq->ifr_hwaddr.sa_data));
        break;
    }
    HOST_Record("net.log", std::string(boxName) + " " + what);
    if (!applies_to(boxName))
        return 0;
    struct ifreq req = *pstReq;
    if (!host_ifname(boxName, req.ifr_name)) {
        errno = ENODEV;
        return -1;
    }
    return apply(request, &req);
}

int set_route(unsigned long request, struct rtentry* pstRoute)
{
    std::string boxName = pstRoute->rt_dev ? pstRoute->rt_dev : "-";
    std::string dst = ip_text(pstRoute->rt_dst);
    std::string mask = ip_text(pstRoute->rt_genmask);
    std::string line = boxName + (request == SIOCADDRT ? " route add " : " route del ");
    line += (dst == "0.0.0.0" && mask == "0.0.0.0") ? std::string("default") : dst + "/" + mask;
    std::string gw = ip_text(pstRoute->rt_gateway);
    if ((pstRoute->rt_flags & RTF_GATEWAY) && gw != "0.0.0.0")
        line += " via " + gw;
    HOST_Record("net.log", line);
    if (pstRoute->rt_dev == nullptr || !applies_to(pstRoute->rt_dev))
        return 0;
    char dev[IFNAMSIZ];
    if (!host_ifname(pstRoute->rt_dev, dev)) {
        errno = ENODEV;
        return -1;
    }
    struct rtentry route = *pstRoute;
    route.rt_dev = dev;
    return apply(request, &route);
}

// The carrier and the up flag of a host interface, asked of the kernel over
// rtnetlink in the calling thread's namespace. (The sysfs file itself shows
// the namespace sysfs was mounted in, not necessarily the caller's.)
int link_state(const std::string& name, bool* pbUp, bool* pbCarrier)
{
    unsigned int index = if_nametoindex(name.c_str());
    if (index == 0)
        return -1;
    HOST_Fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!sock)
        return -1;
    struct {
        struct nlmsghdr hdr;
        struct ifinfomsg info;
    } req{};
    req.hdr.nlmsg_len = sizeof req;
    req.hdr.nlmsg_type = RTM_GETLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST;
    req.hdr.nlmsg_seq = 1;
    req.info.ifi_family = AF_UNSPEC;
    req.info.ifi_index = static_cast<int>(index);
    if (send(sock.get(), &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req))
        return -1;
    alignas(struct nlmsghdr) char buf[16384];
    struct timeval tv {
        2, 0
    };
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(sock.get(), buf, sizeof buf, 0);
    if (n <= 0)
        return -1;
    auto len = static_cast<unsigned int>(n);
    for (auto* hdr = reinterpret_cast<struct nlmsghdr*>(buf); NLMSG_OK(hdr, len); hdr = NLMSG_NEXT(hdr, len)) {
        if (hdr->nlmsg_type != RTM_NEWLINK)
            continue;
        auto* info = static_cast<struct ifinfomsg*>(NLMSG_DATA(hdr));
        *pbUp = (info->ifi_flags & IFF_UP) != 0;
        *pbCarrier = false;
        int attrLen = static_cast<int>(IFLA_PAYLOAD(hdr));
        for (auto* rta = IFLA_RTA(info); RTA_OK(rta, attrLen); rta = RTA_NEXT(rta, attrLen)) {
            if (rta->rta_type == IFLA_CARRIER && RTA_PAYLOAD(rta) >= 1)
                *pbCarrier = *static_cast<unsigned char*>(RTA_DATA(rta)) != 0;
        }
        return 0;
    }
    return -1;
}

int prefix_len(uint32_t u32MaskNet)
{
    return __builtin_popcount(u32MaskNet);
}

} // namespace

std::string HOST_IfaceName(const char* boxIfname)
{
    if (boxIfname != nullptr && strcmp(boxIfname, "eth0") == 0)
        return rx_iface();
    return boxIfname ? std::string(boxIfname) : std::string();
}

unsigned int HOST_IfaceIndex(const char* boxIfname)
{
    return if_nametoindex(HOST_IfaceName(boxIfname).c_str());
}

void HOST_FollowSessionInterface(bool bFollow)
{
    s_bFollowSession = bFollow;
}

unsigned int HOST_JoinIfaceIndex(const char* boxIfname, int sessionSock)
{
    struct sockaddr_in local {};
    socklen_t len = sizeof local;
    if (s_bFollowSession && !rx_iface_named() && sessionSock >= 0 &&
        getsockname(sessionSock, reinterpret_cast<struct sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET && local.sin_addr.s_addr != htonl(INADDR_ANY)) {
        if (unsigned int index = iface_holding(local.sin_addr))
            return index;
    }
    return HOST_IfaceIndex(boxIfname);
}

int HOST_MulticastIface(int sock, const char* boxIfname)
{
    struct ip_mreqn req {};
    req.imr_ifindex = static_cast<int>(HOST_IfaceIndex(boxIfname));
    if (req.imr_ifindex == 0) {
        errno = ENODEV;
        return -1;
    }
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
}

int HOST_ListenAddress(const char* boxIfname, struct in_addr* pstAddr)
{
    HOST_Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq req {};
    if (!sock || boxIfname == nullptr || strlen(boxIfname) >= IFNAMSIZ) {
        errno = ENODEV;
        return -1;
    }
    memcpy(req.ifr_name, boxIfname, strlen(boxIfname) + 1);
    if (get_ifreq(sock.get(), SIOCGIFADDR, &req) != 0) {
        if (errno != ENODEV)
            errno = EADDRNOTAVAIL;
        return -1;
    }
    *pstAddr = reinterpret_cast<const struct sockaddr_in*>(&req.ifr_addr)->sin_addr;
    return 0;
}

int HOST_ListenSocket(const char* boxIfname, int s32Type, uint16_t u16Port)
{
    struct sockaddr_in local {};
    if (HOST_ListenAddress(boxIfname, &local.sin_addr) != 0)
        return -1;
    local.sin_family = AF_INET;
    local.sin_port = htons(u16Port);
    const bool bStream = (s32Type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM;
    HOST_Fd sock(socket(AF_INET, s32Type | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!sock || (bStream && setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        bind(sock.get(), reinterpret_cast<const struct sockaddr*>(&local), sizeof local) != 0 ||
        (bStream && listen(sock.get(), kListenBacklog) != 0))
        return -1;
    return sock.release();
}

namespace {

// The options of a listener that its connections inherit, taken over by a
// renewed one; false when one of them cannot be (errno set).
bool carry_stream_options(int from, int to)
{
    static const int s_aaOptions[][2] = {{SOL_SOCKET, SO_KEEPALIVE},   {IPPROTO_TCP, TCP_NODELAY},
                                         {IPPROTO_TCP, TCP_KEEPIDLE},  {IPPROTO_TCP, TCP_KEEPINTVL},
                                         {IPPROTO_TCP, TCP_KEEPCNT}};
    for (const auto& opt : s_aaOptions) {
        int value = 0;
        socklen_t len = sizeof value;
        if (getsockopt(from, opt[0], opt[1], &value, &len) != 0 || setsockopt(to, opt[0], opt[1], &value, len) != 0)
            return false;
    }
    return true;
}

} // namespace

int HOST_ListenRenew(int sock, const char* boxIfname)
{
    struct in_addr now {};
    struct sockaddr_in bound {};
    socklen_t len = sizeof bound;
    int s32Type = 0;
    socklen_t typeLen = sizeof s32Type;
    if (HOST_ListenAddress(boxIfname, &now) != 0)
        return 0;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&bound), &len) != 0 ||
        getsockopt(sock, SOL_SOCKET, SO_TYPE, &s32Type, &typeLen) != 0)
        return -1;
    if (bound.sin_addr.s_addr == now.s_addr)
        return 0;
    const int s32Flags = fcntl(sock, F_GETFL);
    HOST_Fd fresh(HOST_ListenSocket(boxIfname, s32Type | ((s32Flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0),
                                    ntohs(bound.sin_port)));
    if (!fresh || (s32Type == SOCK_STREAM && !carry_stream_options(sock, fresh.get())) ||
        dup3(fresh.get(), sock, O_CLOEXEC) < 0)
        return -1;
    return 1;
}

uint32_t HOST_AddressGeneration(void)
{
    return s_u32AddrGeneration.load(std::memory_order_acquire);
}

int HOST_ListenFollow(int sock, const char* boxIfname, uint32_t* pu32Seen)
{
    const uint32_t u32Now = HOST_AddressGeneration();
    if (u32Now == *pu32Seen)
        return 0;
    const int ret = HOST_ListenRenew(sock, boxIfname);
    if (ret >= 0)
        *pu32Seen = u32Now;
    return ret;
}

int HOST_GroupSocket(const char* boxIfname, const char* pszGroup, uint16_t u16Port, int sessionSock)
{
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(u16Port);
    if (pszGroup == nullptr || inet_pton(AF_INET, pszGroup, &local.sin_addr) != 1 ||
        !IN_MULTICAST(ntohl(local.sin_addr.s_addr))) {
        errno = EINVAL;
        return -1;
    }
    struct ip_mreqn req {};
    req.imr_multiaddr = local.sin_addr;
    req.imr_ifindex = static_cast<int>(HOST_JoinIfaceIndex(boxIfname, sessionSock));
    if (req.imr_ifindex == 0) {
        errno = ENODEV;
        return -1;
    }
    HOST_Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    // What it sends to a group leaves where it joined.
    struct ip_mreqn out {};
    out.imr_ifindex = req.imr_ifindex;
    if (!sock || setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(sock.get(), reinterpret_cast<const struct sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0 ||
        setsockopt(sock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
        return -1;
    return sock.release();
}

int HOST_IfaceGetMac(const char* boxIfname, unsigned char mac[6])
{
    HOST_Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct ifreq req {};
    if (!sock || boxIfname == nullptr || strlen(boxIfname) >= IFNAMSIZ)
        return -1;
    memcpy(req.ifr_name, boxIfname, strlen(boxIfname) + 1);
    if (get_ifreq(sock.get(), SIOCGIFHWADDR, &req) != 0)
        return -1;
    memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return 0;
}

int HOST_NetIoctl(int sock, unsigned long request, void* arg)
{
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    switch (request) {
    case SIOCGIFADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFFLAGS:
    case SIOCGIFHWADDR:
        return get_ifreq(sock, request, static_cast<struct ifreq*>(arg));
    case SIOCSIFADDR:
    case SIOCSIFNETMASK:
    case SIOCSIFFLAGS:
    case SIOCSIFHWADDR: {
        const int ret = set_ifreq(request, static_cast<struct ifreq*>(arg));
        // Counted after the setting, also a failed one (part of it may have
        // been made): a listener that reads the new count finds the address
        // the interface has now.
        s_u32AddrGeneration.fetch_add(1, std::memory_order_acq_rel);
        return ret;
    }
    case SIOCADDRT:
    case SIOCDELRT:
        return set_route(request, static_cast<struct rtentry*>(arg));
    default:
        errno = EINVAL;
        return -1;
    }
}

int HOST_IfaceCarrier(const char* boxIfname, char* pszText, size_t size)
{
    bool bUp = false;
    bool bCarrier = false;
    if (size < 3 || link_state(HOST_IfaceName(boxIfname), &bUp, &bCarrier) != 0 || !bUp)
        return -1;
    snprintf(pszText, size, "%d\n", bCarrier ? 1 : 0);
    return 0;
}

std::string HOST_RouteList()
{
    // thread-self: a thread that entered a test LAN sees that LAN's table.
    FILE* fp = fopen("/proc/thread-self/net/route", "re");
    if (fp == nullptr)
        fp = fopen("/proc/self/net/route", "re");
    if (fp == nullptr)
        return std::string();
    HOST_FILE_PTR owned(fp);
    const std::string iface = rx_iface();
    std::ostringstream out;
    char line[256];
    while (fgets(line, sizeof line, fp) != nullptr) {
        char name[IFNAMSIZ + 1];
        unsigned int dst = 0;
        unsigned int gw = 0;
        unsigned int flags = 0;
        unsigned int mask = 0;
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the
        // addresses are the network-order words printed in hex.
        if (sscanf(line, "%16s %x %x %x %*d %*d %*d %x", name, &dst, &gw, &flags, &mask) != 5 || iface != name)
            continue;
        struct in_addr a {};
        char dstText[INET_ADDRSTRLEN];
        char gwText[INET_ADDRSTRLEN];
        a.s_addr = dst;
        inet_ntop(AF_INET, &a, dstText, sizeof dstText);
        a.s_addr = gw;
        inet_ntop(AF_INET, &a, gwText, sizeof gwText);
        if (dst == 0 && mask == 0)
            out << "default";
        else
            out << dstText << "/" << prefix_len(mask);
        if (flags & RTF_GATEWAY)
            out << " via " << gwText;
        out << " dev eth0\n";
    }
    return out.str();
}

bool HOST_InTestNamespace()
{
    struct stat self {};
    if (stat("/proc/thread-self/ns/net", &self) != 0 && stat("/proc/self/ns/net", &self) != 0)
        return false;
    struct stat init {};
    if (stat("/proc/1/ns/net", &init) == 0)
        return !same_file(self, init);
    return self.st_ino != kInitNetInode && named_namespace(self);
}
