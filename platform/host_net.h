// Host layer: the network interface.
//
// The box has one interface, "eth0". On a PC it stands for the interface named
// by RX_IFACE (default "lo"). Reading its addresses and carrier is real; its
// MAC comes from the interface, or, when that has none (loopback), from RX_MAC
// ("aa:bb:cc:dd:ee:ff"), or else the fixed locally administered address
// 02:00:00:00:00:01 (never all zeros: "000000000000" means "no source" here).
#pragma once

#include <string>

// The host interface that stands for the box interface `boxIfname`.
std::string HOST_IfaceName(const char* boxIfname);

// The MAC of the box interface. Returns 0, or -1 when the interface does not
// exist on this host.
int HOST_IfaceGetMac(const char* boxIfname, unsigned char mac[6]);

// Records a setting of the box interface (address, netmask, gateway, MAC) in
// "$RX_ROOT/.host/net.log" as "<box interface> <what> <value>". The PC's own
// interfaces are never changed. Returns 0.
int HOST_IfaceSet(const char* boxIfname, const char* what, const char* value);
