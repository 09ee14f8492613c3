// Inside the transceiver supervision: the kit's records, the kit mutex, the
// hardware access, the hooks, the event hook and the pieces of the supervision
// pass. Only hdmichip/ and its tests include this.
#pragma once

#include "core/lock_order.h"
#include "hdmichip/gsv.h"
#include "platform/chipkit/gsv_kit.h"

#include <atomic>
#include <cstdint>

// Requests and state; plain flags other threads set and "gsvstart" reads.
extern std::atomic<uint8_t> g_bGsvRebuild;
extern std::atomic<uint8_t> g_bGsvHdcpUpdate;
extern std::atomic<uint8_t> g_bGsvThreadRun;
extern std::atomic<uint8_t> g_bGsvReady;

// Serialises every entry into the kit and every look at its records. Never
// held together with another lock of the system.
extern MAIN_RankedMutex g_GsvKitMutex;

// The kit's records (guarded by g_GsvKitMutex).
extern GSVKIT_DEVICE_S g_stGsvDevice;
extern GSVKIT_PORT_S g_stGsvRx0;
extern GSVKIT_PORT_S g_stGsvTx4;
extern GSVKIT_PORT_S g_stGsvTx5;
extern GSVKIT_PORT_S g_stGsvAudio8;
extern GSVKIT_PORT_S g_stGsvScaler20;
extern GSVKIT_PORT_S g_stGsvColor24;
extern uint8_t g_au8GsvEdidRead[GSVKIT_EDID_LEN];
extern uint8_t g_au8GsvEdidGen[GSVKIT_EDID_LEN];
extern GSVKIT_EDID_INFO_S g_stGsvEdidInfo;

// Where the layer waits (the 20 ms before an HDCP pass, the 100 ms between
// passes, the 50 ms of the chip reset); tests put a shorter wait in its
// place, null restores the real sleep.
typedef void (*GSV_SLEEP_FN)(uint32_t u32Ms);
void GSV_SetSleep(GSV_SLEEP_FN pfnSleep);
void GSV_SleepMs(uint32_t u32Ms);

// ---- hardware ----

// One byte per transfer on "/dev/i2c-<bus>" to the 8-bit slave address; 0,
// or 255 after a printed failure. A read fills a byte only when its transfer
// succeeded.
int GSV_I2cRead(uint8_t u8Slave, uint16_t u16Reg, uint8_t* pu8Buf, uint32_t u32Len, uint8_t b16Bit, uint32_t u32Bus);
int GSV_I2cWrite(uint8_t u8Slave, uint16_t u16Reg, const uint8_t* pu8Data, uint32_t u32Len, uint8_t b16Bit,
                 uint32_t u32Bus);
int GSV_WriteReg(uint32_t u32Addr, uint32_t u32Value);
int GSV_ReadReg(uint32_t u32Addr, uint32_t* pu32Value);
int GSV_GpioSetDir(uint32_t u32Group, uint32_t u32Bit, uint32_t bOutput);
int GSV_GpioWrite(uint32_t u32Group, uint32_t u32Bit, uint32_t u32Value);
void GSV_ResetChip(void);

// ---- the kit's side ----

int GSV_I2cReadHook(uint32_t u32AddrWord, uint32_t u32Reg, uint8_t* pu8Buf, uint32_t u32Len);
int GSV_I2cWriteHook(uint32_t u32AddrWord, uint32_t u32Reg, const uint8_t* pu8Data, uint32_t u32Len);
int GSV_HandleEvent(GSVKIT_PORT_S* pstPort, int32_t s32Event, uint32_t u32Arg1, void* pArg2);
void GSV_KitPrint(const char* pszFmt, ...) __attribute__((format(printf, 1, 2)));
// The print function's longest line; longer messages are cut.
constexpr int GSV_PRINT_MAX = 131;

// The kit functions carried in this system's changed form (gsv_kitfun.cpp).
void GsvKit_TxSetAvMute(GSVKIT_PORT_S* pstPort);
void GsvKit_TxClearAvMute(GSVKIT_PORT_S* pstPort);
void GsvKit_TxHdcpManage(GSVKIT_PORT_S* pstInput);
int GsvKit_TxCheckEdid(GSVKIT_PORT_S* pstPort);
void GsvKit_RxInterruptHandle(GSVKIT_PORT_S* pstInput);
void GsvKit_TxGetHdcpVersion(GSVKIT_PORT_S* pstPort);
void GsvKit_RxGetDeepColor(GSVKIT_PORT_S* pstInput);

// ---- the supervision (the caller holds g_GsvKitMutex) ----

int GSV_UpdateRoutes(GSVKIT_DEVICE_S* pstDevice);
int GSV_GetWantedRoute(GSVKIT_PORT_S* pstRx, GSVKIT_PORT_S* pstTx);
int GSV_GetCurrentRoute(GSVKIT_PORT_S* pstRx, GSVKIT_PORT_S* pstTx);
void GSV_SetRoute(GSVKIT_PORT_S* pstRx, GSVKIT_PORT_S* pstTx, int s32Route);
void GSV_GenerateRxEdid(GSVKIT_PORT_S* pstInput);
void GSV_ParseTxEdid(GSVKIT_PORT_S* pstPort);
