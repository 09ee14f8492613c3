// What the box is: identity record, board type, host name, watchdog start.
#pragma once

#include <cstdint>

struct MAIN_DEVICE_INFO_S {
    char azModel[128];
    char azDevType[36];
    char azMac[48];
    char azSerialNum[48];
    char azVersion[32];
};

enum BOARD_TYPE_E {
    BOARD_TYPE_K7500M = 0,
    BOARD_TYPE_K7500MS = 1,
    BOARD_TYPE_K7500C = 2,
    BOARD_TYPE_K7500CS = 3,
    BOARD_TYPE_K7400M = 4,
    BOARD_TYPE_K7400MS = 5,
    BOARD_TYPE_K7400C = 6,
    BOARD_TYPE_K7400CS = 7,
    BOARD_TYPE_BUTT = 8,
};

extern MAIN_DEVICE_INFO_S g_stDeviceInfo;
extern int32_t g_enBoardType;
extern int32_t g_old_board;

int Main_getMcuVersion(char* pszOut);
int MAIN_Device_Info(MAIN_DEVICE_INFO_S* pstInfo);
// The serial number of g_stDeviceInfo read again with getSn, after a new one
// was stored; and a copy of it (at most s32Size - 1 characters). After the
// start the device record's serial number is written and read only through
// these, under g_ParamMutex.
void MAIN_Device_RefreshSn(void);
void MAIN_Device_GetSn(char* pszOut, int s32Size);
int MAIN_BoardGpio_Init(void);
int MAIN_get_board_type(void);
int MAIN_Get_Hostname(char* pszOut);
int MAIN_Get_Domain_Name(char* pszOut);
int MAIN_Set_Hostname(void);
int MAIN_Wdt_Start(void);
