// The front of rx_webd (see webd_front.h). It plugs into the server through
// its registration contract: front_icgi takes the in-process CGI's place and
// hands what it lets pass to the server's own procedure (Webserver_IcgiProc),
// which parses the request as ever and calls front_data, registered as the
// web data procedure, with the codes of the web commands. front_data speaks
// to the decoder and, when a door fails, leaves the status and the words for
// the page in s_failure, which front_icgi then answers with.
//
// Rejected: running the application's data procedure here (what rx_webd once
// did): it acted on a second copy of the settings, with a save of its own
// that undid the decoder's changes, and the decoder never saw the web's.
#include "tools/webd_front.h"

#include "core/main_common.h"
#include "platform/host_root.h"
#include "system/image.h"
#include "system/jpeg_check.h"
#include "system/upgrade.h"
#include "tools/web_pipe_client.h"
#include "web/web_bridge.h"
#include "webserver/httpd.h"
#include "webserver/icgi.h"
#include "webserver/webd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

// What one request of the pages has with the decoder, in one or two
// exchanges, the wait for a front end before each included. Checking a large
// firmware file on a loaded box takes a few seconds.
constexpr auto kExchange = std::chrono::seconds(10);
constexpr const char kText[] = "text/plain; charset=%s";
// A firmware upload is put together here, beside the upload folder that the
// decoder scans, and moved in whole.
constexpr const char kFirmwareAssembly[] = "/tmp/webd_firmware.bin";
constexpr const char kFirmwareUpload[] = "/tmp/upgrade/webd_firmware.bin";

// Why the last call of front_data failed; status 0 when it did not.
struct Failure {
    int status = 0;
    std::string text;
} s_failure;
// When the request being served has had its time with the decoder.
std::chrono::steady_clock::time_point s_deadline;

int fail(int status, const std::string& text)
{
    s_failure.status = status;
    s_failure.text = text;
    return -1;
}

// The decoder's reply to `request`, or false with s_failure set.
bool ask(const std::string& request, std::string* reply)
{
    std::string why;
    const int result = WebPipe_Exchange(HOST_Root(), request, s_deadline, reply, &why);
    const std::string root = "the decoder on the run root " + HOST_Root();
    switch (result) {
    case WEB_PIPE_OK:
        return true;
    case WEB_PIPE_NO_PIPE:
    case WEB_PIPE_NOT_READ:
        fail(503, root + " does not serve its web pipes (" + why + ")");
        return false;
    case WEB_PIPE_GONE:
        fail(503, root + " went away before it replied");
        return false;
    case WEB_PIPE_BUSY:
    case WEB_PIPE_NO_REPLY:
        fail(504, root + " did not reply within " + std::to_string(kExchange.count()) + " s");
        return false;
    default:
        fail(500, why);
        return false;
    }
}

// The "errnum" of an upgrade command's reply; -1 when it has none.
int errnum_of(const std::string& reply)
{
    cJSON* json = cJSON_Parse(reply.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, "errnum");
    const int n = cJSON_IsNumber(item) ? item->valueint : -1;
    cJSON_Delete(json);
    return n;
}

// An upgrade command after the front end put its file in place: 0 when the
// decoder's "errnum" is 0. A reply without one is a refusal of the command
// itself (the decoder refuses an upload while it writes firmware or once it
// goes down, and says so in its log).
int hand_over(const char* pszCommand, const char* pszWhat)
{
    std::string reply;
    if (!ask(std::string("{\"comhead\":\"") + pszCommand + "\"}", &reply))
        return -1;
    const int errnum = errnum_of(reply);
    if (errnum < 0)
        return fail(503, std::string("the decoder refused the ") + pszWhat + " (its log says why): " + reply);
    if (errnum != 0)
        return fail(400, std::string("the decoder did not take the ") + pszWhat + ": " + reply);
    return 0;
}

bool first_packet(const UpdatePacket_S& stPacket)
{
    return stPacket.u8Flag == UPDATE_FLAG_FIRST && stPacket.u16Seq == 0;
}

// The upload packet a command of the server handed over: 0, or -1 (with
// s_failure set) when it is no packet of an upload.
int take_packet(const char* pData, int s32Length, UpdatePacket_S* pstPacket)
{
    if (pData == nullptr || s32Length != static_cast<int>(sizeof *pstPacket))
        return fail(500, "no upload packet");
    memcpy(pstPacket, pData, sizeof *pstPacket);
    if (pstPacket->u16Magic != UPDATE_PACKET_MAGIC)
        return fail(400, "not an upload packet: its magic is not 0xEFFE");
    return 0;
}

// The firmware upload under way: its file in kFirmwareAssembly.
struct FirmwareUpload {
    HOST_Fd fd;
    uint64_t u64Length = 0;

    void drop()
    {
        if (fd)
            HOST_RemoveFile(kFirmwareAssembly);
        fd.reset();
    }
} s_firmware;

int firmware_packet(const UpdatePacket_S& stPacket)
{
    if (first_packet(stPacket)) {
        s_firmware.drop();
        if (HOST_RemoveFile(kFirmwareAssembly) != 0 && errno != ENOENT)
            return fail(500, HOST_Path(kFirmwareAssembly) + ": " + strerror(errno));
        s_firmware.fd = HOST_Fd(HOST_OpenFile(kFirmwareAssembly, O_WRONLY | O_CREAT | O_EXCL, 0600));
        if (!s_firmware.fd)
            return fail(500, HOST_Path(kFirmwareAssembly) + ": " + strerror(errno));
        s_firmware.u64Length = 0;
    } else if (!s_firmware.fd) {
        return fail(400, "no firmware upload is under way: its first packet is missing");
    }
    s_firmware.u64Length += stPacket.u32Length;
    if (s_firmware.u64Length > UPGRADE_FILE_MAX) {
        s_firmware.drop();
        return fail(413, "a firmware file has at most " + std::to_string(UPGRADE_FILE_MAX) + " bytes");
    }
    if (MAIN_WriteAll(s_firmware.fd.get(), stPacket.pData, stPacket.u32Length) != 0) {
        const std::string why = HOST_Path(kFirmwareAssembly) + ": " + strerror(errno);
        s_firmware.drop();
        return fail(500, why);
    }
    if (stPacket.u8Flag != UPDATE_FLAG_LAST)
        return 0;
    // The decoder's scan takes any file it finds in the folder: this one
    // arrives whole, in one rename.
    s_firmware.fd.reset();
    if (HOST_Rename(kFirmwareAssembly, kFirmwareUpload) != 0) {
        const std::string why = HOST_Path(kFirmwareUpload) + ": " + strerror(errno);
        HOST_RemoveFile(kFirmwareAssembly);
        return fail(500, why);
    }
    if (hand_over("SetUpgradeFW", "firmware file") == 0)
        return 0;
    // Not taken (the decoder's scan removed it when it refused it) or not
    // asked: nothing is left behind for a later scan to find.
    HOST_RemoveFile(kFirmwareUpload);
    return -1;
}

// The picture upload under way, held in memory as the decoder holds one.
struct PictureUpload {
    std::vector<uint8_t> data;
    bool bOpen = false;
} s_picture;

int picture_packet(const UpdatePacket_S& stPacket)
{
    if (first_packet(stPacket)) {
        s_picture.data.clear();
        s_picture.bOpen = true;
    } else if (!s_picture.bOpen) {
        return fail(400, "no picture upload is under way: its first packet is missing");
    }
    if (s_picture.data.size() + stPacket.u32Length > IMAGE_JPG_BUF_SIZE) {
        s_picture = PictureUpload{};
        return fail(413, "a picture has at most " + std::to_string(IMAGE_JPG_BUF_SIZE) + " bytes");
    }
    s_picture.data.insert(s_picture.data.end(), stPacket.pData, stPacket.pData + stPacket.u32Length);
    if (stPacket.u8Flag != UPDATE_FLAG_LAST)
        return 0;
    const std::vector<uint8_t> picture = std::move(s_picture.data);
    s_picture = PictureUpload{};
    if (MAIN_BootPicture_Check(picture.data(), static_cast<uint32_t>(picture.size()), nullptr, nullptr) != 0)
        return fail(400, "not a picture the box can show: a JPEG of at most " +
                             std::to_string(MAIN_BOOT_PICTURE_MAX_WIDTH) + "x" +
                             std::to_string(MAIN_BOOT_PICTURE_MAX_HEIGHT));
    // Asked before the picture is put in place as well: while the decoder
    // writes firmware it refuses, and nothing of the flash's is touched.
    if (hand_over("SetUpgradePic", "picture") != 0)
        return -1;
    // A temporary name of rx_webd's own: the decoder writes the same picture
    // through "<path>.tmp" when one comes by its upgrade port.
    if (MAIN_ReplaceFile(UPGRADE_PICTURE, picture.data(), picture.size(), 0644, nullptr, ".webd.tmp") != 0)
        return fail(500, HOST_Path(UPGRADE_PICTURE) + ": " + strerror(errno));
    return hand_over("SetUpgradePic", "picture");
}

// The web data procedure in the server: the codes of Webserver_IcgiProc.
int front_data(int s32Code, const char* pData, int s32Length, char* pReply)
{
    std::string reply;
    UpdatePacket_S stPacket{};
    switch (s32Code) {
    case WEB_ENTRY_JSON:
        if (s32Length <= 0)
            return fail(400, "the request holds no web command");
        if (static_cast<size_t>(s32Length) > WEB_PIPE_REQUEST_MAX)
            return fail(413, "a web command has at most " + std::to_string(WEB_PIPE_REQUEST_MAX) + " bytes");
        if (!ask(std::string(pData, static_cast<size_t>(s32Length)), &reply))
            return -1;
        break;
    case WEB_ENTRY_VERSION:
        // The box's command of the same name answers with the version text.
        if (!ask("{\"comhead\":\"getinfo\"}", &reply))
            return -1;
        break;
    case WEB_ENTRY_FIRMWARE:
        return take_packet(pData, s32Length, &stPacket) == 0 ? firmware_packet(stPacket) : -1;
    case WEB_ENTRY_PICTURE:
        return take_packet(pData, s32Length, &stPacket) == 0 ? picture_packet(stPacket) : -1;
    default:
        return fail(501, "no door to the decoder for this request");
    }
    if (pReply != nullptr)
        MAIN_StrCopy(pReply, WEB_REPLY_SIZE, reply.c_str());
    return 0;
}

// A response of the front's own: the status and the words for the page.
int answer(httpd_conn* hc, WEBD_CGI_PRINT_FN print, ICGI_RESULT_S* result, int status, const std::string& text)
{
    webd_icgi_result(result, status, httpd_status_title(status), "", kText);
    print(hc, "%s\n", text.c_str());
    return -1;
}

// The in-process CGI procedure in the server.
int front_icgi(httpd_conn* hc, WEBD_CGI_PRINT_FN print, ICGI_RESULT_S* result, int https)
{
    if (hc == nullptr || result == nullptr)
        return Webserver_IcgiProc(hc, print, result, https);
    if (HOST_RootHolder() < 0)
        return answer(hc, print, result, 503,
                      "no decoder runs on the run root " + HOST_Root() +
                          ": rx_webd hands the web pages' requests to the decoder there (RX_ROOT=" + HOST_Root() +
                          " rx_main)");
    switch (webd_icgi_command(hc->origfilename.c_str())) {
    case WEBD_ICGI_SUBMIT:
    case WEBD_ICGI_QUERY:
        return answer(hc, print, result, 501,
                      "network frames have no way to the running decoder: rx_webd runs none itself");
    case WEBD_ICGI_IR_DATA:
        return answer(hc, print, result, 501, "IR bytes have no way to the running decoder: rx_webd runs none itself");
    default:
        break;
    }
    s_failure = Failure{};
    s_deadline = std::chrono::steady_clock::now() + kExchange;
    const int ret = Webserver_IcgiProc(hc, print, result, https);
    if (ret != 0 && s_failure.status != 0)
        return answer(hc, print, result, s_failure.status, s_failure.text);
    return ret;
}

} // namespace

void WebdFront_Register(void)
{
    Webserver_RegisterProc(front_data);
    HI_WEBD_RegisterInternalCgiProc(front_icgi);
}

void WebdFront_Close(void)
{
    s_firmware.drop();
    s_picture = PictureUpload{};
}
