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
// namespace other than the machine's initial one (a test LAN), only to the
// interface RX_IFACE, and never to a loopback interface (IFF_LOOPBACK,
// whatever its name): with RX_IFACE "lo", the default, the settings are only
// recorded, so 127.0.0.1 keeps working in any namespace. Elsewhere a setting
// changes nothing and succeeds.
//
// Which namespace is the initial one: the namespace of process 1. Where the
// kernel hides that (process 1 belongs to a sandbox's supervisor), only a
// namespace that "ip netns" has named under /run/netns counts as a test
// namespace, and never the one with the initial namespace's fixed inode: a
// wrong guess must fail towards changing nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

// The host interface that stands for the box interface `boxIfname`.
std::string HOST_IfaceName(const char* boxIfname);

// The index of the host interface that stands for the box interface, or 0
// when it does not exist on this host.
unsigned int HOST_IfaceIndex(const char* boxIfname);

// The index of the interface a session joins its multicast group on, the
// session's RTSP connection being `sessionSock`: the box interface, always
// for the program itself. A tool that has called HOST_FollowSessionInterface
// and runs with no RX_IFACE named joins on the interface that holds the
// connection's local address instead, where the encoder's LAN is (on the box
// that is eth0 as well); it falls back to the box interface when the
// connection tells nothing. 0 when there is no such interface.
unsigned int HOST_JoinIfaceIndex(const char* boxIfname, int sessionSock);

// Lets a tool (not the program: on a PC its joins stay on the box interface)
// join sessions' groups where their connections run when no RX_IFACE names
// the box interface.
void HOST_FollowSessionInterface(bool bFollow);

// Pins what `sock` (an IPv4 datagram socket) sends to a multicast group to the
// box interface (IP_MULTICAST_IF), so that on a PC no group datagram leaves on
// the machine's own LAN. Returns 0, or -1 with errno (ENODEV when the
// interface does not exist).
int HOST_MulticastIface(int sock, const char* boxIfname);

// The address a listening socket of the box binds: the IPv4 address of the
// interface standing for the box interface. Not the wildcard address, on the
// box neither: a socket there would also cover the multicast groups' addresses,
// so no group socket (below) could be bound beside it; and on a PC nothing the
// program serves is then reachable from the machine's own LAN. Returns 0 with
// the address, or -1 with errno (ENODEV, or EADDRNOTAVAIL while the interface
// has no IPv4 address).
int HOST_ListenAddress(const char* boxIfname, struct in_addr* pstAddr);

// A listening socket of the box (`s32Type` SOCK_DGRAM or SOCK_STREAM, with
// SOCK_NONBLOCK where the caller wants it; close-on-exec always) bound to the
// listen address above at `u16Port` (0: a free one), so that no second
// process can share it:
// - UDP: no SO_REUSEADDR and no SO_REUSEPORT. With either on both sides a
//   second socket binds beside the first and takes its datagrams.
// - TCP: SO_REUSEADDR, and listening with a backlog of 1024. On Linux
//   SO_REUSEADDR never lets a second socket bind beside one that listens
//   (with either option, at the same or the wildcard address), while without
//   it a restarted listener fails as long as connections of the last one are
//   in TIME_WAIT (tests/platform_test.cpp, HostListen, shows both).
// Returns the descriptor, or -1 with errno (ENODEV or EADDRNOTAVAIL while the
// interface has no address, EADDRINUSE when another socket holds the port).
int HOST_ListenSocket(const char* boxIfname, int s32Type, uint16_t u16Port);

// Follows a change of the box interface's address: when `sock`, made by
// HOST_ListenSocket, is bound to another address than the interface has now,
// a new socket of the same kind and port on the new address takes the old
// one's place under the same descriptor number (the old one is closed), so
// that a thread sending on that number meanwhile uses one or the other, never
// a closed or reused one. The new socket carries the old one's keep-alive
// (SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT) and TCP_NODELAY,
// which connections accepted from a listener inherit; other options the
// owner set afterwards (multicast ones) are the owner's to set again. Returns
// 1 when it renewed the socket, 0 when the address is unchanged (or the
// interface has none now), -1 with errno when the new socket cannot be made
// (the old one stays). Five system calls when nothing changed: a per-request
// path asks HOST_ListenFollow instead.
int HOST_ListenRenew(int sock, const char* boxIfname);

// A count of the settings of the box interface (address, netmask, flags, MAC)
// made through HOST_NetIoctl, counted once each has been made. The box's
// address changes only through them (a DHCP lease, the address-change thread,
// the control protocol's and the web's network commands, the start-up), so a
// listener whose owner saw the same count has nothing to follow.
uint32_t HOST_AddressGeneration(void);

// HOST_ListenRenew, only when the count above differs from `*pu32Seen` (which
// then takes it, unless the renewal failed: the next call tries again). A
// caller starts with the count read before it made the socket. Returns as
// HOST_ListenRenew; 0 at once, without a system call, when nothing changed.
int HOST_ListenFollow(int sock, const char* boxIfname, uint32_t* pu32Seen);

// The one kind of socket of the box that may share its port: a UDP socket
// bound to the multicast group `pszGroup` at `u16Port`, joined to it on the
// box interface, whose group datagrams also leave through that interface
// (IP_MULTICAST_IF). Several boxes and tools on one host take the same group,
// each a copy of every datagram, so it is bound with SO_REUSEPORT, which Linux
// shares only between sockets of the same effective user. Bound to the group
// address, it takes no datagram sent to the box's own address: those go to
// the box's HOST_ListenSocket on the same port. With `sessionSock`, the RTSP
// connection a stream's group belongs to, the interface is the one
// HOST_JoinIfaceIndex picks. Returns the descriptor, or -1 with errno (EINVAL
// for a text that is not a multicast group).
int HOST_GroupSocket(const char* boxIfname, const char* pszGroup, uint16_t u16Port, int sessionSock = -1);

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
// settings above are applied to a non-loopback RX_IFACE.
bool HOST_InTestNamespace();
