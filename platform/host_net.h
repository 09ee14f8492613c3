// Host layer: the network interface.
//
// The box has one interface, "eth0". On a PC it stands for the interface named
// by RX_IFACE (default "lo"). Reading its addresses, flags, routes and carrier
// is real; its MAC comes from the interface, or, when that has none
// (loopback), from RX_MAC ("aa:bb:cc:dd:ee:ff"), or else the fixed locally
// administered address 02:00:00:00:00:01 (never all zeros: "000000000000"
// means "no source" here).
//
// Settings (address, netmask, flags, MAC, routes) are always recorded in
// "$RX_ROOT/.host/net.log", one line each:
//     eth0 ip 10.77.0.9            eth0 up | eth0 down
//     eth0 netmask 255.255.255.0   eth0 mac 02:ab:cd:00:11:ef
//     eth0 route add default via 10.77.0.1
//     eth0 route del 10.77.0.0/255.255.255.0
// and applied for real only when the calling thread runs in a network
// namespace other than the machine's initial one (a test LAN) and only to the
// interface RX_IFACE. Elsewhere a setting changes nothing and succeeds.
//
// Which namespace is the initial one: the namespace of process 1. Where the
// kernel hides that (process 1 belongs to a sandbox's supervisor), only a
// namespace that "ip netns" has named under /run/netns counts as a test
// namespace, and never the one with the initial namespace's fixed inode: a
// wrong guess must fail towards changing nothing.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <string>

// The host interface that stands for the box interface `boxIfname`.
std::string HOST_IfaceName(const char* boxIfname);

// The index of the host interface that stands for the box interface, or 0
// when it does not exist on this host.
unsigned int HOST_IfaceIndex(const char* boxIfname);

// The index of the interface a session joins its multicast group on, the
// session's RTSP connection being `sessionSock`: the box interface when
// RX_IFACE names one; otherwise the interface that holds the connection's
// local address, where the encoder's LAN is (on the box that is eth0 as
// well). Falls back to the box interface when the connection tells nothing.
// 0 when there is no such interface.
unsigned int HOST_JoinIfaceIndex(const char* boxIfname, int sessionSock);

// Pins what `sock` (an IPv4 datagram socket) sends to a multicast group to the
// box interface (IP_MULTICAST_IF), so that on a PC no group datagram leaves on
// the machine's own LAN. Returns 0, or -1 with errno (ENODEV when the
// interface does not exist).
int HOST_MulticastIface(int sock, const char* boxIfname);

// The address a listening socket of the box binds. On the box that is every
// local address; on a PC it is the IPv4 address of the interface standing for
// the box interface, so that nothing the program serves is reachable from the
// machine's own LAN. Returns 0 with the address, or -1 with errno (ENODEV, or
// EADDRNOTAVAIL while the interface has no IPv4 address).
int HOST_ListenAddress(const char* boxIfname, struct in_addr* pstAddr);

// The MAC of the box interface. Returns 0, or -1 when the interface does not
// exist on this host.
int HOST_IfaceGetMac(const char* boxIfname, unsigned char mac[6]);

// The interface and route ioctls of the box's network code on `sock`, an
// IPv4 socket: SIOCGIFADDR, SIOCGIFNETMASK, SIOCGIFFLAGS and SIOCGIFHWADDR
// read the host interface that stands for the request's box interface;
// SIOCSIFADDR, SIOCSIFNETMASK, SIOCSIFFLAGS, SIOCSIFHWADDR, SIOCADDRT and
// SIOCDELRT are recorded and, in a test LAN, applied (see the top of this
// file). Returns what ioctl() would (0, or -1 with errno); any other request
// is refused with EINVAL.
int HOST_NetIoctl(int sock, unsigned long request, void* arg);

// The text the box's sysfs attribute /sys/class/net/<box interface>/carrier
// holds: "1\n" or "0\n". Returns 0, or -1 when it cannot be read, as on the
// box when the interface is down or missing.
int HOST_IfaceCarrier(const char* boxIfname, char* pszText, size_t size);

// The routes of the box interface as "ip route" lists them, one a line:
// "default via 10.77.0.1 dev eth0", "10.77.0.0/24 dev eth0".
std::string HOST_RouteList();

// Whether the calling thread runs in a test network namespace, in which the
// settings above are applied.
bool HOST_InTestNamespace();
