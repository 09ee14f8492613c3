// The web commands' shared frame, inside the web bridge: the record one
// command works on, the helpers that build its reply, and the command
// groups' tables (log-in and ids, network and services, video and
// maintenance). Not for other folders: they reach the commands through
// MAIN_Webserver_DataProc.
//
// Every command runs on the thread that calls the data procedure (the pipe
// thread, or the embedded web server's); the fields it touches are guarded as
// their owners say (g_ConfigMutex, g_NetMutex), never by a lock of its own.
#pragma once

#include "web/web_bridge.h"

#include <atomic>
#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

// 1 once any "login", "logout" or "modify password" named the web user;
// nothing sets it back.
extern std::atomic<int32_t> g_bWebLogin;

// What the caller of the data procedure must do once the reply has reached
// the front end.
enum WEB_AFTER_E {
    WEB_AFTER_NONE = 0,
    WEB_AFTER_REBOOT = 1,
    WEB_AFTER_FACTORY = 2,
    // The last poll of a firmware write that has ended: the reset that
    // starts the new firmware, the one reset a firmware write allows.
    WEB_AFTER_WRITTEN = 3,
};

struct WEB_CMD_S {
    const cJSON* pstReq; // the parsed request
    cJSON* pstReply;     // the reply object, "comhead" already in it
    char* pszText;       // WEB_REPLY_SIZE bytes for a reply that is no JSON ("getinfo")
    bool bSave;          // the configuration changed and is to be saved
    bool bRefused;       // the reply says "result": 0
    int32_t enAfter;     // WEB_AFTER_E
};

using WEB_CMD_FN = void (*)(WEB_CMD_S* pstCmd);

// What a command does: only read (or log in), or change a setting or reset
// the box, which is refused while a firmware write is under way or the box
// goes down (core/box_end.h). An upload is a change whose refusal also
// removes what the front end put in the upload folder for it, so that no
// later scan finds it ("SetUpgradeFW").
enum WEB_CMD_KIND_E {
    WEB_CMD_READS = 0,
    WEB_CMD_CHANGES = 1,
    WEB_CMD_UPLOAD = 2,
};

struct WEB_CMD_ENTRY_S {
    const char* pszWord;
    WEB_CMD_FN pfnRun;
    bool bLogReply; // the reply text goes to the log
    int32_t enKind; // WEB_CMD_KIND_E
};

// The command groups, each a table of its words.
extern const WEB_CMD_ENTRY_S g_astWebUserCmds[];
extern const size_t g_u32WebUserCmdCount;
extern const WEB_CMD_ENTRY_S g_astWebNetCmds[];
extern const size_t g_u32WebNetCmdCount;
extern const WEB_CMD_ENTRY_S g_astWebVideoCmds[];
extern const size_t g_u32WebVideoCmdCount;

// Reply helpers. A number goes out as an integer: signed values as they are,
// unsigned ones (web_add_unsigned) as their unsigned reading.
void web_add_number(WEB_CMD_S* pstCmd, const char* pszName, int32_t s32Value);
void web_add_unsigned(WEB_CMD_S* pstCmd, const char* pszName, uint32_t u32Value);
void web_add_string(WEB_CMD_S* pstCmd, const char* pszName, const char* pszValue);
// Adds "result" (1 or 0); 0 marks the command refused.
void web_result(WEB_CMD_S* pstCmd, int32_t bOk);

// A number member: 1 and its value when present and a number, else 0.
int web_get_number(const WEB_CMD_S* pstCmd, const char* pszName, int32_t* ps32Out);
// A text member (null when absent or no text).
const char* web_get_text(const WEB_CMD_S* pstCmd, const char* pszName);

// A text that may reach the configuration: 1 to u32Max printable ASCII
// characters, none of them '"' or '\\' (the ini file keeps it quoted on one
// line).
bool web_text_ok(const char* pszText, size_t u32Max);

// The version text, filled with the running address, netmask and MAC.
void web_version_text(char* pszOut, size_t size);
