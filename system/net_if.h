// Operations on the network interface: stateless, callable from any thread.
// Each returns 0, or -1 after logging why (NetCheckEthName returns the index).
// Address texts are dotted quads (buffers of at least 16 characters), MAC
// texts lower-case hex with colons (17 characters) or without (12).
#pragma once

// 0 for "eth0" and "lo", 1 for "eth1", 2 for "eth2"; -1 for anything else.
int NetCheckEthName(const char* pszEth);
int NetCheckSocket(const char* pszEth);

int NetGetLocalIp(const char* pszEth, char* pszIp);
int NetSetLocalIp(const char* pszEth, const char* pszIp);
int NetGetNetmask(const char* pszEth, char* pszMask);
int NetSetNetmask(const char* pszEth, const char* pszMask);
int NetGetMac(const char* pszEth, char* pszMac);
int NetGetMacNoColon(const char* pszEth, char* pszMac);
// Six hexadecimal octets separated by colons; anything else is refused.
int NetSetMac(const char* pszEth, const char* pszMac);

// The default gateway of the box ("0.0.0.0" when there is none).
int NetGetDefaultGateway(const char* pszEth, char* pszGw);
// Replaces the default route by one through `pszGw` and re-creates the
// interface's subnet route; "0.0.0.0" changes nothing.
int NetSetGateWay(const char* pszEth, const char* pszGw);

// Carrier of eth0 (whatever name is passed): 1 or 0.
int NetGetLinkStatus(const char* pszEth, int* ps32Carrier);

// Sends all multicast (224.0.0.0 with netmask 224.0.0.0) out of the
// interface; renewed after every address change, which drops the routes.
int NetAddMulticastRoute(const char* pszEth);
