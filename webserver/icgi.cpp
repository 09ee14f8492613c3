// The in-process CGI (see icgi.h): the server side that calls the registered
// procedure and queues the response its result block describes, and the
// system's procedure, Webserver_IcgiProc, which maps the commands of the web
// interface onto the web data procedure's codes.
//
// Server thread ("webdmain") only. The connection loop has read the whole
// request body before a request starts (dispatch.cpp bounds it), so a command
// never waits on its socket. The firmware upload buffer is this thread's: it
// lives from the first "update_soc" request until the next successful one.
#include "webserver/icgi.h"

#include "system/upgrade.h"
#include "webserver/dispatch.h"
#include "webserver/httpd.h"
#include "webserver/support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/time.h>

namespace {

constexpr const char* kCommands[] = {"getinfo", "instr", "submit", "query", "update_soc", "upload_jpg", "ir_data"};
// Codes of the web data procedure, in the order of kCommands.
constexpr int kCodes[] = {7, 6, 3, 4, 2, 8, 1};
constexpr size_t kCommandMax = 62;
constexpr size_t kReplySize = 2048;
constexpr int kFrameLen = 18;
constexpr int kUploadHeadLen = 5;
constexpr const char kHtmlType[] = "text/html; charset=%s";

std::unique_ptr<uint8_t[]> s_pUpload;

int fail(ICGI_RESULT_S* r)
{
    webd_icgi_result(r, 400, "badrequest Error", "", kHtmlType);
    printf("ICGI [Error]the command is badrequest ");
    return -1;
}

// The bytes of "cmd=hex(..)" at the start of the query; those not matched
// keep their value.
void query_bytes(const std::string& query, uint8_t* pu8Bytes, int count)
{
    if (count == kFrameLen) {
        sscanf(query.c_str(),
               "cmd=hex(%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx,%hhx)",
               &pu8Bytes[0], &pu8Bytes[1], &pu8Bytes[2], &pu8Bytes[3], &pu8Bytes[4], &pu8Bytes[5], &pu8Bytes[6],
               &pu8Bytes[7], &pu8Bytes[8], &pu8Bytes[9], &pu8Bytes[10], &pu8Bytes[11], &pu8Bytes[12],
               &pu8Bytes[13], &pu8Bytes[14], &pu8Bytes[15], &pu8Bytes[16], &pu8Bytes[17]);
    } else {
        sscanf(query.c_str(), "cmd=hex(%hhx,%hhx,%hhx,%hhx,%hhx)", &pu8Bytes[0], &pu8Bytes[1], &pu8Bytes[2],
               &pu8Bytes[3], &pu8Bytes[4]);
    }
}

bool has_hex_cmd(const httpd_conn* hc)
{
    if (hc->query.find("cmd=hex") != std::string::npos)
        return true;
    printf("ICGI [Error]the cmd(%s) is invalide \n", hc->query.c_str());
    return false;
}

// The body is whole in the read buffer (the loop read it); a shorter one
// fails. Puts a NUL after it.
bool body_complete(httpd_conn* hc)
{
    const long long want = hc->contentlength < 0 ? 0 : hc->contentlength;
    if (static_cast<long long>(hc->read_idx - hc->checked_idx) < want)
        return false;
    hc->read_buf[hc->checked_idx + static_cast<size_t>(want)] = '\0';
    return true;
}

UpdatePacket_S upload_packet(const uint8_t (&au8Head)[kUploadHeadLen], const httpd_conn* hc, const uint8_t* pData)
{
    UpdatePacket_S packet{};
    packet.u16Magic = static_cast<uint16_t>(au8Head[0] + 256 * au8Head[1]);
    packet.u8Flag = au8Head[2];
    packet.u16Seq = static_cast<uint16_t>(256 * au8Head[3] + au8Head[4]);
    packet.u32Length = static_cast<uint32_t>(hc->contentlength < 0 ? 0 : hc->contentlength);
    packet.pData = pData;
    return packet;
}

} // namespace

void webd_icgi_result(ICGI_RESULT_S* r, int status, const char* title, const char* extra, const char* type)
{
    r->handled = 1;
    r->kind = 0;
    r->status = status;
    snprintf(r->title, sizeof r->title, "%s", title);
    snprintf(r->extraheads, sizeof r->extraheads, "%s", extra);
    snprintf(r->contenttype, sizeof r->contenttype, "%s", type);
}

int webd_icgi_command(const char* pszOrigFile)
{
    const char* slash = strrchr(pszOrigFile, '/');
    if (slash == nullptr || strlen(slash + 1) > kCommandMax) {
        printf("ICGI [Error]the command is invalide ");
        return -1;
    }
    for (int i = 0; i < static_cast<int>(sizeof kCommands / sizeof kCommands[0]); ++i)
        if (strstr(slash, kCommands[i]) != nullptr)
            return i;
    return -1;
}

int Webserver_IcgiProc(httpd_conn* hc, WEBD_CGI_PRINT_FN print, ICGI_RESULT_S* result, int /*https*/)
{
    if (hc == nullptr || result == nullptr) {
        printf("pstRequest & pstReponse can not be null\n\n");
        return -1;
    }
    if (hc->origfilename.empty()) {
        printf("origfilename can not be null\n\n");
        return fail(result);
    }
    const int cmd = webd_icgi_command(hc->origfilename.c_str());
    if (cmd < 0)
        return fail(result);
    const WEBD_DATA_PROC_FN proc = g_pfnIcgiProc.load();
    const int code = kCodes[cmd];
    char reply[kReplySize] = {0};
    const char* body = hc->read_buf.data() + hc->checked_idx;
    const int bodyLen = static_cast<int>(hc->contentlength < 0 ? 0 : hc->contentlength);
    switch (cmd) {
    case WEBD_ICGI_GETINFO: {
        const int have = static_cast<int>(hc->read_idx - hc->checked_idx);
        if (proc != nullptr && proc(code, body, std::min(bodyLen, have), reply) != 0)
            return fail(result);
        print(hc, "%s\n\r", reply);
        webd_icgi_result(result, 200, "OK", "Access-Control-Allow-Origin: *\r\n", "text/plain; charset=%s");
        return 0;
    }
    case WEBD_ICGI_INSTR:
        printf("s32ReadLen=%d\n", std::max(0, bodyLen - static_cast<int>(hc->read_idx - hc->checked_idx)));
        if (!body_complete(hc) || (proc != nullptr && proc(code, body, bodyLen, reply) != 0))
            return fail(result);
        print(hc, "%s\n\r", reply);
        webd_icgi_result(result, 200, "OK", "", kHtmlType);
        return 0;
    case WEBD_ICGI_SUBMIT:
    case WEBD_ICGI_QUERY: {
        uint8_t au8Frame[kFrameLen + 1] = {0};
        if (cmd == WEBD_ICGI_SUBMIT) {
            if (!has_hex_cmd(hc))
                return fail(result);
            query_bytes(hc->query, au8Frame, kFrameLen);
            if (strstr(reinterpret_cast<const char*>(au8Frame), "PVT") == nullptr)
                return fail(result);
        } else {
            query_bytes(hc->query, au8Frame, kFrameLen);
        }
        if (proc != nullptr && proc(code, reinterpret_cast<const char*>(au8Frame), kFrameLen, reply) != 0)
            return fail(result);
        const auto* r = reinterpret_cast<const uint8_t*>(reply);
        print(hc,
              "hex(%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x)\n\r",
              r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15],
              r[16], r[17]);
        webd_icgi_result(result, 200, "OK", "", kHtmlType);
        return 0;
    }
    case WEBD_ICGI_UPDATE_SOC:
    case WEBD_ICGI_UPLOAD_JPG: {
        if (!has_hex_cmd(hc))
            return fail(result);
        uint8_t au8Head[kUploadHeadLen];
        memset(au8Head, 0xFF, sizeof au8Head);
        query_bytes(hc->query, au8Head, kUploadHeadLen);
        if (!body_complete(hc))
            return fail(result);
        const uint8_t* pData = reinterpret_cast<const uint8_t*>(body);
        if (cmd == WEBD_ICGI_UPDATE_SOC) {
            // The loop bounded head and body together by this buffer's size.
            if (!s_pUpload)
                s_pUpload.reset(new (std::nothrow) uint8_t[WEBD_BODY_UPLOAD_MAX]);
            if (!s_pUpload) {
                printf("update_soc malloc err");
                return fail(result);
            }
            memset(s_pUpload.get(), 0, 4);
            memcpy(s_pUpload.get(), hc->read_buf.data(), hc->read_idx);
            pData = s_pUpload.get() + hc->checked_idx;
        }
        const UpdatePacket_S packet = upload_packet(au8Head, hc, pData);
        if (proc != nullptr && proc(code, reinterpret_cast<const char*>(&packet), sizeof packet, nullptr) != 0)
            return fail(result);
        if (cmd == WEBD_ICGI_UPDATE_SOC)
            s_pUpload.reset();
        webd_icgi_result(result, 200, "OK", "", kHtmlType);
        return 0;
    }
    case WEBD_ICGI_IR_DATA:
        if (!body_complete(hc) || (proc != nullptr && proc(code, body, bodyLen, nullptr) != 0))
            return fail(result);
        return 0;
    default:
        return fail(result);
    }
}

int webd_icgi_run(httpd_conn* hc)
{
    ICGI_RESULT_S result{};
    const WEBD_ICGI_PROC_FN proc = g_pfnInternalCgiProc.load();
    // What a command armed runs only once its reply has left.
    hc->icgi_answered = 1;
    int r = 0;
    if (proc == nullptr)
        printf("InternalCgiProc is null");
    else
        r = proc(hc, HI_WEBD_CgiPrintf, &result, WEBD_HttpsOn());
    struct timeval now;
    webd_gettimeofday(&now);
    if (!result.handled)
        return 0; // what the procedure printed goes out as it stands
    const char* type = result.contenttype[0] != '\0' ? result.contenttype : hc->type;
    if (r != 0 || result.kind == 0) {
        reply_headers(hc, result.status, result.title, hc->encodings.c_str(), result.extraheads, type, -1,
                      now.tv_sec);
    } else if (result.kind == 1) {
        reply_headers(hc, result.status, result.title, hc->encodings.c_str(), result.extraheads, type,
                      hc->sb.st_size, result.contenttype[0] != '\0' ? now.tv_sec : 1);
    }
    return 0;
}
