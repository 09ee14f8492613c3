// Device identity and board type. Everything here runs once on the main
// thread during start-up, before any service thread reads the results, except
// the serial number's refresh and copy, which a serial-number command may run
// later on its own thread: those hold g_ParamMutex (taken alone, after getSn).
#include "system/identity.h"

#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/gpio.h"
#include "peripheral/watchdog.h"
#include "platform/host_root.h"
#include "platform/host_runner.h"
#include "system/image.h"
#include "system/net_if.h"
#include "system/network.h"
#include "system/param.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

// Filled at start-up from getVersion, getMac and getSn. Only azSerialNum changes later, through
// MAIN_Device_RefreshSn under g_ParamMutex, so other threads should read the serial number through
// MAIN_Device_GetSn.
MAIN_DEVICE_INFO_S g_stDeviceInfo;
// Stays BOARD_TYPE_BUTT until MAIN_get_board_type runs, and also after it when neither the pins
// nor the image name match. hostname_format then falls back to the 7500MS name.
int32_t g_enBoardType = BOARD_TYPE_BUTT;
// Set by MAIN_get_board_type: 0 when the hybrid image name matched (new board), 1 when one of the
// four old names matched, and 2 when no name matched.
int32_t g_old_board = 0;

namespace {

// Both stay null until MAIN_BoardGpio_Init maps them, and stay null for good if a mapping fails.
volatile uint8_t* s_pGpio1 = nullptr;
volatile uint8_t* s_pGpio5 = nullptr;

// A bank that could not be mapped reads 0 on every pin (type 8 on a new board).
int read_pin(volatile uint8_t* page, int pin)
{
    return page != nullptr ? GPIO_GetBit(page, pin) : 0;
}

// Each format takes one %s for the MAC digits. Any type not listed, BOARD_TYPE_K7500MS and
// BOARD_TYPE_BUTT among them, gets the default name.
const char* hostname_format(int32_t enType)
{
    switch (enType) {
    case BOARD_TYPE_K7500M: return "HEVC7500M-DEC%s";
    case BOARD_TYPE_K7500C: return "HEVC7500C-DEC%s";
    case BOARD_TYPE_K7500CS: return "HEVC7500CS-DEC%s";
    case BOARD_TYPE_K7400M: return "HEVC7400M-DEC%s";
    case BOARD_TYPE_K7400MS: return "HEVC7400MS-DEC%s";
    case BOARD_TYPE_K7400C: return "HEVC7400C-DEC%s";
    case BOARD_TYPE_K7400CS: return "HEVC7400CS-DEC%s";
    default: return "HEVC7500MS-DEC%s";
    }
}

// The host name is a fixed word and twelve hexadecimal digits: 128 bytes hold it.
constexpr size_t kHostNameLen = 128;

// Takes the MAC of g_stNetServer.azEth without colons and upper-cases it. For example,
// "a0b1c2d3e4f5" on a K7500M gives "HEVC7500M-DECA0B1C2D3E4F5". Because it reads g_enBoardType, it
// must run after MAIN_get_board_type.
void build_hostname(char* pszOut, size_t size)
{
    char azMac[32] = {0};
    NetGetMacNoColon(g_stNetServer.azEth, azMac);
    for (char* p = azMac; *p; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    snprintf(pszOut, size, hostname_format(g_enBoardType), azMac);
}

} // namespace

int Main_getMcuVersion(char* pszOut)
{
    // Reads only the first line, and at most 15 characters of it. A trailing newline within those
    // is kept in the result.
    FILE* fp = HOST_FOpen("/tmp/mcu_version", "r");
    if (fp == nullptr) {
        MAIN_Log_Printf("[%s]: fopen /tmp/mcu_version err!\n");
        return -1;
    }
    char azLine[16] = {0};
    if (fgets(azLine, sizeof azLine, fp) == nullptr) {
        fclose(fp);
        return -1;
    }
    // Writes up to 32 bytes, so the caller's buffer must hold at least that many.
    snprintf(pszOut, 32, "%s", azLine);
    fclose(fp);
    MAIN_Log_Printf("[%s]: %s: getversion sucessful\n", "Main_getMcuVersion");
    return 0;
}

int MAIN_Device_Info(MAIN_DEVICE_INFO_S* pstInfo)
{
    // Model and device type are fixed words. The model read by getModel goes to MAIN_Model_Set,
    // not to azModel.
    snprintf(pstInfo->azModel, sizeof pstInfo->azModel, "%s", "PWZ-K7600");
    snprintf(pstInfo->azDevType, sizeof pstInfo->azDevType, "%s", "RX");
    getVersion(pstInfo->azVersion, sizeof pstInfo->azVersion);
    char azModel[sizeof g_azModel] = {0};
    getModel(azModel, sizeof azModel);
    MAIN_Model_Set(azModel);
    getMac(pstInfo->azMac, sizeof pstInfo->azMac);
    getSn(pstInfo->azSerialNum, sizeof pstInfo->azSerialNum);
    MAIN_Log_Printf("[%s]: %s: get verison %s mac %s, serialNum %s\n", "MAIN_Device_Info", pstInfo->azVersion,
                    pstInfo->azMac, pstInfo->azSerialNum);
    return 0;
}

void MAIN_Device_RefreshSn(void)
{
    // getSn fills a local buffer before the lock is taken, so the lock is held only for the copy.
    // A reader therefore never sees a partly written serial number.
    char azSn[sizeof g_stDeviceInfo.azSerialNum] = {0};
    getSn(azSn, sizeof azSn);
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    MAIN_StrCopy(g_stDeviceInfo.azSerialNum, azSn);
}

void MAIN_Device_GetSn(char* pszOut, int s32Size)
{
    // A null buffer or a size of 0 or less leaves pszOut untouched.
    if (pszOut == nullptr || s32Size <= 0)
        return;
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    MAIN_StrCopy(pszOut, static_cast<size_t>(s32Size), g_stDeviceInfo.azSerialNum);
}

int MAIN_BoardGpio_Init(void)
{
    // Each bank is mapped on its own. A failure is logged, and the function returns 0 even when
    // both banks fail.
    s_pGpio1 = GPIO_Map(GPIO1_BASE);
    if (s_pGpio1 == nullptr)
        MAIN_Log_Printf("[%s]: GPIO1_BASE GPIO_INIT err!\n");
    s_pGpio5 = GPIO_Map(GPIO5_BASE);
    if (s_pGpio5 == nullptr)
        MAIN_Log_Printf("[%s]: GPIO5_BASE GPIO_INIT err!\n");
    if (s_pGpio1 != nullptr) {
        // These three pins (bank 1 pins 7 and 3, bank 5 pin 7) are the ones MAIN_get_board_type
        // reads.
        GPIO_SetInput(s_pGpio1, 7);
        GPIO_SetInput(s_pGpio1, 3);
    }
    if (s_pGpio5 != nullptr)
        GPIO_SetInput(s_pGpio5, 7);
    return 0;
}

int MAIN_get_board_type(void)
{
    int pin1 = read_pin(s_pGpio1, 7);
    int pin2 = read_pin(s_pGpio1, 3);
    int pin3 = read_pin(s_pGpio5, 7);
    MAIN_Log_Printf("[%s]: u8Val_pin1 %d,u8Val_pin2 %d,u8Val_pin3 %d\n", pin1, pin2, pin3);

    char azName[32] = {0};
    char azName_Hybrid[32] = {0};
    getFlashImageName(azName, azName_Hybrid, sizeof azName);
    MAIN_Log_Printf("[%s]: azName [ %s ],azName_Hybrid [ %s ]\n", azName, azName_Hybrid);

    int32_t enType = BOARD_TYPE_BUTT;
    // With the hybrid image, pin3 must be 1 and pins 1 and 2 pick the model. For example, 1,0,1
    // gives K7500MS, and any pin3 of 0 leaves BUTT.
    if (strcmp(azName_Hybrid, "VKX-K7500HYRX") == 0) {
        g_old_board = 0;
        MAIN_Log_Printf("[%s]: [%s]: new borad\n", "MAIN_get_board_type");
        if (pin1 == 1 && pin2 == 1 && pin3 == 1) {
            enType = BOARD_TYPE_K7500M;
            MAIN_Log_Printf("[%s]: GPIO GET K7500M\n");
        } else if (pin1 == 1 && pin2 == 0 && pin3 == 1) {
            enType = BOARD_TYPE_K7500MS;
            MAIN_Log_Printf("[%s]: GPIO GET K7500MS\n");
        } else if (pin1 == 0 && pin2 == 1 && pin3 == 1) {
            enType = BOARD_TYPE_K7500C;
            MAIN_Log_Printf("[%s]: GPIO GET K7500C\n");
        } else if (pin1 == 0 && pin2 == 0 && pin3 == 1) {
            enType = BOARD_TYPE_K7500CS;
            MAIN_Log_Printf("[%s]: GPIO GET K7500CS\n");
        } else {
            MAIN_Log_Printf("[%s]: GPIO ERROR,GET BOARD_TYPE_BUTT\n");
        }
    } else {
        static const char* const names[] = {"VKX-K7400MRX", "VKX-K7400MSRX", "VKX-K7400CRX", "VKX-K7400CSRX"};
        g_old_board = 2;
        for (int i = 0; i < 4; ++i) {
            if (strcmp(azName, names[i]) == 0) {
                // The matched name's index is added to BOARD_TYPE_K7400M, so the board-type values
                // from there on must follow the order of `names`.
                enType = BOARD_TYPE_K7400M + i;
                g_old_board = 1;
                MAIN_Log_Printf("[%s]: [%s]: old borad\n", "MAIN_get_board_type");
                break;
            }
        }
    }
    g_enBoardType = enType;
    MAIN_Log_Printf("[%s]: g_old_board %d,g_enBoardType %d\n", g_old_board, g_enBoardType);
    return 0;
}

int MAIN_Get_Hostname(char* pszOut)
{
    // pszOut must hold 256 bytes. It is cleared before the name is written.
    memset(pszOut, 0, 256);
    build_hostname(pszOut, 256);
    MAIN_Log_Printf("[%s]: %s:pHostname %s\n", "MAIN_Get_Hostname", pszOut);
    return 0;
}

int MAIN_Get_Domain_Name(char* pszOut)
{
    // The domain name is the host name with ".local" appended.
    char azHost[kHostNameLen] = {0};
    build_hostname(azHost, sizeof azHost);
    memset(pszOut, 0, 256);
    snprintf(pszOut, 256, "%s.local", azHost);
    MAIN_Log_Printf("[%s]: %s:DomainName %s\n", "MAIN_Get_Domain_Name", pszOut);
    return 0;
}

int MAIN_Set_Hostname(void)
{
    char azHost[kHostNameLen] = {0};
    build_hostname(azHost, sizeof azHost);
    char azCmd[256] = {0};
    snprintf(azCmd, sizeof azCmd, "hostname %s", azHost);
    MAIN_Log_Printf("[%s]: %s:cmd:%s\n", "MAIN_Set_Hostname", azCmd);
    // The command's exit status is not checked, so the function always returns 0.
    HOST_System(azCmd);
    return 0;
}

int MAIN_Wdt_Start(void)
{
    // Any non-zero result from WdtStart is logged in hex and returned as -1.
    int ret = WdtStart();
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: WdtStart failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}
