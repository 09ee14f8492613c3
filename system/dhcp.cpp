// The DHCP client of the box interface, in its least form: the mode switch
// is only recorded in the DHCP part, and no request reaches the service
// daemon yet.
#include "system/dhcp.h"

#include "core/main_log.h"

int MAIN_Dhcpclient_Switch(MAIN_DHCP_CLIENT_S* pstDhcp, int32_t bOn)
{
    if (pstDhcp == nullptr)
        return -1;
    pstDhcp->enDHCP = bOn;
    return 0;
}

int Dhcpclient_Kill(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}
