// System services that this build does not have yet: the flash image store,
// the parameter partition, the DHCP client and the service threads. What the
// start-up needs of them is read from the plain files the box keeps; the start
// functions start no thread.
#include "core/main_log.h"
#include "platform/host_root.h"
#include "system/dhcp.h"
#include "system/image.h"
#include "system/net_if.h"
#include "system/network.h"
#include "system/param.h"
#include "system/threads.h"

#include <cstdio>
#include <cstring>

char g_azModel[32];

namespace {

// The first line of a box file, at most size - 1 characters, line end kept.
int first_line(const char* boxPath, char* pszOut, int s32Size)
{
    HOST_FILE_PTR fp(HOST_FOpen(boxPath, "r"));
    return fp && fgets(pszOut, s32Size, fp.get()) != nullptr ? 0 : -1;
}

} // namespace

int MAIN_Image_Init(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int getVersion(char* pszOut, int s32Size)
{
    char azLine[16] = {0};
    if (first_line("/mnt/mtd/version", azLine, sizeof azLine) != 0)
        return -1;
    snprintf(pszOut, static_cast<size_t>(s32Size), "%s", azLine);
    return 0;
}

int getModel(char* pszOut, int s32Size)
{
    char azLine[17] = {0};
    if (first_line("/mnt/mtd/model", azLine, sizeof azLine) != 0)
        return -1;
    azLine[strcspn(azLine, "\r\n")] = '\0';
    snprintf(pszOut, static_cast<size_t>(s32Size), "%s", azLine);
    return 0;
}

int getFlashImageName(char* pszName, char* pszHybrid, int s32Size)
{
    (void)s32Size;
    pszName[0] = '\0';
    pszHybrid[0] = '\0';
    return -1;
}

int getMac(char* pszOut, int s32Size)
{
    char azLine[32] = {0};
    unsigned int b[6];
    if (first_line("/etc/mac", azLine, sizeof azLine) == 0 &&
        sscanf(azLine, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6 &&
        (b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) != 0) {
        snprintf(pszOut, static_cast<size_t>(s32Size), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3],
                 b[4], b[5]);
        return 0;
    }
    char azMac[16] = {0};
    if (NetGetMacNoColon("eth0", azMac) != 0)
        return -1;
    snprintf(pszOut, static_cast<size_t>(s32Size), "%.2s:%.2s:%.2s:%.2s:%.2s:%.2s", azMac, azMac + 2, azMac + 4,
             azMac + 6, azMac + 8, azMac + 10);
    return 0;
}

int getSn(char* pszOut, int s32Size)
{
    char azLine[48] = {0};
    if (first_line("/etc/sn", azLine, sizeof azLine) != 0)
        return -1;
    azLine[strcspn(azLine, "\r\n")] = '\0';
    snprintf(pszOut, static_cast<size_t>(s32Size), "%s", azLine);
    return 0;
}

int MAIN_Dhcpclient_Start(MAIN_DHCP_CLIENT_S* pstDhcp)
{
    (void)pstDhcp;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_SetNetWork_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_SetNetWork_Stop(void)
{
    return 0;
}

int MAIN_SetNetWork_Deinit(void)
{
    return MAIN_SetNetWork_Stop();
}

int MAIN_UpgradeThread_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Pipe_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_TcpServer_start(int s32Port)
{
    (void)s32Port;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Misc_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_StopAll(void)
{
    return 0;
}
