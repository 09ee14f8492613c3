// Peripherals that this build does not have yet. Each entry point keeps the
// signature and result its callers rely on, logs that it is absent and starts
// no thread; the real component replaces it in this folder.
#include "core/main_log.h"
#include "peripheral/ir_remote.h"
#include "peripheral/keys.h"
#include "peripheral/lcd.h"
#include "peripheral/led.h"
#include "peripheral/uart.h"
#include "platform/host_root.h"

#include <string>

std::atomic<int32_t> g_bKeyActive{0};

// The RS-232 text-command receiver is not in this build: the readers of the
// user port hand it every chunk, and it takes nothing from them yet.
int MAIN_Uart_DataCallback(uint8_t* pu8Data, int32_t s32Len, int32_t s32Fd)
{
    (void)pu8Data;
    (void)s32Len;
    (void)s32Fd;
    return 0;
}

// The display callback: this build draws nothing on its own yet; it only
// takes note of each request.
int MAIN_Lcd_EventProc(int32_t* ps32Event, int32_t s32Value, int32_t* pbNewRequest)
{
    (void)ps32Event;
    (void)s32Value;
    *pbNewRequest = 0;
    return 0;
}

int MAIN_KeyScan_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_KeyUpDownScan_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_HISI_IR_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int LedInit(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

// The LED thread that would blink is not in this build: the request is
// recorded in the host layer's record of calls into missing neighbours.
int LedBlink(int s32Count)
{
    HOST_Record("calls.log", "LedBlink " + std::to_string(s32Count));
    return 0;
}
