// The DHCP client of the box interface.
#pragma once

#include <cstdint>

struct DHCPCLIENT_S;

// The DHCP part of the network record.
struct MAIN_DHCP_CLIENT_S {
    int32_t bStarted;
    DHCPCLIENT_S* pstClient;
    int32_t enDHCP; // 1 DHCP, anything else a static address
    char azEth[32];
};

int MAIN_Dhcpclient_Start(MAIN_DHCP_CLIENT_S* pstDhcp);
// Switches DHCP on (1) or off (0); 0, or -1 when the client cannot switch.
int MAIN_Dhcpclient_Switch(MAIN_DHCP_CLIENT_S* pstDhcp, int32_t bOn);
// Asks the service daemon to stop its DHCP client; 0.
int Dhcpclient_Kill(void);
