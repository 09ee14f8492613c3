// Web commands of the status and network pages and of the outside services:
// the running address, a static address or DHCP (carried out by the
// address-change thread), the factory network settings, the mDNS name, the
// version text, and the switches of telnet, SSH, HTTPS, web access, the port
// master switch, wired 802.1X and the debug log (acted on by the
// housekeeping thread).
//
// Threads: the caller of the data procedure. The network record is read and
// written under g_NetMutex, the configuration under g_ConfigMutex (inside it
// where both change together); the request words of the address-change
// thread are atomics, the request flag set last.
#include "web/web_commands.h"

#include "config/config_attr.h"
#include "config/config_default.h"
#include "core/main_common.h"
#include "core/main_json.h"
#include "core/main_log.h"
#include "system/identity.h"
#include "system/network.h"
#include "system/set_network.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// What "Get8021X" shows in place of the 802.1X password; "Set8021X" given it
// back keeps the stored password.
constexpr const char WEB_DOT1X_PLACEHOLDER[] = "********";
// The longest user or password text, in characters, that "Set8021X" accepts; a longer member
// refuses the whole command.
constexpr size_t WEB_DOT1X_TEXT_MAX = 63;
// The highest HTTP port "set network" accepts: the check is 1 to this value, so 0 and 65536 are
// both refused.
constexpr int32_t WEB_PORT_MAX = 65535;

// The running address texts and MAC of the network record.
struct RunningAddress {
    // Each text is copied out under g_NetMutex, so a caller can use the copies after the lock is
    // gone.
    char azIp[32] = {0};
    char azMask[32] = {0};
    char azGw[32] = {0};
    char azMac[48] = {0};
};

// Takes all four texts in one section under g_NetMutex, so address, mask, gateway and MAC in one
// reply come from the same moment, even while the address-change thread writes the record.
RunningAddress running_address()
{
    RunningAddress stAddr;
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    MAIN_StrCopy(stAddr.azIp, g_stNetServer.stConifg.azHostIP);
    MAIN_StrCopy(stAddr.azMask, g_stNetServer.stConifg.azNetmask);
    MAIN_StrCopy(stAddr.azGw, g_stNetServer.stConifg.azGateway);
    MAIN_StrCopy(stAddr.azMac, g_stNetServer.azMac);
    return stAddr;
}

// Both status replies name the three address texts the same way through this helper.
void add_address(WEB_CMD_S* pstCmd, const RunningAddress& stAddr)
{
    web_add_string(pstCmd, "ipaddress", stAddr.azIp);
    web_add_string(pstCmd, "subnet", stAddr.azMask);
    web_add_string(pstCmd, "gateway", stAddr.azGw);
}

void cmd_get_status(WEB_CMD_S* pstCmd)
{
    const RunningAddress stAddr = running_address();
    // "V" and the version text, cut to 15 characters.
    char azVersion[16] = {0};
    azVersion[0] = 'V';
    // The 'V' takes byte 0 and "%.14s" at most 14 more, leaving room for the NUL: a 20-character
    // version text keeps its first 14, so the reply is 15 characters long.
    snprintf(azVersion + 1, sizeof azVersion - 1, "%.14s", g_stDeviceInfo.azVersion);
    web_add_number(pstCmd, "power", 1);
    web_add_string(pstCmd, "model", "JQM-K7600KRX");
    web_add_string(pstCmd, "version", azVersion);
    add_address(pstCmd, stAddr);
    web_add_string(pstCmd, "macaddress", stAddr.azMac);
}

void cmd_get_network(WEB_CMD_S* pstCmd)
{
    const RunningAddress stAddr = running_address();
    int32_t enDhcp = 0;
    int32_t s32Port = 0;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        // DHCP mode and HTTP port are read in their own section, after running_address has
        // released g_NetMutex.
        enDhcp = g_stDhcpClient.enDHCP;
        s32Port = g_stNetServer.stWeb.s32HttpPort;
    }
    web_add_number(pstCmd, "power", 1);
    web_add_unsigned(pstCmd, "dhcp", static_cast<uint32_t>(enDhcp));
    add_address(pstCmd, stAddr);
    web_add_number(pstCmd, "tcpport", s32Port);
    web_add_string(pstCmd, "macaddress", stAddr.azMac);
    // g_bWebLogin is an atomic that a successful log-in sets to 1, so it is read here without any
    // lock.
    web_add_number(pstCmd, "username", g_bWebLogin.load());
}

// A network request: the requested mode, the three texts and the port.
struct NetRequest {
    // After read_request only 0 (static address) or 1 (DHCP).
    int32_t enMode = 0;
    char azIp[32] = {0};
    char azMask[32] = {0};
    char azGw[32] = {0};
    // Range-checked against 1 to WEB_PORT_MAX by request_network, not here.
    int32_t s32Port = 0;
};

// The members of "set network"; false when one is absent or of another type
// (a text too long for its field counts as absent).
bool read_request(const WEB_CMD_S* pstCmd, NetRequest* pstReq)
{
    const cJSON* pstObj = pstCmd->pstReq;
    // The && chain stops at the first absent member, so the members after it keep their zero
    // defaults, which are what the log lines below then show.
    const bool bOk = JSON_GetS32(pstObj, "dhcp", &pstReq->enMode) != 0 &&
                     JSON_GetString(pstObj, "ipaddress", pstReq->azIp, sizeof pstReq->azIp) != 0 &&
                     JSON_GetString(pstObj, "subnet", pstReq->azMask, sizeof pstReq->azMask) != 0 &&
                     JSON_GetString(pstObj, "gateway", pstReq->azGw, sizeof pstReq->azGw) != 0 &&
                     JSON_GetS32(pstObj, "tcpport", &pstReq->s32Port) != 0;
    MAIN_Log_Printf("[%s]: json_dhcp->valueint=%d\n", pstReq->enMode);
    MAIN_Log_Printf("[%s]: json_ip->valuestring=%s\n", pstReq->azIp);
    MAIN_Log_Printf("[%s]: json_subnet->valuestring=%s\n", pstReq->azMask);
    MAIN_Log_Printf("[%s]: json_gateway->valuestring=%s\n", pstReq->azGw);
    MAIN_Log_Printf("[%s]: json_tcpport->valueint=%d\n", pstReq->s32Port);
    // Only DHCP (1) is asked for by its value; any other mode is a static
    // address, and its texts are the ones the thread applies.
    pstReq->enMode = pstReq->enMode == 1 ? 1 : 0;
    // A false result still leaves enMode at 0 or 1; request_network refuses the command on false.
    return bOk;
}

void refuse_network(WEB_CMD_S* pstCmd)
{
    // Every refusal of request_network comes through here, clearing both flags before answering
    // result 0.
    g_WebSetIP = 0;
    g_bSetNetWork = 0;
    web_result(pstCmd, 0);
}

void request_network(WEB_CMD_S* pstCmd, NetRequest& stReq, bool bRead)
{
    MAIN_Log_Printf("[%s]: tmp_enDHCP=%d\n", stReq.enMode);
    MAIN_Log_Printf("[%s]: tmp_azIP=%s\n", stReq.azIp);
    MAIN_Log_Printf("[%s]: tmp_azMASK=%s\n", stReq.azMask);
    MAIN_Log_Printf("[%s]: tmp_azGateway=%s\n", stReq.azGw);
    MAIN_Log_Printf("[%s]: tmp_s32Port=%d\n", stReq.s32Port);
    // A request with an absent member is refused before its texts are checked; the texts must pass
    // MAIN_Net_CheckIpMaskGw (0 means valid) even when DHCP is asked for.
    if (!bRead || MAIN_Net_CheckIpMaskGw(stReq.azIp, stReq.azMask, stReq.azGw) != 0) {
        refuse_network(pstCmd);
        return;
    }
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        const MAIN_NET_ADDR_S& stRun = g_stNetServer.stConifg;
        // 1 when any of the three texts differs from the running address, 0 only when all three
        // match: the same address and mask with a new gateway gives 1.
        g_WebSetIP = strcmp(stReq.azIp, stRun.azHostIP) == 0 && strcmp(stReq.azMask, stRun.azNetmask) == 0 &&
                             strcmp(stReq.azGw, stRun.azGateway) == 0
                         ? 0
                         : 1;
    }
    MAIN_Log_Printf("[%s]: g_WebSetIP=%d\n", g_WebSetIP.load());
    // Comes after g_WebSetIP is set; a bad port still ends in refuse_network, which puts
    // g_WebSetIP back to 0.
    if (stReq.s32Port < 1 || stReq.s32Port > WEB_PORT_MAX) {
        MAIN_Log_Printf("[%s]: Http port(%d) err!\n", stReq.s32Port);
        refuse_network(pstCmd);
        return;
    }
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        // The port goes into both the running record and the configuration, and arms the save,
        // only when it changed; g_ConfigMutex is taken inside g_NetMutex, the order used wherever
        // both change together.
        if (g_stNetServer.stWeb.s32HttpPort != stReq.s32Port) {
            g_stNetServer.stWeb.s32HttpPort = stReq.s32Port;
            std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
            g_stConfigAttr.stNetAttr.httpport = stReq.s32Port;
            pstCmd->bSave = true;
        }
        // Only a static request writes its texts into the network record; a DHCP request leaves
        // the running address as it is.
        if (stReq.enMode == 0)
            MAIN_Net_SetAddr(stReq.azIp, stReq.azMask, stReq.azGw);
    }
    // The reply is written before the request is raised, and g_s32SetNetMode is stored before
    // MAIN_SetNetWork_Request, so the thread finds the mode in place once it sees the request.
    web_result(pstCmd, 1);
    g_s32SetNetMode = stReq.enMode;
    MAIN_SetNetWork_Request();
}

void cmd_set_network(WEB_CMD_S* pstCmd)
{
    NetRequest stReq;
    const bool bRead = read_request(pstCmd, &stReq);
    request_network(pstCmd, stReq, bRead);
}

// Factory values: an address derived from the MAC by getDefaultIp, a fixed mask and gateway, port
// 80 and DHCP on.
void cmd_set_defaults_network(WEB_CMD_S* pstCmd)
{
    NetRequest stReq;
    getDefaultIp(stReq.azIp, g_stDeviceInfo.azMac);
    MAIN_StrCopy(stReq.azMask, "255.255.0.0");
    MAIN_StrCopy(stReq.azGw, "169.254.100.1");
    stReq.s32Port = 80;
    stReq.enMode = 1;
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        // HTTPS is switched off and the save armed before request_network runs, so that change is
        // saved even when the request is then refused.
        g_stConfigAttr.stMisc.https = 0;
    }
    pstCmd->bSave = true;
    request_network(pstCmd, stReq, true);
}

void cmd_get_dn(WEB_CMD_S* pstCmd)
{
    char azName[256] = {0};
    MAIN_Get_Domain_Name(azName);
    web_add_string(pstCmd, "url", azName);
}

void cmd_getinfo(WEB_CMD_S* pstCmd)
{
    // The reply is the plain version text, written straight into the reply area rather than added
    // as JSON members.
    web_version_text(pstCmd->pszText, WEB_REPLY_SIZE);
}

// One switch member: stored as given when present.
void store_switch(WEB_CMD_S* pstCmd, const char* pszName, int32_t& s32Field)
{
    int32_t s32Value = 0;
    if (web_get_number(pstCmd, pszName, &s32Value) == 0)
        return;
    std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
    s32Field = s32Value;
}

// The field is passed by reference so that the read itself happens while g_ConfigMutex is held.
int32_t config_value(const int32_t& s32Field)
{
    std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
    return s32Field;
}

// Takes no lock: callers hand the reference to store_switch or config_value, or lock g_ConfigMutex
// themselves.
CONFIG_MISC_ATTR_S& misc()
{
    return g_stConfigAttr.stMisc;
}

void saved_ok(WEB_CMD_S* pstCmd)
{
    // Answers 1 and arms the save even when no member was sent.
    web_result(pstCmd, 1);
    pstCmd->bSave = true;
}

void cmd_get_telnet(WEB_CMD_S* pstCmd)
{
    web_add_unsigned(pstCmd, "telnetswitch", static_cast<uint32_t>(config_value(misc().telnet)));
    web_add_number(pstCmd, "port", config_value(misc().telnetport));
}

void cmd_set_telnet(WEB_CMD_S* pstCmd)
{
    // Each member is stored in its own lock section, so the two are not written as one step.
    store_switch(pstCmd, "telnetswitch", misc().telnet);
    store_switch(pstCmd, "port", misc().telnetport);
    saved_ok(pstCmd);
}

void cmd_get_ssh(WEB_CMD_S* pstCmd)
{
    web_add_unsigned(pstCmd, "sshswitch", static_cast<uint32_t>(config_value(misc().ssh)));
}

void cmd_set_ssh(WEB_CMD_S* pstCmd)
{
    store_switch(pstCmd, "sshswitch", misc().ssh);
    saved_ok(pstCmd);
}

void cmd_get_https(WEB_CMD_S* pstCmd)
{
    web_add_unsigned(pstCmd, "httpswitch", static_cast<uint32_t>(config_value(misc().https)));
}

void cmd_set_https(WEB_CMD_S* pstCmd)
{
    store_switch(pstCmd, "httpswitch", misc().https);
    saved_ok(pstCmd);
}

void cmd_get_web(WEB_CMD_S* pstCmd)
{
    web_add_unsigned(pstCmd, "webswitch", static_cast<uint32_t>(config_value(misc().web)));
}

void cmd_set_web(WEB_CMD_S* pstCmd)
{
    store_switch(pstCmd, "webswitch", misc().web);
    saved_ok(pstCmd);
}

void cmd_get_ports(WEB_CMD_S* pstCmd)
{
    web_add_unsigned(pstCmd, "portswitch", static_cast<uint32_t>(config_value(misc().ports)));
}

void cmd_set_ports(WEB_CMD_S* pstCmd)
{
    store_switch(pstCmd, "portswitch", misc().ports);
    saved_ok(pstCmd);
}

void cmd_get_8021x(WEB_CMD_S* pstCmd)
{
    int32_t s32Switch = 0;
    char azUser[64] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        s32Switch = misc().dot1x;
        MAIN_StrCopy(azUser, misc().dot1xuser);
    }
    web_add_unsigned(pstCmd, "xswitch", static_cast<uint32_t>(s32Switch));
    web_add_string(pstCmd, "user", azUser);
    // The stored password never leaves the box; the front end gets the fixed placeholder instead.
    web_add_string(pstCmd, "password", WEB_DOT1X_PLACEHOLDER);
}

void cmd_set_8021x(WEB_CMD_S* pstCmd)
{
    // A member present is a text of its field's size, or the whole command
    // is refused.
    const bool bUserSent = cJSON_GetObjectItem(pstCmd->pstReq, "user") != nullptr;
    // Presence is tested apart from web_get_text, so a member that is sent but fails web_text_ok
    // refuses the command instead of being skipped.
    const bool bPasswordSent = cJSON_GetObjectItem(pstCmd->pstReq, "password") != nullptr;
    const char* pszUser = web_get_text(pstCmd, "user");
    const char* pszPassword = web_get_text(pstCmd, "password");
    if ((bUserSent && !web_text_ok(pszUser, WEB_DOT1X_TEXT_MAX)) ||
        (bPasswordSent && !web_text_ok(pszPassword, WEB_DOT1X_TEXT_MAX))) {
        web_result(pstCmd, 0);
        return;
    }
    // The placeholder sent back unchanged is treated as no password, so the stored one is kept.
    if (pszPassword != nullptr && strcmp(pszPassword, WEB_DOT1X_PLACEHOLDER) == 0)
        pszPassword = nullptr;
    // The switch is stored in its own section, before the two texts are written.
    store_switch(pstCmd, "xswitch", misc().dot1x);
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        if (pszUser != nullptr) {
            // The whole field is wiped first, so no byte of a longer earlier value survives past
            // the new text's NUL.
            memset(misc().dot1xuser, 0, sizeof misc().dot1xuser);
            MAIN_StrCopy(misc().dot1xuser, pszUser);
        }
        if (pszPassword != nullptr) {
            memset(misc().dot1xpwd, 0, sizeof misc().dot1xpwd);
            MAIN_StrCopy(misc().dot1xpwd, pszPassword);
        }
    }
    saved_ok(pstCmd);
}

void cmd_setlog(WEB_CMD_S* pstCmd)
{
    store_switch(pstCmd, "enable", misc().filedebug);
    saved_ok(pstCmd);
}

void cmd_getlog(WEB_CMD_S* pstCmd)
{
    web_add_number(pstCmd, "enable", config_value(misc().filedebug));
}

} // namespace

// Always shows "proto = dhcp", whatever mode is in use; snprintf cuts the text at size bytes.
void web_version_text(char* pszOut, size_t size)
{
    const RunningAddress stAddr = running_address();
    snprintf(pszOut, size,
             "version = 7.21\nfirmware = 6.7.042.21\n\nproto = dhcp\nipaddr = %s\nnetmask = %s\nmacaddr = "
             "%s\n\nuse_smart_pack = 0\nuse_proto_size = 13\n",
             stAddr.azIp, stAddr.azMask, stAddr.azMac);
}

// The table this file offers the data procedure: each command word with its handler.
const WEB_CMD_ENTRY_S g_astWebNetCmds[] = {
    {"get status", cmd_get_status, false, WEB_CMD_READS},
    {"get network", cmd_get_network, false, WEB_CMD_READS},
    {"set network", cmd_set_network, true, WEB_CMD_CHANGES},
    {"set defaults network", cmd_set_defaults_network, true, WEB_CMD_CHANGES},
    {"GetDN", cmd_get_dn, true, WEB_CMD_READS},
    {"setlog", cmd_setlog, false, WEB_CMD_CHANGES},
    {"getlog", cmd_getlog, true, WEB_CMD_READS},
    {"GetTelnet", cmd_get_telnet, true, WEB_CMD_READS},
    {"SetTelnet", cmd_set_telnet, false, WEB_CMD_CHANGES},
    {"GetSsh", cmd_get_ssh, true, WEB_CMD_READS},
    {"SetSsh", cmd_set_ssh, false, WEB_CMD_CHANGES},
    {"GetHttps", cmd_get_https, true, WEB_CMD_READS},
    {"SetHttps", cmd_set_https, false, WEB_CMD_CHANGES},
    {"GetWeb", cmd_get_web, true, WEB_CMD_READS},
    {"SetWeb", cmd_set_web, false, WEB_CMD_CHANGES},
    {"GetPorts", cmd_get_ports, true, WEB_CMD_READS},
    {"SetPorts", cmd_set_ports, false, WEB_CMD_CHANGES},
    {"Get8021X", cmd_get_8021x, false, WEB_CMD_READS},
    {"Set8021X", cmd_set_8021x, false, WEB_CMD_CHANGES},
    {"getinfo", cmd_getinfo, false, WEB_CMD_READS},
};
// Derived from the table, so an added entry needs no other change.
const size_t g_u32WebNetCmdCount = sizeof g_astWebNetCmds / sizeof g_astWebNetCmds[0];
