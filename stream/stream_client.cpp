// The stream playback's requests through the control-protocol client and the
// stream record (see stream_client.h). The requests are called on the
// stream, on-screen-display and serial threads and keep nothing between
// calls. The record is the stream thread's alone; the one value other threads
// need of it, the answering encoder's id, is handed on in an atomic.
#include "stream/stream_client.h"

#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "stream/stream_internal.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <mutex>

namespace {

MAIN_STREAM_INFO_S s_stStreamInfo;
// The id of the last accepted answer, written before g_bStreamOk is set: a
// reader that sees g_bStreamOk 1 gets the id of that answer or of a later
// accepted one.
std::atomic<int32_t> s_s32AnswerId{0};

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

MAIN_STREAM_INFO_S& MAIN_Stream_Info(void)
{
    g_stStreamOwner.Check();
    return s_stStreamInfo;
}

void MAIN_Stream_PublishInfo(void)
{
    // Before g_bStreamOk is set: a reader that sees it set finds this id.
    assert(g_bStreamOk == 0);
    s_s32AnswerId = MAIN_Stream_Info().id;
}

int MAIN_Stream_GetTxId(int32_t* ps32Id)
{
    if (g_bStreamOk != 1)
        return -1;
    *ps32Id = s_s32AnswerId;
    return 0;
}

int MAIN_Stream_GetInfo(MAIN_SRC_INFO_S* pstInfo)
{
    if (g_bStreamOk == 0)
        return -1;
    const MAIN_STREAM_ENTRY_S& e = MAIN_Stream_Info().stream[0];
    pstInfo->valid = e.valid;
    pstInfo->enIntfSync = e.vsync;
    pstInfo->s32SampleRate = e.async;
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
