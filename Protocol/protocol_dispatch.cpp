// The request dispatcher and its command table (see protocol_dispatch.h).
// Runs on the "protocolServer" thread; the table is constant.
#include "Protocol/protocol_dispatch.h"

#include "Protocol/protocol_handlers.h"
#include "core/box_end.h"
#include "core/main_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

// NONE leaves the route empty and makes the dispatcher return 0; SENDER and GROUP are copied into
// the route's reply kind.
constexpr PROTOCOL_REPLY_E NONE = PROTOCOL_REPLY_NONE;
constexpr PROTOCOL_REPLY_E SENDER = PROTOCOL_REPLY_SENDER;
constexpr PROTOCOL_REPLY_E GROUP = PROTOCOL_REPLY_GROUP;
using CB = PROTOCOL_SERVER_CALLBACK_S;

// Row builders. A command with a handler of its own; an integer setting or
// reading, by the type of its slot: a setting names its member and the log
// line of a missing member and is never answered; a reading names the value's
// key and the reply's body and is answered to the sender. Rows match by
// "contains" unless made exact.
constexpr PROTOCOL_COMMAND_S row(const char* pszWord, PROTOCOL_REPLY_E enReply, PROTOCOL_HANDLER_FN pfnHandler,
                                 PROTOCOL_SET_SLOT pSet, PROTOCOL_GET_SLOT pGet, const char* pszKey,
                                 const char* pszText)
{
    // The last field, the changing flag, is 1 exactly when a set slot is given. So every integer
    // setting passes through MAIN_Changes_Refuse like the handlers wrapped in changing(), while
    // readings and plain handlers start at 0.
    return {pszWord, 0, enReply, pfnHandler, pSet, pGet, pszKey, pszText, pSet != nullptr ? 1 : 0};
}
// The key, body text and both slots are null, so the dispatcher always takes its handler branch
// for these rows.
constexpr PROTOCOL_COMMAND_S handler(const char* pszWord, PROTOCOL_HANDLER_FN pfnHandler, PROTOCOL_REPLY_E enReply)
{
    return row(pszWord, enReply, pfnHandler, nullptr, nullptr, nullptr, nullptr);
}
template <typename Slot>
constexpr PROTOCOL_COMMAND_S integer(const char* pszWord, Slot CB::*pSlot, const char* pszKey, const char* pszText)
{
    // The row kind is chosen at compile time by the slot's type. A PROTOCOL_CB_SET slot becomes an
    // unanswered setting in pSet; any other slot goes into pGet and is answered to the sender. For
    // example, &CB::ongetOsd gives a reading with key "osd" and body "info".
    if constexpr (std::is_same_v<Slot, PROTOCOL_CB_SET>)
        return row(pszWord, NONE, nullptr, pSlot, nullptr, pszKey, pszText);
    else
        return row(pszWord, SENDER, nullptr, nullptr, pSlot, pszKey, pszText);
}
// With exact set, Protocol_FindCommand compares with strcmp. Without it, "serial matrix set v2"
// would be taken by the earlier "matrix set" row, because strstr finds that text inside it.
constexpr PROTOCOL_COMMAND_S exact(PROTOCOL_COMMAND_S stRow)
{
    stRow.bEquals = 1;
    return stRow;
}
// A command with a handler of its own that changes a setting or resets the
// box (an integer setting is one by its slot).
constexpr PROTOCOL_COMMAND_S changing(PROTOCOL_COMMAND_S stRow)
{
    // A flagged row makes the dispatcher ask MAIN_Changes_Refuse before the handler may run.
    stRow.bChanges = 1;
    return stRow;
}

// The controller announces itself with this command.
const char s_azControllerWord[] = "config get device";

} // namespace

// Match order matters: with "contains" matching, a longer command text that
// includes a word is taken for that word.
const PROTOCOL_COMMAND_S g_astProtocolCommands[73] = {
    handler(s_azControllerWord, config_get_device, GROUP),
    integer("config set hdcp mode", &CB::onsetHdcpMode, "hdcp", "[%s]: get hdcp err!\n"),
    handler("config get tx params", config_get_tx_params, SENDER),
    changing(handler("config set tx params", config_set_tx_params, NONE)),
    handler("config get rx params", config_get_rx_params, SENDER),
    changing(handler("config set rx params", config_set_rx_params, NONE)),
    changing(handler("config set alias", config_set_alias, NONE)),
    integer("config set osd", &CB::onsetOsd, "osd", "[%s]: get osd mode err!\n"),
    integer("config get osd", &CB::ongetOsd, "osd", "info"),
    integer("config set rxid", &CB::onsetId, "id", "[%s]: get id err!\n"),
    integer("config set rx scale", &CB::onsetScale, "scale", "[%s]: get scale err!\n"),
    integer("config set rx permission", &CB::onsetPermission, "permission", "[%s]: get permission err!\n"),
    integer("config set id", &CB::onsetId, "id", "[%s]: get id err!\n"),
    integer("config get id", &CB::ongetId, "id", "DevId"),
    integer("config set rotate", &CB::onsetRotate, "rotate", "[%s]: get rotate err!\n"),
    integer("config get rotate", &CB::ongetRotate, "rotate", "info"),
    integer("config set ir voltage", &CB::onsetIrVoltage, "voltage", "[%s]: get voltage err!\n"),
    integer("config get ir voltage", &CB::ongetIrVoltage, "voltage", "info"),
    integer("config set display mode", &CB::onsetDisplayMode, "display", "[%s]: get display err!\n"),
    integer("config get display mode", &CB::ongetDisplayMode, "display", "info"),
    integer("config set video lost time", &CB::onsetVideoLostTime, "time", "[%s]: get time err!\n"),
    integer("config set pwrled mode", &CB::onsetPwrledMode, "led", "[%s]: get led err!\n"),
    integer("config get pwrled mode", &CB::ongetPwrledMode, "led", "info"),
    integer("config set buttons mode", &CB::onsetButtonsMode, "buttons", "[%s]: get buttons err!\n"),
    integer("config get buttons mode", &CB::ongetButtonsMode, "buttons", "info"),
    integer("config set ir mode", &CB::onsetIrMode, "ir", "[%s]: get ir err!\n"),
    integer("config get ir mode", &CB::ongetIrMode, "ir", "info"),
    integer("config set video output", &CB::onsetVideoOutput, "output", "[%s]: get output err!\n"),
    integer("config get video output", &CB::ongetVideoOutput, "output", "info"),
    integer("config set video mute", &CB::onsetVideoMute, "mute", "[%s]: get mute err!\n"),
    integer("config get video mute", &CB::ongetVideoMute, "mute", "info"),
    integer("config set video pause", &CB::onsetVideoPause, "pause", "[%s]: get pause err!\n"),
    integer("config get video pause", &CB::ongetVideoPause, "pause", "info"),
    integer("config set video transport protocol", &CB::onsetVideoTransportProtocol, "protocol",
            "[%s]: get protocol err!\n"),
    changing(handler("config remove alias", config_remove_alias, NONE)),
    handler("config get net params", config_get_net_params, SENDER),
    changing(handler("config set net params", config_set_net_params, GROUP)),
    handler("config get hotkeys", config_get_hotkeys, SENDER),
    changing(handler("config set hotkeys", config_set_hotkeys, SENDER)),
    exact(handler("matrix get", matrix_get, SENDER)),
    exact(changing(handler("matrix set", matrix_set, NONE))),
    exact(changing(handler("matrix set v2", matrix_set_v2, NONE))),
    exact(changing(handler("matrix set v3", matrix_set_v3, NONE))),
    exact(changing(handler("matrix fix set", matrix_fix_set, NONE))),
    exact(changing(handler("matrix clear", matrix_clear, NONE))),
    handler("serial get params", serial_get_params, SENDER),
    changing(handler("serial set params", serial_set_params, NONE)),
    exact(handler("serial matrix get", serial_matrix_get, SENDER)),
    exact(changing(handler("serial matrix set", serial_matrix_set, NONE))),
    exact(changing(handler("serial matrix set v2", serial_matrix_set_v2, NONE))),
    exact(changing(handler("serial matrix fix set", serial_matrix_fix_set, NONE))),
    exact(changing(handler("serial matrix clear", serial_matrix_clear, NONE))),
    exact(handler("serial data", serial_data, NONE)),
    exact(handler("ir matrix get", ir_matrix_get, SENDER)),
    exact(changing(handler("ir matrix set", ir_matrix_set, NONE))),
    exact(changing(handler("ir matrix set v2", ir_matrix_set_v2, NONE))),
    exact(changing(handler("ir matrix fix set", ir_matrix_fix_set, NONE))),
    exact(changing(handler("ir matrix clear", ir_matrix_clear, NONE))),
    exact(handler("ir data", ir_data, NONE)),
    exact(changing(handler("usb matrix set", usb_matrix_set, NONE))),
    exact(changing(handler("usb matrix set v2", usb_matrix_set_v2, NONE))),
    exact(changing(handler("usb matrix fix set", usb_matrix_fix_set, NONE))),
    exact(changing(handler("usb matrix clear", usb_matrix_clear, NONE))),
    exact(changing(handler("vw set", vw_set, NONE))),
    exact(changing(handler("vw remove", vw_remove, NONE))),
    exact(changing(handler("vw set bezel", vw_set_bezel, NONE))),
    exact(changing(handler("update rx", update_rx_tx, SENDER))),
    exact(changing(handler("update tx", update_rx_tx, SENDER))),
    exact(handler("edid get", edid_get, SENDER)),
    exact(handler("device showme", device_showme, NONE)),
    exact(changing(handler("device reboot", device_reboot, NONE))),
    exact(changing(handler("device factory", device_factory, NONE))),
    changing(handler("config set model", config_set_model, NONE)),
};

// Returns -1 when the head cannot be parsed and -2 when there is no device-type callback. It
// returns 0 for a request from this box's own hostid, one naming none of its device entries, an
// unknown command or a NONE row. Otherwise it returns the handler's or integer routine's result,
// and pstRoute is filled only in that last case.
int Protocol_server_dispatch(PROTOCOL_SERVER_S* pstServer, const char* pszText, char* pszReply,
                             PROTOCOL_ROUTE_S* pstRoute)
{
    *pstRoute = PROTOCOL_ROUTE_S{};
    // Once the parse succeeds, the guard below frees the head on every later return.
    PROTOCOL_REQUEST_HEAD_S stHead{};
    if (request_head_parse(&stHead, pszText) != 0) {
        MAIN_Log_Limited("[%s]: request_head_parse err!\n");
        return -1;
    }
    struct HeadGuard {
        PROTOCOL_REQUEST_HEAD_S* p;
        ~HeadGuard() { request_head_free(p); }
    } guard{&stHead};

    // Without the callback the box cannot tell whether a request names it, so nothing is run.
    if (pstServer->callbacks.ongetDevType == nullptr)
        return -2;
    // The last byte is forced to zero after the callback. A callback that fills all 32 bytes still
    // leaves terminated strings for strcmp and snprintf.
    char azType[32] = {0};
    char azOwnId[32] = {0};
    int32_t s32RxId = 0;
    pstServer->callbacks.ongetDevType(pstServer->user, azType, azOwnId, &s32RxId);
    azType[sizeof azType - 1] = '\0';
    azOwnId[sizeof azOwnId - 1] = '\0';

    // The box's own client reaches its own server through the group.
    if (strcmp(stHead.hostid, azOwnId) == 0)
        return 0;

    // "All_" plus at most 31 characters of the type needs at most 36 bytes, so the type is never
    // cut further. For example, type "rx" gives "All_rx".
    char azGroup[40] = {0};
    snprintf(azGroup, sizeof azGroup, "All_%.31s", azType);
    bool bForMe = false;
    // The loop stops at the first device entry that Protocol_NamesDevice matches against the own
    // id, the group name or the rx id. With a count of 0 the request is taken as not for this box
    // and dropped without a reply.
    for (int32_t i = 0; i < stHead.count && !bForMe; ++i)
        bForMe = Protocol_NamesDevice(stHead.devices[i].id, azOwnId, azGroup, s32RxId);
    if (!bForMe)
        return 0;

    // An unknown command is dropped silently: no reply and a return of 0.
    const PROTOCOL_COMMAND_S* pstCmd = Protocol_FindCommand(stHead.cmd);
    if (pstCmd == nullptr)
        return 0;
    const PROTOCOL_COMMAND_S& cmd = *pstCmd;
    int ret = 0;
    // On refusal the handler or slot is never called. A NONE row keeps ret at 0 and sends nothing.
    if (cmd.bChanges != 0 && MAIN_Changes_Refuse(cmd.pszWord) != 0) {
        // Answered, where the command is, with its failure.
        if (cmd.enReply != PROTOCOL_REPLY_NONE)
            ret = protocol_reply_ack(pstServer, &stHead, -1, pszReply);
    } else if (cmd.pfnHandler != nullptr) {
        // The handler gets the whole request text and reads its own body from it.
        ret = cmd.pfnHandler(pstServer, &stHead, pszText, pszReply);
    } else if (cmd.pSetSlot != nullptr) {
        ret = protocol_set_integer(pstServer, &stHead, pszReply, &cmd);
    } else {
        ret = protocol_get_integer(pstServer, &stHead, pszReply, &cmd);
    }
    // A NONE row leaves the route empty and returns 0 even when its handler failed, so the caller
    // answers nothing.
    if (cmd.enReply == PROTOCOL_REPLY_NONE)
        return 0;
    pstRoute->enReply = cmd.enReply;
    // This compares pointers, not text. Only the first table row stores s_azControllerWord's
    // address, so only that row, together with a head whose bCtrl is set, marks the route as the
    // controller's.
    pstRoute->bController = cmd.pszWord == s_azControllerWord && stHead.bCtrl != 0 ? 1 : 0;
    return ret;
}

// The scan goes in table order and the first match wins. That is why exact rows and row order
// decide which handler a command text reaches.
const PROTOCOL_COMMAND_S* Protocol_FindCommand(const char* pszCmd)
{
    for (const PROTOCOL_COMMAND_S& cmd : g_astProtocolCommands) {
        // A row without the exact flag matches wherever its word appears in the command text. For
        // example, any text containing "config get osd" is taken as that reading.
        if (cmd.bEquals ? strcmp(pszCmd, cmd.pszWord) == 0 : strstr(pszCmd, cmd.pszWord) != nullptr)
            return &cmd;
    }
    // There is no default row, so a text that matches nothing returns null.
    return nullptr;
}
