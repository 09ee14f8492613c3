// What the stream playback asks of the control-protocol client: the record of
// the last "stream get" answer, the source's format taken from it, and the
// requests sent to the selected source (a key frame, serial and IR data).
//
// Each request wrapper takes the client block and the stream thread's source
// request; with no client started it sends nothing and returns 0.
#pragma once

#include "Protocol/protocol_client.h"
#include "Protocol/protocol_net_conf.h"
#include "stream/stream.h"

#include <cstdint>

// The stream thread's source request: a flag (non-zero while a source is
// selected) and the selected source id as the configuration holds it.
struct MAIN_STREAM_REQ_S {
    int32_t s32Flag;
    char azId[32];
};

// The stream thread's record of the last "stream get" answer.
extern MAIN_STREAM_INFO_S g_stStreamInfo;

// Copies entry 0's valid byte, timing code and audio rate of g_stStreamInfo
// into the output and returns 0 while g_bStreamOk is set; -1 (output
// untouched) otherwise.
int MAIN_Stream_GetInfo(MAIN_SRC_INFO_S* pstInfo);

// "iframe get" to the selected source: 0 sent (or no client), -1 when no
// source is selected or the send fails.
int MAIN_Request_IFrame(const PROTOCOL_NET_CONF_S* pstConf, const MAIN_STREAM_REQ_S* pstReq);
// "ir data" to the selected source: -1 when the send fails, else 0 (also
// without a client or a source, sending nothing).
int MAIN_Send_IrData(const PROTOCOL_NET_CONF_S* pstConf, const MAIN_STREAM_REQ_S* pstReq, const uint8_t* pu8Data,
                     int32_t s32Len);
// "serial data" to the selected source, logged first (its length and at most
// 16 bytes in hexadecimal): -1 when the send fails, else 0.
int MAIN_Protocolclient_SendUartData(const PROTOCOL_NET_CONF_S* pstConf, const MAIN_STREAM_REQ_S* pstReq,
                                     const uint8_t* pu8Data, int32_t s32Len);
