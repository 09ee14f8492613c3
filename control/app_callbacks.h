// The application's callbacks of the control protocol: the table the start-up
// hands to the server (its slots and records: Protocol/protocol_callbacks.h)
// and the callbacks that fill it.
//
// After the start every callback runs on the "protocolServer" thread; several
// are also called directly by the front keys, IR remote, RS-232 commands, hot
// keys and web commands on their own threads.
#pragma once

#include "Protocol/device_records.h"
#include "Protocol/protocol_callbacks.h"

#include <cstdint>

// Fills the table with every callback in its slot (slots 66 and 72, which no
// command uses, stay empty), user word null.
void MAIN_Protocolserver_Callbacks(PROTOCOL_SERVER_CALLBACK_S* pstTable);

// Device information and getters.
int Main_Protocolserver_ongetDevType(void* pUser, char* pszType, char* pszDevId, int32_t* ps32RxId);
int Main_Protocolserver_ongetDevice(void* pUser, PROTOCOL_DEVICE_INFO_S* pstInfo);
int Main_Protocolserver_ongetAlias(void* pUser, char* pszAlias);
int Main_Protocolserver_ongetOsd(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetId(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetRotate(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetIrVoltage(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetDisplayMode(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetPwrledMode(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetButtonsMode(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetIrMode(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetVideoOutput(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetVideoMute(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetVideoPause(void* pUser, int32_t* ps32Value);
int Main_Protocolserver_ongetTxParams(void* pUser, PROTOCOL_TX_PARAMS_S* pstTx);
int Main_Protocolserver_onsetTxParams(void* pUser, PROTOCOL_TX_PARAMS_S* pstTx);
int Main_Protocolserver_ongetRxParams(void* pUser, PROTOCOL_RX_PARAMS_S* pstRx);
int Main_Protocolserver_ongetNetParams(void* pUser, PROTOCOL_NET_PARAMS_S* pstNet);
int Main_Protocolserver_ongetSerialparams(void* pUser, PROTOCOL_SERIAL_PARAMS_S* pstSerial);
int Main_Protocolserver_onsetModel(void* pUser, const char* pszModel);

// Settings.
int Main_Protocolserver_onsetAlias(void* pUser, const char* pszAlias);
int Main_Protocolserver_onremoveAlias(void* pUser, const char* pszIgnored);
int Main_Protocolserver_onsetHdcpMode(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetOsd(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetId(void* pUser, int32_t s32Id);
int Main_Protocolserver_onsetScale(void* pUser, int32_t s32Scale);
int Main_Protocolserver_onsetPermission(void* pUser, int32_t s32Permission);
int Main_Protocolserver_onsetRotate(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetIrVoltage(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetDisplayMode(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetVideoLostTime(void* pUser, int32_t s32Minutes);
int Main_Protocolserver_onsetPwrledMode(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetButtonsMode(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetIrMode(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetVideoOutput(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetVideoMute(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetVideoPause(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetVideoTransportProtocol(void* pUser, int32_t s32Value);
int Main_Protocolserver_onsetRxParams(void* pUser, PROTOCOL_RX_PARAMS_S* pstRx);
// Stores the stream transport (1 UDP, 2 TCP, 3 multicast); when it changed,
// arms the save and makes the stream playback start again with it (a playing
// stream's decoder channel is reset and its picture cleared). 1 when it
// changed, else 0.
int MAIN_Control_SetTransportType(int32_t s32Type);
int Main_Protocolserver_onsetSerialparams(void* pUser, PROTOCOL_SERIAL_PARAMS_S* pstSerial);

// Network parameters.
int Main_Protocolserver_onsetNetParams(void* pUser, PROTOCOL_NET_PARAMS_S* pstNet);

// Source selection: the video matrix and the serial, IR and USB sources.
int Main_Protocolserver_ongetMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetMatrixV3(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetFixMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onclearMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_ongetSerialMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetSerialMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetSerialMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetFixSerialMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onclearSerialMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_ongetIrMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetIrMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetIrMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetFixIrMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onclearIrMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_ongetUsbMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetUsbMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetUsbMatrixV2(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onsetFixUsbMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);
int Main_Protocolserver_onclearUsbMatrix(void* pUser, PROTOCOL_SOURCE_S* pstSource);

// USB hot keys (hotkeys.cpp): replace the table (the list names every
// enabled hot key; the others stay stored but disabled) and list the enabled
// ones. Both return 0.
int Main_Protocolserver_onsetHotkeys(void* pUser, PROTOCOL_HOTKEY_LIST_S* pstList);
int Main_Protocolserver_ongetHotkeys(void* pUser, PROTOCOL_HOTKEY_LIST_S* pstList);

// Video wall (the wall record under g_MatrixMutex, then the configuration
// lock). A wall of 1..9 columns and rows, a place inside it and outer sizes
// above 0 are taken; anything else answers -1 and changes nothing.
int Main_Protocolserver_onsetVideoWall(void* pUser, PROTOCOL_VIDEOWALL_S* pstWall);
int Main_Protocolserver_onremoveVideoWall(void* pUser);
int Main_Protocolserver_onsetVideoWallBezel(void* pUser, PROTOCOL_VIDEOWALL_BEZEL_S* pstBezel);

// Device actions.
int Main_Protocolserver_onshowme(void* pUser);
int Main_Protocolserver_onreset(void* pUser);
// One upload packet to the image receiver; -1 when it refuses it. After an
// accepted last packet the reset line is pulsed.
int Main_Protocolserver_onImageRecv(void* pUser, PROTOCOL_IMAGE_PACKET_S* pstPacket);
// The first PROTOCOL_EDID_LEN bytes of the display's EDID (the built-in
// default when no display answers) into a buffer of at least that size.
int Main_Protocolserver_ongetEdid(void* pUser, uint8_t* pu8Edid);
int Main_Protocolserver_onsetSerialData(void* pUser, uint8_t* pu8Data, uint8_t u8Len);
