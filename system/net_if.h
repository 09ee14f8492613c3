// Operations on the network interface.
#pragma once

int NetGetMacNoColon(const char* pszEth, char* pszOut);
int NetSetMac(const char* pszEth, const char* pszMac);
int NetSetLocalIp(const char* pszEth, const char* pszIp);
int NetSetNetmask(const char* pszEth, const char* pszMask);
int NetSetGateWay(const char* pszEth, const char* pszGw);
