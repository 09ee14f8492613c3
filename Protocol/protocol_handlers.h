// Request handlers of the control protocol. Each reads its members from the
// request, calls one slot of the callback table and prints its reply; which
// replies leave the box is the dispatcher's decision.
#pragma once

#include "Protocol/protocol_dispatch.h"

// The device information of slot 1, whose device id every reply carries
// (left empty should the slot be).
inline void protocol_own_device(PROTOCOL_SERVER_S* pstServer, PROTOCOL_DEVICE_INFO_S* pstInfo)
{
    if (pstServer->callbacks.ongetDevice != nullptr)
        pstServer->callbacks.ongetDevice(pstServer->user, pstInfo);
}

#define PROTOCOL_HANDLER(name)                                                                                         \
    int name(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)

PROTOCOL_HANDLER(config_get_device);

PROTOCOL_HANDLER(config_set_rx_params);
PROTOCOL_HANDLER(config_set_alias);
PROTOCOL_HANDLER(config_set_osd);
PROTOCOL_HANDLER(config_get_osd);
PROTOCOL_HANDLER(config_set_id);
PROTOCOL_HANDLER(config_set_rx_scale);
PROTOCOL_HANDLER(config_set_rx_permission);
PROTOCOL_HANDLER(config_get_id);
PROTOCOL_HANDLER(config_set_rotate);
PROTOCOL_HANDLER(config_get_rotate);
PROTOCOL_HANDLER(config_set_ir_voltage);
PROTOCOL_HANDLER(config_get_ir_voltage);
PROTOCOL_HANDLER(config_set_display_mode);
PROTOCOL_HANDLER(config_get_display_mode);
PROTOCOL_HANDLER(config_set_video_lost_time);
PROTOCOL_HANDLER(config_set_pwrled_mode);
PROTOCOL_HANDLER(config_get_pwrled_mode);
PROTOCOL_HANDLER(config_set_buttons_mode);
PROTOCOL_HANDLER(config_get_buttons_mode);
PROTOCOL_HANDLER(config_set_ir_mode);
PROTOCOL_HANDLER(config_get_ir_mode);
PROTOCOL_HANDLER(config_set_video_output);
PROTOCOL_HANDLER(config_get_video_output);
PROTOCOL_HANDLER(config_set_video_mute);
PROTOCOL_HANDLER(config_get_video_mute);
PROTOCOL_HANDLER(config_set_video_pause);
PROTOCOL_HANDLER(config_get_video_pause);
PROTOCOL_HANDLER(config_set_video_transport_protocol);
PROTOCOL_HANDLER(config_remove_alias);
