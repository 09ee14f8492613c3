// Fuzz target of the RS-232 line assembly and command parser. The first byte
// chooses how the rest is cut into chunks (its value, plus one, is the chunk
// length; 0 hands everything over at once), as the port's readers would hand
// them on. Besides the sanitizers' checks it traps when an action is asked
// for a number outside the command's range, when a stored MAC is not 17
// characters in lower case, or when a model text is empty or too long.
#include "core/main_log.h"
#include "peripheral/panel_hooks.h"
#include "peripheral/rs232_cmd.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool box(int32_t n)
{
    return n >= 1 && n <= 762;
}

MAIN_PANEL_HOOKS_S checking_hooks()
{
    MAIN_PANEL_HOOKS_S h{};
    h.pfnSetLocalRxTxId = [](int32_t d, int32_t e) { return check(box(d) && e >= 0 && e <= 762), 0; };
    h.pfnSetAnyRxId = [](int32_t d, int32_t n) { return check(box(d) && box(n)), 0; };
    h.pfnSetRxScale = [](int32_t d, int32_t r) { return check(box(d) && r >= 0 && r <= 19), 0; };
    h.pfnSetRxPermission = [](int32_t d, int32_t p) { return check(box(d) && p >= 0 && p <= 762), 0; };
    h.pfnSetAnyTxId = [](int32_t e, int32_t n) { return check(box(e) && box(n)), 0; };
    h.pfnSetTxEdid = [](int32_t e, int32_t x) { return check(box(e) && x >= 0 && x <= 8 && x != 6), 0; };
    h.pfnCopyEdid = [](int32_t e, int32_t d) { return check(box(e) && box(d)), 0; };
    h.pfnGetMac = [](char* out, int size) {
        strncpy(out, "02:00:00:00:00:01", static_cast<size_t>(size) - 1);
        return 0;
    };
    h.pfnStoreMac = [](const char* mac) {
        check(strlen(mac) == 17);
        for (const char* p = mac; *p != '\0'; ++p)
            check(!isupper(static_cast<unsigned char>(*p)));
        return static_cast<int>(MAIN_PANEL_MAC_STORED);
    };
    h.pfnSetModel = [](const char* model) {
        size_t n = strlen(model);
        return check(n >= 3 && n <= 31), 0;
    };
    return h;
}

const MAIN_PANEL_HOOKS_S s_hooks = checking_hooks();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_s32DebugMode = -1;
    MAIN_Panel_SetHooks(&s_hooks);
    MAIN_Uart_CmdDiscard();
    if (size == 0)
        return 0;
    const size_t chunk = data[0] == 0 ? size : static_cast<size_t>(data[0]) + 1;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        MAIN_Uart_CmdRecv(data + at, static_cast<int32_t>(n), -1);
    }
    return 0;
}
