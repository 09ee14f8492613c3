// The upgrade TCP server: the TCP server library's "TcpSrvThread" on port
// 5888 with one message callback that hands each piece of an upload to the
// upgrade receiver and answers, in plain text on the same connection,
// whether the firmware or the picture upgrade finished or failed. Each
// connection is a channel of its own for the receiver's one-transfer rule.
#pragma once

#include <cstdint>

// Firmware (0x40) or picture (0x80, only without 0x40) in the message type;
// 0x01 marks the first piece, 0x04 (without 0x01) the last.
constexpr uint8_t UPGRADE_MSG_FIRMWARE = 0x40;
constexpr uint8_t UPGRADE_MSG_PICTURE = 0x80;
constexpr uint8_t UPGRADE_MSG_FIRST = 0x01;
constexpr uint8_t UPGRADE_MSG_LAST = 0x04;

// Initialises the library, registers MAIN_TcpServer_OnRecv and starts the
// server on `s32Port`; all three are called whatever the earlier ones gave.
// 0, or -1 ("TcpServer start failed!").
int MAIN_TcpServer_start(int s32Port);
// Stops and releases the server. 0, or -1.
int MAIN_TcpServer_stop(void);
// One message of a connection (runs on "TcpSrvThread"). 0, or -1 when the
// piece was refused, the transfer failed or the reply could not be sent.
int MAIN_TcpServer_OnRecv(int32_t s32Fd, uint8_t u8Type, uint8_t* pu8Data, int32_t s32Len);
// A second callback that nothing registers: IR data (type bit 0x20 without
// 0x10) to the MCU. 0.
int MAIN_TcpServer_OnIrData(int32_t s32Fd, uint8_t u8Type, uint8_t* pu8Data, int32_t s32Len);
