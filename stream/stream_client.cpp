// The stream playback's requests through the control-protocol client (see
// stream_client.h). Called on the stream, on-screen-display and serial
// threads; keeps nothing between calls.
#include "stream/stream_client.h"

#include "core/main_common.h"
#include "core/main_log.h"

#include <cstdio>
#include <mutex>

MAIN_STREAM_INFO_S g_stStreamInfo;

namespace {

// The selected source's id, cut to a request's device entry; false when no
// source is selected.
bool selected_source(const MAIN_STREAM_REQ_S* pstReq, char (&azId)[32])
{
    std::lock_guard<MAIN_RankedMutex> lock(g_StreamReqMutex);
    if (pstReq->bValid == 0)
        return false;
    MAIN_StrCopy(azId, pstReq->azId);
    return true;
}

} // namespace

int MAIN_Stream_GetInfo(MAIN_SRC_INFO_S* pstInfo)
{
    if (g_bStreamOk == 0)
        return -1;
    pstInfo->valid = g_stStreamInfo.stream[0].valid;
    pstInfo->enIntfSync = g_stStreamInfo.stream[0].vsync;
    pstInfo->s32SampleRate = g_stStreamInfo.stream[0].async;
    return 0;
}

int MAIN_Request_IFrame(const PROTOCOL_NET_CONF_S* pstClient, const MAIN_STREAM_REQ_S* pstReq)
{
    PROTOCOL_CLIENT_S* client = Protocol_client_of(pstClient);
    if (client == nullptr)
        return 0;
    char azId[32] = {0};
    if (!selected_source(pstReq, azId))
        return -1;
    return Protocol_client_getIframe(client, azId) == 0 ? 0 : -1;
}

int MAIN_Send_IrData(const PROTOCOL_NET_CONF_S* pstConf, const MAIN_STREAM_REQ_S* pstReq, const uint8_t* pu8Data,
                     int32_t s32Len)
{
    PROTOCOL_CLIENT_S* client = Protocol_client_of(pstConf);
    char azId[32] = {0};
    if (client == nullptr || !selected_source(pstReq, azId))
        return 0;
    return Protocol_client_sendIrData(client, azId, pu8Data, s32Len) == 0 ? 0 : -1;
}

int MAIN_Protocolclient_SendUartData(const PROTOCOL_NET_CONF_S* pstConf, const MAIN_STREAM_REQ_S* pstReq,
                                     const uint8_t* pu8Data, int32_t s32Len)
{
    // Serial data is any bytes: logged as its length and the first bytes in
    // hexadecimal, never as text.
    char azHex[16 * 3 + 1] = {0};
    int32_t s32Shown = pu8Data == nullptr || s32Len < 0 ? 0 : s32Len < 16 ? s32Len : 16;
    for (int32_t i = 0; i < s32Shown; ++i)
        snprintf(azHex + 3 * i, sizeof azHex - 3 * static_cast<size_t>(i), "%02x ", pu8Data[i]);
    if (s32Shown > 0)
        azHex[3 * s32Shown - 1] = '\0';
    MAIN_Log_Printf("[%s]: send uart data %d bytes: %s\n", s32Len, azHex);

    PROTOCOL_CLIENT_S* client = Protocol_client_of(pstConf);
    char azId[32] = {0};
    if (client == nullptr || !selected_source(pstReq, azId))
        return 0;
    return Protocol_client_sendSerialData(client, azId, pu8Data, s32Len) == 0 ? 0 : -1;
}
