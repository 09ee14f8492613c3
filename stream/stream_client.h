// What the stream playback asks of the control-protocol client: the record of
// the last "stream get" answer, the source's format taken from it, and the
// requests sent to the selected source (a key frame, serial and IR data).
//
// Each request wrapper (and MAIN_Request_IFrame, declared with the source
// request in stream.h) takes the client block and the stream thread's source
// request, read under g_StreamReqMutex; with no client started it sends
// nothing and returns 0.
#pragma once

#include "Protocol/protocol_client.h"
#include "Protocol/protocol_net_conf.h"
#include "stream/stream.h"

#include <cstdint>

// The stream thread's record of the last "stream get" answer. It belongs to
// "StreamProcess" (core/lock_order.h): while that thread runs, no other
// thread touches it (checked in debug builds); before it starts, the thread
// that sets the playback up may.
MAIN_STREAM_INFO_S& MAIN_Stream_Info(void);
// The stream thread, once an answer is accepted and before g_bStreamOk is
// set: hands the answering encoder's id on to readers on other threads.
void MAIN_Stream_PublishInfo(void);
// For any thread: 0 with the encoder id of the last accepted answer while a
// usable stream is known (g_bStreamOk 1); -1, output untouched, otherwise.
int MAIN_Stream_GetTxId(int32_t* ps32Id);

// Copies entry 0's valid byte, timing code and audio rate of the stream
// record into the output and returns 0 while g_bStreamOk is set; -1 (output
// untouched) otherwise. The stream thread's.
int MAIN_Stream_GetInfo(MAIN_SRC_INFO_S* pstInfo);

// "ir data" to the selected source: -1 when the send fails, else 0 (also
// without a client or a source, sending nothing).
int MAIN_Send_IrData(const PROTOCOL_NET_CONF_S* pstConf, const MAIN_STREAM_REQ_S* pstReq, const uint8_t* pu8Data,
                     int32_t s32Len);
// "serial data" to the selected source, logged first (its length and at most
// 16 bytes in hexadecimal): -1 when the send fails, else 0.
int MAIN_Protocolclient_SendUartData(const PROTOCOL_NET_CONF_S* pstConf, const MAIN_STREAM_REQ_S* pstReq,
                                     const uint8_t* pu8Data, int32_t s32Len);
