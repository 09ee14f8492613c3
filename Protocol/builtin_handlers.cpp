// Handlers that lie beside the dispatcher. "config get device" reports the
// whole device record and the network parameters; it is answered to the group
// (a controller may not yet know the box's address), and a request carrying
// "ctrl" makes the server learn the controller. "config get rx params" reports
// the picture settings beside the addresses; the encoder-parameter commands
// exist for the tools that speak to encoders and decoders alike.
//
// Runs on the "protocolServer" thread; no state between calls.
#include "Protocol/protocol_handlers.h"
#include "core/main_log.h"

#include <cstdlib>
#include <cstring>

namespace {

// One text member of "txparams" mapped onto its code; 0 for a text of no code.
struct TxWord {
    // Builds the JSON replies for the device, encoder-parameter and picture-parameter queries, and
    // applies an encoder-parameter set request. Each getter fills zeroed records through
    // protocol_own_device and the server's callbacks, then adds their fields to one cJSON object.
    // It passes that object with the head to protocol_reply_print and returns that call's result.
    // The set path goes through protocol_set_object with a lambda that parses "txparams" with
    // read_tx_params before calling onsetTxParams. The encoder and picture handlers return -2
    // before building anything when a callback they need is absent.
    const char* pszText;
    int32_t s32Code;
};
// The search is linear with strcmp, so matching is exact and case-sensitive: "H265" gives 2, while
// "h265" or "MJPEG" gives 0.
int32_t tx_code(const char* pszText, const TxWord* pstWords, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(pszText, pstWords[i].pszText) == 0)
            return pstWords[i].s32Code;
    }
    return 0;
}

// Reads the members of "txparams" in their order: false at the first that is
// missing (logged) or whose text names no code (not logged).
bool read_tx_params(const cJSON* pstParams, PROTOCOL_TX_PARAMS_S* pstTx)
{
    // Every code is nonzero because the loop below treats 0 as an unknown text.
    static const TxWord s_astEnc[] = {{"H264", 1}, {"H265", 2}};
    static const TxWord s_astRate[] = {{"CBR", 1}, {"VBR", 2}};
    static const TxWord s_astCodec[] = {{"AAC", 1}};
    // Each entry ties a member key to the field it fills. A null table means the text is read with
    // atoi, which gives 0 for text that is not a number rather than failing.
    const struct {
        const char* pszKey;
        int32_t* ps32Field;
        const TxWord* pstWords; // null: a decimal text
        size_t count;
    } astMembers[] = {
        {"enctype", &pstTx->enctype, s_astEnc, 2},
        {"encres", &pstTx->encres, nullptr, 0},
        {"fps", &pstTx->fps, nullptr, 0},
        {"ratecontrol", &pstTx->ratecontrol, s_astRate, 2},
        {"bitrate", &pstTx->bitrate, nullptr, 0},
        {"audioinput", &pstTx->audioinput, nullptr, 0},
        {"audiocodec", &pstTx->audiocodec, s_astCodec, 1},
        {"audiofreq", &pstTx->audiofreq, nullptr, 0},
        {"audiobitrate", &pstTx->audiobitrate, nullptr, 0},
    };
    // Fields are written as the members are read, so on a false return the earlier fields already
    // hold their values.
    for (const auto& m : astMembers) {
        const cJSON* item = cJSON_GetObjectItem(pstParams, m.pszKey);
        // A member given as a JSON number rather than a string also fails here, because every
        // value must arrive as text.
        if (!cJSON_IsString(item) || item->valuestring == nullptr) {
            MAIN_Log_Printf("[%s]: get cmd err!\n");
            return false;
        }
        if (m.pstWords == nullptr) {
            *m.ps32Field = atoi(item->valuestring);
            continue;
        }
        *m.ps32Field = tx_code(item->valuestring, m.pstWords, m.count);
        if (*m.ps32Field == 0)
            return false;
    }
    return true;
}

} // namespace

int config_get_device(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                      char* pszReply)
{
    (void)pszText;
    // Both records start zeroed, so when ongetNetParams is absent the network members are reported
    // as empty strings and zeros.
    PROTOCOL_DEVICE_INFO_S stInfo{};
    PROTOCOL_NET_PARAMS_S stNet{};
    protocol_own_device(pstServer, &stInfo);
    if (pstServer->callbacks.ongetNetParams != nullptr)
        pstServer->callbacks.ongetNetParams(pstServer->user, &stNet);

    cJSON* d = cJSON_CreateObject();
    // If the object cannot be created, d stays null and is still passed to protocol_reply_print.
    if (d != nullptr) {
        cJSON_AddStringToObject(d, "deviceid", stInfo.deviceid);
        cJSON_AddStringToObject(d, "devtype", stInfo.devtype);
        cJSON_AddStringToObject(d, "alias", stInfo.alias);
        cJSON_AddStringToObject(d, "chip", stInfo.chip);
        cJSON_AddNumberToObject(d, "id", stInfo.id);
        // bStatic is normalised so that any nonzero value reports as 1.
        cJSON_AddNumberToObject(d, "static", stNet.bStatic != 0 ? 1 : 0);
        cJSON_AddStringToObject(d, "devaddr", stNet.ip);
        cJSON_AddStringToObject(d, "devnetmask", stNet.mask);
        cJSON_AddStringToObject(d, "devgateway", stNet.gateway);
        cJSON_AddStringToObject(d, "devmac", stNet.mac);
        cJSON_AddStringToObject(d, "status", stInfo.status);
        cJSON_AddStringToObject(d, "version", stInfo.version);
        cJSON_AddStringToObject(d, "model", stInfo.model);
        // The three up entries are cast to int because cJSON_CreateIntArray takes an int array.
        const int as32Up[3] = {static_cast<int>(stInfo.up[0]), static_cast<int>(stInfo.up[1]),
                               static_cast<int>(stInfo.up[2])};
        cJSON_AddItemToObject(d, "up", cJSON_CreateIntArray(as32Up, 3));
        cJSON_AddNumberToObject(d, "voltage", stInfo.voltage);
        cJSON_AddNumberToObject(d, "lcd", stInfo.lcd);
        cJSON_AddNumberToObject(d, "led", stInfo.led);
        cJSON_AddNumberToObject(d, "edid", stInfo.edid);
        cJSON_AddNumberToObject(d, "audioinput", stInfo.audioinput);
        cJSON_AddStringToObject(d, "tx", stInfo.tx);
        cJSON_AddNumberToObject(d, "scale", stInfo.scale);
        cJSON_AddNumberToObject(d, "videomode", stInfo.videomode);
        cJSON_AddNumberToObject(d, "button", stInfo.button);
        cJSON_AddNumberToObject(d, "ir", stInfo.ir);
        cJSON_AddNumberToObject(d, "rotate", stInfo.rotate);
        cJSON_AddNumberToObject(d, "osd", stInfo.osd);
        cJSON_AddNumberToObject(d, "videooutput", stInfo.videooutput);
        cJSON_AddNumberToObject(d, "videomute", stInfo.videomute);
        cJSON_AddNumberToObject(d, "videopause", stInfo.videopause);
        cJSON_AddNumberToObject(d, "osp", stInfo.osp);
        cJSON_AddNumberToObject(d, "httpport", stNet.httpport);
        cJSON_AddNumberToObject(d, "videolosttimeout", stInfo.videolosttimeout);
        cJSON_AddNumberToObject(d, "protocol", stInfo.protocol);
        cJSON_AddNumberToObject(d, "serialbr", stInfo.serialbr);
        cJSON_AddNumberToObject(d, "serialbs", stInfo.serialbs);
        cJSON_AddNumberToObject(d, "serialpa", stInfo.serialpa);
        cJSON_AddNumberToObject(d, "serialsb", stInfo.serialsb);
    }
    return protocol_reply_print(pstHead, "success", stInfo.deviceid, "device", d, pszReply);
}

int config_get_tx_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply)
{
    (void)pszText;
    // Both ongetDevType and ongetTxParams must be set; otherwise -2 is returned and no reply is
    // built.
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.ongetTxParams == nullptr)
        return -2;
    PROTOCOL_DEVICE_INFO_S stInfo{};
    protocol_own_device(pstServer, &stInfo);
    PROTOCOL_TX_PARAMS_S stTx{};
    pstServer->callbacks.ongetTxParams(pstServer->user, &stTx);
    // The callback may fill the status texts to their full size, so the last byte is forced to
    // zero before cJSON reads them as strings.
    stTx.videoresstatus[sizeof stTx.videoresstatus - 1] = '\0';
    stTx.hdcpstatus[sizeof stTx.hdcpstatus - 1] = '\0';
    cJSON* b = cJSON_CreateObject();
    if (b != nullptr) {
        cJSON_AddStringToObject(b, "alias", stInfo.alias);
        cJSON_AddStringToObject(b, "deviceid", stInfo.deviceid);
        // Only code 1 reports H264 and only code 1 reports CBR; any other value, 0 included,
        // reports H265 or VBR.
        cJSON_AddStringToObject(b, "enctype", stTx.enctype == 1 ? "H264" : "H265");
        protocol_add_decimal(b, "encres", stTx.encres);
        protocol_add_decimal(b, "fps", stTx.fps);
        cJSON_AddStringToObject(b, "ratecontrol", stTx.ratecontrol == 1 ? "CBR" : "VBR");
        protocol_add_decimal(b, "bitrate", stTx.bitrate);
        protocol_add_decimal(b, "audioinput", stTx.audioinput);
        // The record's codec is not shown: a decoder's answer always says PCM.
        cJSON_AddStringToObject(b, "audiocodec", "PCM");
        protocol_add_decimal(b, "audiofreq", stTx.audiofreq);
        protocol_add_decimal(b, "audiobitrate", stTx.audiobitrate);
        cJSON_AddStringToObject(b, "videoresstatus", stTx.videoresstatus);
        cJSON_AddStringToObject(b, "hdcpstatus", stTx.hdcpstatus);
    }
    return protocol_reply_print(pstHead, "success", stInfo.deviceid, "txparams", b, pszReply);
}

// Every failure after the slot test still builds a "failure" ack (which the
// dispatcher drops: the command is not answered).
int config_set_tx_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.onsetTxParams == nullptr)
        return -2;
    // protocol_set_object hands the request's "txparams" object to the lambda. A parse failure
    // returns -1 without calling onsetTxParams; otherwise the callback's result is returned.
    return protocol_set_object(pstServer, pstHead, pszReply, "txparams",
                               [](PROTOCOL_SERVER_S* pstSrv, const cJSON* pstParams) {
                                   PROTOCOL_TX_PARAMS_S stTx{};
                                   if (!read_tx_params(pstParams, &stTx))
                                       return -1;
                                   return pstSrv->callbacks.onsetTxParams(pstSrv->user, &stTx);
                               });
}

int config_get_rx_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply)
{
    (void)pszText;
    const PROTOCOL_SERVER_CALLBACK_S& t = pstServer->callbacks;
    // All three callbacks are called unguarded below, so each must be set; otherwise -2 is
    // returned.
    if (t.ongetDevType == nullptr || t.ongetRxParams == nullptr || t.ongetNetParams == nullptr)
        return -2;
    PROTOCOL_DEVICE_INFO_S stInfo{};
    protocol_own_device(pstServer, &stInfo);
    PROTOCOL_RX_PARAMS_S stRx{};
    t.ongetRxParams(pstServer->user, &stRx);
    PROTOCOL_NET_PARAMS_S stNet{};
    t.ongetNetParams(pstServer->user, &stNet);
    // The two status texts and the three address texts are cut at their last byte so that each is
    // terminated before it is copied into the reply.
    stRx.videoresstatus[sizeof stRx.videoresstatus - 1] = '\0';
    stRx.hdcpstatus[sizeof stRx.hdcpstatus - 1] = '\0';
    stNet.ip[sizeof stNet.ip - 1] = '\0';
    stNet.mask[sizeof stNet.mask - 1] = '\0';
    stNet.gateway[sizeof stNet.gateway - 1] = '\0';
    cJSON* b = cJSON_CreateObject();
    if (b != nullptr) {
        cJSON_AddStringToObject(b, "alias", stInfo.alias);
        cJSON_AddStringToObject(b, "deviceid", stInfo.deviceid);
        cJSON_AddNumberToObject(b, "id", stInfo.id);
        cJSON_AddStringToObject(b, "devaddr", stNet.ip);
        cJSON_AddStringToObject(b, "devnetmask", stNet.mask);
        cJSON_AddStringToObject(b, "devgateway", stNet.gateway);
        // The five picture settings go through protocol_add_decimal, as the numeric encoder
        // members do, while the remaining members are added as JSON numbers.
        protocol_add_decimal(b, "luma", stRx.luma);
        protocol_add_decimal(b, "contrast", stRx.contrast);
        protocol_add_decimal(b, "hue", stRx.hue);
        protocol_add_decimal(b, "saturation", stRx.saturation);
        protocol_add_decimal(b, "videoformat", stRx.videoformat);
        cJSON_AddStringToObject(b, "videoresstatus", stRx.videoresstatus);
        cJSON_AddStringToObject(b, "hdcpstatus", stRx.hdcpstatus);
        cJSON_AddNumberToObject(b, "button", stRx.button);
        cJSON_AddNumberToObject(b, "ir", stRx.ir);
        cJSON_AddNumberToObject(b, "voltage", stRx.voltage);
        cJSON_AddNumberToObject(b, "lcd", stRx.lcd);
        cJSON_AddNumberToObject(b, "led", stRx.led);
        cJSON_AddNumberToObject(b, "osd", stRx.osd);
        cJSON_AddNumberToObject(b, "rotate", stRx.rotate);
    }
    return protocol_reply_print(pstHead, "success", stInfo.deviceid, "rxparams", b, pszReply);
}
