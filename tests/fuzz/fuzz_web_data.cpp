// Fuzz target of the web data procedure's two entries for outside input: the
// first byte picks the JSON command entry (even) or the PVT frame entry
// (odd); the rest is the request as the pipe or the web server hands it over.
// Besides the sanitizers' checks it traps when a JSON request leaves no reply
// text, or any reply runs past the reply area's end.
#include "config/main_config.h"
#include "core/main_log.h"
#include "system/network.h"
#include "web/web_bridge.h"
#include "tests/fuzz/fuzz_root.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

void make_box()
{
    FUZZ_MakeRoot("fuzz-web");
    for (const char* dir : {"/tmp", "/tmp/upgrade", "/mnt", "/mnt/mtd", "/etc"}) {
        if (HOST_MakeDir(dir, 0755) != 0 && errno != EEXIST)
            abort();
    }
    g_s32DebugMode = -1;
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    MAIN_CONFIG_TestUseManualTimer();
    if (MAIN_CONFIG_Init("02:00:00:00:12:34", 2) != 0)
        abort();
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    strcpy(g_stNetServer.azEth, "eth0");
    strcpy(g_stNetServer.azMac, "02:00:00:00:12:34");
    MAIN_Net_SetAddr("192.168.1.10", "255.255.255.0", "192.168.1.1");
    g_stNetServer.stWeb.s32HttpPort = 80;
    strcpy(g_azWebUser, "admin");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::once_flag s_once;
    std::call_once(s_once, make_box);
    if (size < 1)
        return 0;
    const bool bJson = (data[0] & 1) == 0;
    const char* pszIn = reinterpret_cast<const char*>(data + 1);
    const int s32Len = static_cast<int>(size - 1);
    static char s_azReply[WEB_REPLY_SIZE + 1];
    memset(s_azReply, 0x5A, sizeof s_azReply);
    MAIN_Webserver_DataProc(bJson ? WEB_ENTRY_JSON : WEB_ENTRY_PVT, pszIn, s32Len, s_azReply);
    if (s_azReply[WEB_REPLY_SIZE] != 0x5A)
        __builtin_trap();
    if (bJson && (memchr(s_azReply, 0, WEB_REPLY_SIZE) == nullptr || s_azReply[0] == '\0'))
        __builtin_trap();
    return 0;
}
