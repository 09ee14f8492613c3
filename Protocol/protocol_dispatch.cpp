// The request dispatcher and its command table (see protocol_dispatch.h).
// Runs on the "protocolServer" thread; the table is constant.
#include "Protocol/protocol_dispatch.h"

#include "Protocol/protocol_handlers.h"
#include "core/main_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr PROTOCOL_REPLY_E NONE = PROTOCOL_REPLY_NONE;
constexpr PROTOCOL_REPLY_E SENDER = PROTOCOL_REPLY_SENDER;
constexpr PROTOCOL_REPLY_E GROUP = PROTOCOL_REPLY_GROUP;

// The controller announces itself with this command.
const char s_azControllerWord[] = "config get device";

// Whether one device entry of the request names this box: its device id (more
// characters may follow), "All", "All_" and its type (likewise), or its rx id
// as a decimal text of at most three characters.
bool names_this_box(const char* pszId, const char* pszOwnId, const char* pszGroup, int32_t s32RxId)
{
    if (strncmp(pszId, pszOwnId, strlen(pszOwnId)) == 0)
        return true;
    if (strcmp(pszId, "All") == 0)
        return true;
    if (strncmp(pszId, pszGroup, strlen(pszGroup)) == 0)
        return true;
    return strlen(pszId) <= 3 && atoi(pszId) == s32RxId;
}

} // namespace

// Match order matters: with "contains" matching, a longer command text that
// includes a word is taken for that word.
const PROTOCOL_COMMAND_S g_astProtocolCommands[73] = {
    {s_azControllerWord, 0, config_get_device, GROUP},
    {"config set hdcp mode", 0, nullptr, NONE},
    {"config get tx params", 0, nullptr, SENDER},
    {"config set tx params", 0, nullptr, NONE},
    {"config get rx params", 0, nullptr, SENDER},
    {"config set rx params", 0, config_set_rx_params, NONE},
    {"config set alias", 0, config_set_alias, NONE},
    {"config set osd", 0, config_set_osd, NONE},
    {"config get osd", 0, config_get_osd, SENDER},
    {"config set rxid", 0, config_set_id, NONE},
    {"config set rx scale", 0, config_set_rx_scale, NONE},
    {"config set rx permission", 0, config_set_rx_permission, NONE},
    {"config set id", 0, config_set_id, NONE},
    {"config get id", 0, config_get_id, SENDER},
    {"config set rotate", 0, config_set_rotate, NONE},
    {"config get rotate", 0, config_get_rotate, SENDER},
    {"config set ir voltage", 0, config_set_ir_voltage, NONE},
    {"config get ir voltage", 0, config_get_ir_voltage, SENDER},
    {"config set display mode", 0, config_set_display_mode, NONE},
    {"config get display mode", 0, config_get_display_mode, SENDER},
    {"config set video lost time", 0, config_set_video_lost_time, NONE},
    {"config set pwrled mode", 0, config_set_pwrled_mode, NONE},
    {"config get pwrled mode", 0, config_get_pwrled_mode, SENDER},
    {"config set buttons mode", 0, config_set_buttons_mode, NONE},
    {"config get buttons mode", 0, config_get_buttons_mode, SENDER},
    {"config set ir mode", 0, config_set_ir_mode, NONE},
    {"config get ir mode", 0, config_get_ir_mode, SENDER},
    {"config set video output", 0, config_set_video_output, NONE},
    {"config get video output", 0, config_get_video_output, SENDER},
    {"config set video mute", 0, config_set_video_mute, NONE},
    {"config get video mute", 0, config_get_video_mute, SENDER},
    {"config set video pause", 0, config_set_video_pause, NONE},
    {"config get video pause", 0, config_get_video_pause, SENDER},
    {"config set video transport protocol", 0, config_set_video_transport_protocol, NONE},
    {"config remove alias", 0, config_remove_alias, NONE},
    {"config get net params", 0, nullptr, SENDER},
    {"config set net params", 0, nullptr, GROUP},
    {"config get hotkeys", 0, nullptr, SENDER},
    {"config set hotkeys", 0, nullptr, SENDER},
    {"matrix get", 1, nullptr, SENDER},
    {"matrix set", 1, nullptr, NONE},
    {"matrix set v2", 1, nullptr, NONE},
    {"matrix set v3", 1, nullptr, NONE},
    {"matrix fix set", 1, nullptr, NONE},
    {"matrix clear", 1, nullptr, NONE},
    {"serial get params", 0, nullptr, SENDER},
    {"serial set params", 0, nullptr, NONE},
    {"serial matrix get", 1, nullptr, SENDER},
    {"serial matrix set", 1, nullptr, NONE},
    {"serial matrix set v2", 1, nullptr, NONE},
    {"serial matrix fix set", 1, nullptr, NONE},
    {"serial matrix clear", 1, nullptr, NONE},
    {"serial data", 1, nullptr, NONE},
    {"ir matrix get", 1, nullptr, SENDER},
    {"ir matrix set", 1, nullptr, NONE},
    {"ir matrix set v2", 1, nullptr, NONE},
    {"ir matrix fix set", 1, nullptr, NONE},
    {"ir matrix clear", 1, nullptr, NONE},
    {"ir data", 1, nullptr, NONE},
    {"usb matrix set", 1, nullptr, NONE},
    {"usb matrix set v2", 1, nullptr, NONE},
    {"usb matrix fix set", 1, nullptr, NONE},
    {"usb matrix clear", 1, nullptr, NONE},
    {"vw set", 1, nullptr, NONE},
    {"vw remove", 1, nullptr, NONE},
    {"vw set bezel", 1, nullptr, NONE},
    {"update rx", 1, nullptr, SENDER},
    {"update tx", 1, nullptr, SENDER},
    {"edid get", 1, nullptr, SENDER},
    {"device showme", 1, nullptr, NONE},
    {"device reboot", 1, nullptr, NONE},
    {"device factory", 1, nullptr, NONE},
    {"config set model", 0, nullptr, NONE},
};

int Protocol_server_dispatch(PROTOCOL_SERVER_S* pstServer, const char* pszText, char* pszReply,
                             PROTOCOL_ROUTE_S* pstRoute)
{
    *pstRoute = PROTOCOL_ROUTE_S{};
    PROTOCOL_REQUEST_HEAD_S stHead{};
    if (request_head_parse(&stHead, pszText) != 0) {
        MAIN_Log_Limited("[%s]: request_head_parse err!\n");
        return -1;
    }
    struct HeadGuard {
        PROTOCOL_REQUEST_HEAD_S* p;
        ~HeadGuard() { request_head_free(p); }
    } guard{&stHead};

    if (pstServer->callbacks.ongetDevType == nullptr)
        return -2;
    char azType[32] = {0};
    char azOwnId[32] = {0};
    int32_t s32RxId = 0;
    pstServer->callbacks.ongetDevType(pstServer->user, azType, azOwnId, &s32RxId);
    azType[sizeof azType - 1] = '\0';
    azOwnId[sizeof azOwnId - 1] = '\0';

    // The box's own client reaches its own server through the group.
    if (strcmp(stHead.hostid, azOwnId) == 0)
        return 0;

    char azGroup[40] = {0};
    snprintf(azGroup, sizeof azGroup, "All_%.31s", azType);
    bool bForMe = false;
    for (int32_t i = 0; i < stHead.count && !bForMe; ++i)
        bForMe = names_this_box(stHead.devices[i].id, azOwnId, azGroup, s32RxId);
    if (!bForMe)
        return 0;

    for (const PROTOCOL_COMMAND_S& cmd : g_astProtocolCommands) {
        bool bMatch = cmd.bEquals ? strcmp(stHead.cmd, cmd.pszWord) == 0 : strstr(stHead.cmd, cmd.pszWord) != nullptr;
        if (!bMatch)
            continue;
        if (cmd.pfnHandler == nullptr) {
            MAIN_Log_Printf("[%s]: %s: not in this build yet\n", cmd.pszWord);
            return 0;
        }
        int ret = cmd.pfnHandler(pstServer, &stHead, pszText, pszReply);
        if (cmd.enReply == PROTOCOL_REPLY_NONE)
            return 0;
        pstRoute->enReply = cmd.enReply;
        pstRoute->bController = cmd.pszWord == s_azControllerWord ? 1 : 0;
        return ret;
    }
    return 0;
}
