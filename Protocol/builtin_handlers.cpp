// Handlers that lie beside the dispatcher. "config get device" reports the
// whole device record and the network parameters; it is answered to the group
// (a controller may not yet know the box's address), and a request carrying
// "ctrl" makes the server learn the controller.
//
// Runs on the "protocolServer" thread; no state between calls.
#include "Protocol/protocol_handlers.h"

int config_get_device(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                      char* pszReply)
{
    (void)pszText;
    PROTOCOL_DEVICE_INFO_S stInfo{};
    PROTOCOL_NET_PARAMS_S stNet{};
    protocol_own_device(pstServer, &stInfo);
    if (pstServer->callbacks.ongetNetParams != nullptr)
        pstServer->callbacks.ongetNetParams(pstServer->user, &stNet);

    cJSON* d = cJSON_CreateObject();
    if (d != nullptr) {
        cJSON_AddStringToObject(d, "deviceid", stInfo.deviceid);
        cJSON_AddStringToObject(d, "devtype", stInfo.devtype);
        cJSON_AddStringToObject(d, "alias", stInfo.alias);
        cJSON_AddStringToObject(d, "chip", stInfo.chip);
        cJSON_AddNumberToObject(d, "id", stInfo.id);
        cJSON_AddNumberToObject(d, "static", stNet.bStatic != 0 ? 1 : 0);
        cJSON_AddStringToObject(d, "devaddr", stNet.ip);
        cJSON_AddStringToObject(d, "devnetmask", stNet.mask);
        cJSON_AddStringToObject(d, "devgateway", stNet.gateway);
        cJSON_AddStringToObject(d, "devmac", stNet.mac);
        cJSON_AddStringToObject(d, "status", stInfo.status);
        cJSON_AddStringToObject(d, "version", stInfo.version);
        cJSON_AddStringToObject(d, "model", stInfo.model);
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
