// The web data procedure: one entry for every kind of web input (see
// web_bridge.h). JSON commands and PVT frames run one at a time under
// s_ProcMutex; IR bytes and upload packets, which the MCU queue and the
// upgrade receiver order themselves, do not wait for them. JSON commands are looked up by their word in the command
// groups' tables (web_commands.h) and answered in one reply object; the
// procedure then logs a refusal or arms the delayed save.
//
// Threads: whichever thread calls MAIN_Webserver_DataProc ("Pipe_Thread", or
// the embedded web server's thread); the commands take the locks of the
// fields they touch. The action waiting for the reply (a reboot, a factory
// reset) is one atomic word, run by the caller once the reply has gone.
//
// Every JSON request gets exactly one reply, written afresh into the cleared
// reply area: a request that is no command (not a JSON object, no text
// "comhead", a word no table has) is answered {"comhead":<word>,"result":0},
// never with an earlier reply or with nothing, either of which leaves the
// front end reading a stale answer or waiting.
#include "web/web_bridge.h"

#include "config/main_config.h"
#include "core/box_end.h"
#include "core/main_common.h"
#include "core/main_json.h"
#include "core/main_log.h"
#include "peripheral/key_menu.h"
#include "peripheral/uart.h"
#include "peripheral/watchdog.h"
#include "system/network.h"
#include "system/upgrade.h"
#include "web/web_commands.h"
#include "web/web_pvt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

std::atomic<int32_t> s_enAfter{WEB_AFTER_NONE};
// The pipe thread and the embedded web server's thread may both call in;
// commands and frames run one at a time, as the front end sends them.
MAIN_RankedMutex s_ProcMutex{MAIN_LockRank::WEB_COMMAND, "web command"};

struct JsonDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

const WEB_CMD_ENTRY_S* find_command(const char* pszWord)
{
    const struct {
        const WEB_CMD_ENTRY_S* pstTable;
        size_t count;
    } groups[] = {{g_astWebUserCmds, g_u32WebUserCmdCount},
                  {g_astWebNetCmds, g_u32WebNetCmdCount},
                  {g_astWebVideoCmds, g_u32WebVideoCmdCount}};
    for (const auto& group : groups) {
        for (size_t i = 0; i < group.count; ++i) {
            if (strcmp(group.pstTable[i].pszWord, pszWord) == 0)
                return &group.pstTable[i];
        }
    }
    return nullptr;
}

// Prints the reply object into the cleared area; false when it does not fit.
bool print_reply(cJSON* pstReply, char* pszReply)
{
    memset(pszReply, 0, WEB_REPLY_SIZE);
    // cJSON asks for five bytes beyond what it may write.
    if (cJSON_PrintPreallocated(pstReply, pszReply, static_cast<int>(WEB_REPLY_SIZE) - 5, 0))
        return true;
    memset(pszReply, 0, WEB_REPLY_SIZE);
    return false;
}

int json_command(const char* pData, int s32Length, char* pszReply)
{
    memset(pszReply, 0, WEB_REPLY_SIZE);
    JsonPtr req(s32Length > 0 ? cJSON_ParseWithLength(pData, static_cast<size_t>(s32Length)) : nullptr);
    const cJSON* pstWord = cJSON_IsObject(req.get()) ? cJSON_GetObjectItem(req.get(), "comhead") : nullptr;
    const char* pszWord = cJSON_IsString(pstWord) ? pstWord->valuestring : nullptr;
    char azWord[32] = {0};
    if (pszWord != nullptr)
        MAIN_StrCopy(azWord, pszWord);
    // The log copy shows no line ends or other control bytes of the request.
    for (char& c : azWord) {
        if (c != '\0' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f))
            c = '?';
    }
    MAIN_Log_Limited("[%s]: name:%s\n", azWord);

    const WEB_CMD_ENTRY_S* pstEntry = pszWord != nullptr ? find_command(pszWord) : nullptr;
    if (pstEntry == nullptr) {
        if (pszWord != nullptr)
            MAIN_Log_Limited("[%s]: [%s]: no this command:%s\n", "MAIN_Webserver_DataProc", azWord);
        MAIN_Webserver_Refuse(pszWord, pszReply);
        return 0;
    }

    // Nothing may change a setting or reset the box until a firmware write's
    // own reset, nor once the box goes down; what only reads is answered as
    // usual.
    if (pstEntry->enKind != WEB_CMD_READS && MAIN_Changes_Refuse(pstEntry->pszWord) != 0) {
        if (pstEntry->enKind == WEB_CMD_UPLOAD)
            MAIN_Upgrade_DropUploads();
        MAIN_Webserver_Refuse(pstEntry->pszWord, pszReply);
        return 0;
    }
    JsonPtr reply(cJSON_CreateObject());
    if (!reply || cJSON_AddStringToObject(reply.get(), "comhead", pstEntry->pszWord) == nullptr) {
        MAIN_Webserver_Refuse(pstEntry->pszWord, pszReply);
        return -1;
    }
    WEB_CMD_S stCmd{req.get(), reply.get(), nullptr, false, false, WEB_AFTER_NONE};
    char azText[WEB_REPLY_SIZE] = {0};
    stCmd.pszText = azText;
    pstEntry->pfnRun(&stCmd);
    req.reset();

    if (azText[0] != '\0') {
        memcpy(pszReply, azText, WEB_REPLY_SIZE - 1);
    } else if (!print_reply(reply.get(), pszReply)) {
        MAIN_Webserver_Refuse(pstEntry->pszWord, pszReply);
        return -1;
    }
    if (pstEntry->bLogReply)
        MAIN_Log_Printf("[%s]: %s\n", pszReply);
    if (stCmd.enAfter != WEB_AFTER_NONE)
        s_enAfter = stCmd.enAfter;
    if (stCmd.bRefused) {
        MAIN_Log_Printf("[%s]: [%s]: command_name=%s,result=0,return\n", "MAIN_Webserver_DataProc", azWord);
        return 0;
    }
    if (stCmd.bSave && MAIN_CONFIG_Update() != 0) {
        MAIN_Log_Printf("[%s]: MAIN_CONFIG_Update failed!\n");
        return -1;
    }
    return 0;
}

int image_packet(const char* pData, int s32Length, int32_t enKind)
{
    // The embedded web server's CGI hands over the packet record itself.
    (void)s32Length;
    if (pData == nullptr)
        return -1;
    UpdatePacket_S stPacket;
    memcpy(&stPacket, pData, sizeof stPacket);
    int s32Ret = ImageRecv(&stPacket, MAIN_StopAll, enKind);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: ImageRecv failed with %#x!\n", s32Ret);
        return -1;
    }
    return 0;
}

} // namespace

void MAIN_Webserver_Refuse(const char* pszWord, char* pszReply)
{
    JsonPtr reply(cJSON_CreateObject());
    if (reply && cJSON_AddStringToObject(reply.get(), "comhead", pszWord != nullptr ? pszWord : "") != nullptr &&
        cJSON_AddNumberToObject(reply.get(), "result", 0) != nullptr && print_reply(reply.get(), pszReply))
        return;
    // A word too long to echo is left out.
    memset(pszReply, 0, WEB_REPLY_SIZE);
    MAIN_StrCopy(pszReply, WEB_REPLY_SIZE, "{\"comhead\":\"\",\"result\":0}");
}

int MAIN_Webserver_DataProc(int s32Code, const char* pData, int s32Length, char* pReply)
{
    std::unique_lock<MAIN_RankedMutex> lock(s_ProcMutex, std::defer_lock);
    if (s32Code == WEB_ENTRY_JSON || s32Code == WEB_ENTRY_PVT || s32Code == WEB_ENTRY_PVT_LAST)
        lock.lock();
    switch (s32Code) {
    case WEB_ENTRY_JSON:
        if (pReply == nullptr)
            return -1;
        return json_command(pData, pData != nullptr ? s32Length : 0, pReply);
    case WEB_ENTRY_VERSION:
        if (pReply == nullptr)
            return -1;
        memset(pReply, 0, WEB_REPLY_SIZE);
        web_version_text(pReply, WEB_REPLY_SIZE);
        return 0;
    case WEB_ENTRY_IR: {
        if (pData == nullptr || s32Length <= 0)
            return -1;
        int s32Ret = MAIN_Ir_SendData(&g_stIr, reinterpret_cast<const uint8_t*>(pData), s32Length);
        if (s32Ret != 0) {
            MAIN_Log_Printf("[%s]: MAIN_Uart_SendData failed with %#x!\n", s32Ret);
            return -1;
        }
        return 0;
    }
    case WEB_ENTRY_FIRMWARE:
        return image_packet(pData, s32Length, UPDATE_KIND_FIRMWARE);
    case WEB_ENTRY_PICTURE:
        return image_packet(pData, s32Length, UPDATE_KIND_PICTURE);
    case WEB_ENTRY_PVT:
        return MAIN_Pvt_Frame(reinterpret_cast<const uint8_t*>(pData), s32Length, reinterpret_cast<uint8_t*>(pReply));
    case WEB_ENTRY_PVT_LAST:
        return MAIN_Pvt_Last(s32Length, reinterpret_cast<uint8_t*>(pReply));
    default:
        return 0;
    }
}

void MAIN_Webserver_AfterReply(void)
{
    const int32_t enAfter = s_enAfter.exchange(WEB_AFTER_NONE);
    if (enAfter == WEB_AFTER_NONE)
        return;
    // The firmware is written whole: the reset into it cuts nothing short.
    if (enAfter == WEB_AFTER_WRITTEN) {
        sync();
        WdtReboot();
        return;
    }
    // Asked for before a firmware write began: that write's own reset is the
    // only one now. Or before the box began to go down another way.
    if (MAIN_Changes_Refuse(enAfter == WEB_AFTER_FACTORY ? "set factory" : "reboot") != 0)
        return;
    // What the front end was told and what the configuration holds reach the
    // flash before the box goes down.
    sync();
    if (enAfter == WEB_AFTER_FACTORY)
        MAIN_FactoryReset();
    else
        MAIN_Wdt_RebootOnRequest();
}

void web_add_number(WEB_CMD_S* pstCmd, const char* pszName, int32_t s32Value)
{
    cJSON_AddNumberToObject(pstCmd->pstReply, pszName, s32Value);
}

void web_add_unsigned(WEB_CMD_S* pstCmd, const char* pszName, uint32_t u32Value)
{
    cJSON_AddNumberToObject(pstCmd->pstReply, pszName, u32Value);
}

void web_add_string(WEB_CMD_S* pstCmd, const char* pszName, const char* pszValue)
{
    cJSON_AddStringToObject(pstCmd->pstReply, pszName, pszValue);
}

void web_result(WEB_CMD_S* pstCmd, int32_t bOk)
{
    web_add_number(pstCmd, "result", bOk != 0 ? 1 : 0);
    pstCmd->bRefused = bOk == 0;
}

int web_get_number(const WEB_CMD_S* pstCmd, const char* pszName, int32_t* ps32Out)
{
    return JSON_GetS32(pstCmd->pstReq, pszName, ps32Out);
}

const char* web_get_text(const WEB_CMD_S* pstCmd, const char* pszName)
{
    const cJSON* pstItem = cJSON_GetObjectItem(pstCmd->pstReq, pszName);
    return cJSON_IsString(pstItem) ? pstItem->valuestring : nullptr;
}

bool web_text_ok(const char* pszText, size_t u32Max)
{
    if (pszText == nullptr)
        return false;
    const size_t len = strnlen(pszText, u32Max + 1);
    if (len == 0 || len > u32Max)
        return false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(pszText[i]);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}
