// The RS-232 text commands (see rs232_cmd.h): line assembly, the parser and
// the replies.
//
// Threads: the reader of the user port at the time ("UartClient" while its
// link to the encoder is up, "UartLocal" while it is down, "GuestHostUart"
// while a local guest holds the port) calls MAIN_Uart_DataCallback; the
// RS-232 client's thread also discards the accumulator when it reopens the
// port. The port passes between these threads, so the accumulator has a
// ranked mutex of its own (core/lock_order.h), held only while bytes are
// appended and complete lines cut off; the lines are interpreted and answered
// after it is released, on the calling thread, whose actions may wait on the
// control-protocol client or an output rebuild.
//
// The accumulator is a buffer of its own rather than the port object's
// receive buffer, which a reopen frees and allocates again on another thread.
//
// Bounds: a line is cut at the first CR anywhere among the held bytes (a
// NUL hides nothing); a line holding a NUL is not interpreted (no reply);
// numbers saturate instead of wrapping, so an overlong number is out of range
// rather than a small one.
#include "peripheral/rs232_cmd.h"

#include "core/box_end.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/panel_hooks.h"
#include "peripheral/soip2.h"
#include "peripheral/uart.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex.h>
#include <string>
#include <vector>

namespace {

// Decoder and encoder numbers run 1..762; commands that allow 0 give it the meaning of none or
// all.
constexpr uint32_t kIdMax = 762;
constexpr uint32_t kScaleMax = 19;
constexpr uint32_t kEdidMax = 8;
constexpr uint32_t kEdidCopyMode = 6; // only EDID COPY selects it
constexpr size_t kKeepMax = 4;        // a remainder this short waits for more bytes
constexpr size_t kNoLineMax = 64;     // more than this without a CR is discarded
// Six pairs of hex digits and five separators, e.g. 00:1a:2b:3c:4d:5e.
constexpr size_t kMacLen = 17;
// Bounds of a model text, counted over the rest of the line including its trailing CR.
constexpr size_t kStringMin = 4;
constexpr size_t kStringMax = 31;
// Appended to every reply whose text fits in its buffer.
constexpr const char kEnd[] = "\r\n\r\n";

// Indexed by the OUTPUT RESOLUTION value 0..19 (kScaleMax + 1 entries).
const char* const s_apszResolution[kScaleMax + 1] = {
    "Bypass",        "1080P@60Hz",     "1080P@50Hz",    "1080P@30Hz",    "1080P@25Hz",
    "1080P@24Hz",    "720P@60Hz",      "720P@50Hz",     "576P@50Hz",     "480P@60Hz",
    "640X480@60Hz",  "800x600@60Hz",   "1024x768@60Hz", "1280x800@60Hz", "1280x1024@60Hz",
    "1366x768@60Hz", "1440x900@60Hz",  "1600x1200@60Hz", "1680x1050@60Hz", "1920x1200@60Hz",
};

// Indexed by the EDID value 0..8; entry 6 is never shown by EDID DEFAULT, which refuses it.
const char* const s_apszEdid[kEdidMax + 1] = {
    "HDMI 1080p@60Hz, Audio 2CH PCM",   "HDMI 720p@60Hz, Audio 2CH PCM",  "DVI 1280x1024@60Hz, Audio None",
    "DVI 1920x1080@60Hz, Audio None",   "DVI 1920x1200@60Hz, Audio None", "HDMI 1920x1200p@60Hz, Audio 2CH PCM",
    "Copy EDID",                        "User EDID 1",                    "User EDID 2",
};

// "\\r" is the two characters backslash and r, as the help text shows them.
const char* const s_apszHelp[] = {
    "/*Commands For Encoder And Decoder Control*/",
    "SET ENC [enc] ID [id]\\r : Set the index ID of the encoder.",
    "SET ENC [enc] EDID DEFAULT [edid]\\r : Set the encoder default EDID.",
    "SET ENC [enc] EDID COPY [dec]\\r : Set the encoder EDID copy from decoder.",
    "SET DEC [dec] SWITCH [enc] ALL\\r : Set the decoder switch all signals.",
    "              Note: enc=0 mean no source in this case",
    "SET DEC [dec] ID [id]\\r : Set the index ID of the decoder.",
    "SET DEC [dec] OUTPUT RESOLUTION [res]\\r : Set the decoder output resolution.",
    ("SET DEC [dec] PERMISSION [enc]\\r : Set the maximum encoder ID number for the decoder to switch signals "
     "through buttons."),
    "GET MAC\\r : Get MAC of the encoder/decoder.",
    "\tdec=0: All decoder",
    "\tdec=[1...762]: One decoder",
    "\tenc=0: All encoder",
    "\tenc=[1...762]: One encoder",
    "\tedid=[00: HDMI 1080p@60Hz, Audio 2CH PCM",
    "\t      01: HDMI 720p@60Hz, Audio 2CH PCM",
    "\t      02: DVI 1280x1024@60Hz, Audio None",
    "\t      03: DVI 1920x1080@60Hz, Audio None",
    "\t      04: DVI 1920x1200@60Hz, Audio None",
    "\t      05: HDMI 1920x1200p@60Hz, Audio 2CH PCM",
    "\t      07: User EDID 1",
    "\t      08: User EDID 2]",
    "\tres=[0:Bypass 1:1080p@60 2:1080p@50 3:1080p@30 4:1080p@25 5:1080p@24]",
    "\t    [6:720@p60 7:720p@50 8:576p@50 9:480p@60]",
    "\t    [10:640x480@60 11:800x600@60 12:1024x768@60 13:1280x800@60]",
    "\t    [14:1280x1024@60 15:1366x768@60 16:1440x900@60 17:1600x1200@60]",
    "\t    [18:1680x1050@60 19:1920x1200@60]",
};
// Pins the line count, so an added or removed help line shows up at build time.
static_assert(sizeof s_apszHelp / sizeof s_apszHelp[0] == 27, "the help text has 27 lines");

// Five pairs of hex digits each followed by '-', ',' or ':', then a last pair; the separators may
// differ from one another.
const char kMacPattern[] = "^([A-Fa-f0-9]{2}[-,:]){5}[A-Fa-f0-9]{2}$";

// The line accumulator.
struct Accumulator {
    MAIN_RankedMutex mutex{MAIN_LockRank::RS232_LINES, "RS-232 lines"};
    uint8_t au8Buf[UART_CMD_BUF_LEN] = {0};
    // The count of valid bytes at the front of au8Buf; every byte after them is zero, since
    // cut_lines, the overflow path and the discard clear what they drop.
    size_t held = 0;
};
Accumulator s_stAcc;

// One line as the accumulator hands it on: at most 255 bytes.
struct Line {
    char az[UART_CMD_LINE_LEN];
    size_t len;
};

// Cuts the complete lines off the held bytes. Under the accumulator's mutex.
void cut_lines(Accumulator& a, std::vector<Line>* pLines)
{
    // pos is where the next line starts; bHandled records whether this call cut any line, since
    // only then is an overlong tail kept.
    size_t pos = 0;
    bool bHandled = false;
    for (;;) {
        const size_t remaining = a.held - pos;
        // Up to four bytes are left for the next call even when they hold a CR: after "HELP\r\n"
        // (6 bytes) one line of 5 is cut and the lone LF stays, to be skipped later as a
        // non-printable.
        if (remaining <= kKeepMax)
            break;
        const uint8_t* start = a.au8Buf + pos;
        const uint8_t* cr = static_cast<const uint8_t*>(memchr(start, '\r', remaining));
        if (cr == nullptr) {
            // More than 64 bytes with no CR, and no line cut in this call, are dropped as one
            // piece: 70 such bytes leave held at 0; behind a cut line the tail is kept.
            if (!bHandled && remaining > kNoLineMax)
                pos = a.held; // discarded
            break;
        }
        // The line includes its CR.
        const size_t len = static_cast<size_t>(cr - start) + 1;
        Line line{};
        // An overlong line is cut to fit its zeroed array with room for the terminator; pos still
        // skips all of it, so its rest is not read as a new line.
        line.len = std::min(len, UART_CMD_LINE_LEN - 1);
        memcpy(line.az, start, line.len);
        pLines->push_back(line);
        pos += len;
        bHandled = true;
    }
    const size_t left = a.held - pos;
    // The remainder moves to the front and the pos bytes it vacated are zeroed, keeping every byte
    // after held zero.
    memmove(a.au8Buf, a.au8Buf + pos, left);
    memset(a.au8Buf + left, 0, a.held - left);
    a.held = left;
}

bool printable(char c)
{
    // Only visible ASCII counts: space, tab, CR, LF and bytes above 0x7E are all skipped between
    // words.
    return c >= '!' && c <= '~';
}

// The decoder, encoder and value numbers of a command.
struct Numbers {
    uint32_t a = 0;
    uint32_t b = 0;
};

// The rate limits of the console lines that outside input causes: the MAC
// check's and the accumulator's overflow.
MAIN_LOG_LIMIT_S s_stMacLimit;
MAIN_LOG_LIMIT_S s_stOverflowLimit;

void overflow_line(const char* pszLine)
{
    // Rate-limited, so a stream of junk on the port cannot flood the console.
    if (!MAIN_Log_Admit(&s_stOverflowLimit))
        return;
    puts(pszLine);
    fflush(stdout);
}

void reply(char* pszReply, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void reply(char* pszReply, const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    // Only a text that fit in full gets the end marker; a cut one goes out without it, and
    // snprintf cuts the marker itself to whatever room is left.
    int n = vsnprintf(pszReply, UART_CMD_REPLY_LEN, pszFormat, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < UART_CMD_REPLY_LEN)
        snprintf(pszReply + n, UART_CMD_REPLY_LEN - static_cast<size_t>(n), "%s", kEnd);
}

// Through the hook: a missing action does nothing.
template <typename Fn, typename... Args> void act(Fn pfn, Args... args)
{
    // The action's own result is not looked at; the reply depends only on the checks made by the
    // caller.
    if (pfn != nullptr)
        pfn(args...);
}

void get_mac(char* pszMac, int s32Size)
{
    // Emptied first, so with no hook the reply shows an empty MAC.
    pszMac[0] = '\0';
    act(MAIN_Panel_Hooks().pfnGetMac, pszMac, s32Size);
}

void get_sn(char* pszSn, int s32Size)
{
    pszSn[0] = '\0';
    act(MAIN_Panel_Hooks().pfnGetSn, pszSn, s32Size);
}

// A reply builder's text, cut to its buffer, and its log line.
void response(char* pszResponse, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void response(char* pszResponse, const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    // Cut to UART_RESPONSE_LEN bytes, terminator included.
    vsnprintf(pszResponse, UART_RESPONSE_LEN, pszFormat, ap);
    va_end(ap);
    MAIN_Log_Printf("[%s]: pResponse=%s", pszResponse);
}

void set_dec(MAIN_UART_CURSOR_S& c, char* pszReply)
{
    const MAIN_PANEL_HOOKS_S& h = MAIN_Panel_Hooks();
    Numbers n;
    // A missing or non-numeric field ends the command with no reply at all; only numbers out of
    // range get an error line.
    if (MAIN_Uart_GetNumber(&c, &n.a) != 0)
        return;
    if (n.a < 1 || n.a > kIdMax) {
        reply(pszReply, "[ERROR]DEC range 1~%d.", kIdMax);
        return;
    }
    const int32_t d = static_cast<int32_t>(n.a);
    // Example: "SET DEC 5 SWITCH 12 ALL\r" calls pfnSetLocalRxTxId(5, 12) and replies
    // "[SUCCESS]Set decoder 005 from encoder 012." with the end marker; encoder 0 means no source.
    if (MAIN_Uart_MatchKeyword(&c, "SWITCH") == 0) {
        if (MAIN_Uart_GetNumber(&c, &n.b) != 0 || MAIN_Uart_MatchKeyword(&c, "ALL") != 0)
            return;
        if (n.b > kIdMax) {
            reply(pszReply, "[ERROR]ID range 0~%d.", kIdMax);
            return;
        }
        act(h.pfnSetLocalRxTxId, d, static_cast<int32_t>(n.b));
        if (n.b > 0)
            reply(pszReply, "[SUCCESS]Set decoder %03d from encoder %03d.", d, static_cast<int32_t>(n.b));
        else
            reply(pszReply, "[SUCCESS]Set decoder %03d no source.", d);
    } else if (MAIN_Uart_MatchKeyword(&c, "ID") == 0) {
        if (MAIN_Uart_GetNumber(&c, &n.b) != 0)
            return;
        if (n.b < 1 || n.b > kIdMax) {
            reply(pszReply, "[ERROR]ID range 1~%d.", kIdMax);
            return;
        }
        act(h.pfnSetAnyRxId, d, static_cast<int32_t>(n.b));
        reply(pszReply, "[SUCCESS]Set decoder %03d ID to %03d.", d, static_cast<int32_t>(n.b));
    } else if (MAIN_Uart_MatchKeyword(&c, "OUTPUT") == 0) {
        if (MAIN_Uart_MatchKeyword(&c, "RESOLUTION") != 0 || MAIN_Uart_GetNumber(&c, &n.b) != 0)
            return;
        if (n.b > kScaleMax) {
            reply(pszReply, "[ERROR]DEC parameter out of range. Type \"HELP\" for more information.");
            return;
        }
        act(h.pfnSetRxScale, d, static_cast<int32_t>(n.b));
        reply(pszReply, "[SUCCESS]Set decoder %03d resolution to %s.", d, s_apszResolution[n.b]);
    } else if (MAIN_Uart_MatchKeyword(&c, "PERMISSION") == 0) {
        if (MAIN_Uart_GetNumber(&c, &n.b) != 0)
            return;
        if (n.b > kIdMax) {
            reply(pszReply, "[ERROR]ID range 0~%d.", kIdMax);
            return;
        }
        act(h.pfnSetRxPermission, d, static_cast<int32_t>(n.b));
        // The reply reads 0 as every encoder, 1 as encoder 001 and any larger n as 001 up to n.
        if (n.b == 0)
            reply(pszReply, "[SUCCESS]Set decoder %03d permission to all encoder.", d);
        else if (n.b == 1)
            reply(pszReply, "[SUCCESS]Set decoder %03d permission to encoder 001.", d);
        else
            reply(pszReply, "[SUCCESS]Set decoder %03d permission to encoder 001~%03d.", d, static_cast<int32_t>(n.b));
    }
}

void set_enc(MAIN_UART_CURSOR_S& c, char* pszReply)
{
    const MAIN_PANEL_HOOKS_S& h = MAIN_Panel_Hooks();
    Numbers n;
    if (MAIN_Uart_GetNumber(&c, &n.a) != 0)
        return;
    if (n.a < 1 || n.a > kIdMax) {
        reply(pszReply, "[ERROR]ENC range 1~%d.", kIdMax);
        return;
    }
    const int32_t e = static_cast<int32_t>(n.a);
    if (MAIN_Uart_MatchKeyword(&c, "ID") == 0) {
        if (MAIN_Uart_GetNumber(&c, &n.b) != 0)
            return;
        if (n.b < 1 || n.b > kIdMax) {
            reply(pszReply, "[ERROR]ID range 1~%d.", kIdMax);
            return;
        }
        act(h.pfnSetAnyTxId, e, static_cast<int32_t>(n.b));
        reply(pszReply, "[SUCCESS]Set encoder %03d ID to %03d.", e, static_cast<int32_t>(n.b));
        return;
    }
    // Any word after the encoder number other than ID or EDID is ignored without a reply.
    if (MAIN_Uart_MatchKeyword(&c, "EDID") != 0)
        return;
    if (MAIN_Uart_MatchKeyword(&c, "DEFAULT") == 0) {
        if (MAIN_Uart_GetNumber(&c, &n.b) != 0)
            return;
        // 6 (Copy EDID) is refused here because only EDID COPY selects it; the rest of 0..8 index
        // s_apszEdid.
        if (n.b > kEdidMax || n.b == kEdidCopyMode) {
            reply(pszReply, "[ERROR]EDID parameter out of range. Type \"HELP\" for more information.");
            return;
        }
        act(h.pfnSetTxEdid, e, static_cast<int32_t>(n.b));
        reply(pszReply, "[SUCCESS]Set encoder %03d edid to %s.", e, s_apszEdid[n.b]);
    } else if (MAIN_Uart_MatchKeyword(&c, "COPY") == 0) {
        if (MAIN_Uart_GetNumber(&c, &n.b) != 0)
            return;
        if (n.b < 1 || n.b > kIdMax) {
            reply(pszReply, "[ERROR]Copy decoder range 1~%d.", kIdMax);
            return;
        }
        act(h.pfnCopyEdid, e, static_cast<int32_t>(n.b));
        // The reply names the decoder first, the reverse of the command's order.
        reply(pszReply, "[SUCCESS]Copy decoder %03d edid to encoder %03d.", static_cast<int32_t>(n.b), e);
    }
}

// SET MAC and !MAC SET: the same store, in their own words.
struct MacWords {
    const char* pszRefused;
    const char* pszDone; // with the MAC
};

void set_mac(MAIN_UART_CURSOR_S& c, char* pszReply, const MacWords& words)
{
    char azMac[kMacLen + 1] = {0};
    // A text that is not 17 printable characters matching the pattern is refused before the store
    // is asked.
    int result = MAIN_Uart_GetMac(&c, azMac) == 0 ? MAIN_Uart_SetMac(azMac) : MAIN_PANEL_MAC_REFUSED;
    if (result == MAIN_PANEL_MAC_REFUSED)
        reply(pszReply, "%s", words.pszRefused);
    else if (result != MAIN_PANEL_MAC_STORED)
        reply(pszReply, "[ERROR]MAC write failed.");
    else
        reply(pszReply, words.pszDone, azMac);
}

void set_model(MAIN_UART_CURSOR_S& c, char* pszReply)
{
    char azModel[kStringMax + 1] = {0};
    // The rest of the line must be 4..31 bytes, its CR included: "SET MODEL ABC\r" leaves "ABC\r"
    // (4 bytes) and sets ABC, while "SET MODEL AB\r" is an error.
    if (MAIN_Uart_GetString(&c, azModel) != 0) {
        reply(pszReply, "[ERROR]MODEL error");
        return;
    }
    size_t len = strlen(azModel);
    // Only one trailing CR is stripped; inner spaces and anything else stay part of the model.
    if (len > 0 && azModel[len - 1] == '\r')
        azModel[len - 1] = '\0';
    act(MAIN_Panel_Hooks().pfnSetModel, static_cast<const char*>(azModel));
    reply(pszReply, "[SUCCESS]Set MODEL %s", azModel);
}

// A setting (or the MAC in the flash's parameter record) while a firmware
// write is under way or the box goes down: refused with an error line that
// says which.
bool refused_for_write(const char* pszWhat, char* pszReply)
{
    switch (MAIN_Changes_Refuse(pszWhat)) {
    case MAIN_CHANGES_OPEN:
        return false;
    case MAIN_CHANGES_RESTART:
        reply(pszReply, "[ERROR]The box is restarting.");
        return true;
    case MAIN_CHANGES_STOP:
        reply(pszReply, "[ERROR]The box is stopping.");
        return true;
    // Any other answer is reported as a firmware write under way.
    default:
        reply(pszReply, "[ERROR]A firmware upgrade is under way.");
        return true;
    }
}

void help(int32_t s32Fd)
{
    for (const char* pszLine : s_apszHelp) {
        // The help goes straight to the port, line by line, without the end marker; the command's
        // reply stays empty.
        MAIN_Uart_SendText(s32Fd, pszLine);
        MAIN_Uart_SendText(s32Fd, "\r\n");
    }
}

// The compiled MAC pattern, freed with its owner.
struct Pattern {
    regex_t re{};
    // re is declared before ret, so it exists when regcomp fills it; the order of these two
    // members matters.
    int ret = regcomp(&re, kMacPattern, REG_EXTENDED | REG_NEWLINE);
    ~Pattern()
    {
        // A failed regcomp left nothing to free.
        if (ret == 0)
            regfree(&re);
    }
};

} // namespace

void MAIN_Uart_SkipSpace(MAIN_UART_CURSOR_S* pstCur)
{
    while (pstCur->p < pstCur->end && !printable(*pstCur->p))
        ++pstCur->p;
}

void MAIN_Uart_SkipDigits(MAIN_UART_CURSOR_S* pstCur)
{
    while (pstCur->p < pstCur->end && isdigit(static_cast<unsigned char>(*pstCur->p)))
        ++pstCur->p;
}

const char* MAIN_Uart_StrCaseStr(const char* pszHay, size_t len, const char* pszNeedle)
{
    const size_t n = strlen(pszNeedle);
    // The search stays inside len bytes and rejects a match with a NUL in it, so no byte past the
    // line is compared.
    for (size_t at = 0; at + n <= len; ++at) {
        if (strncasecmp(pszHay + at, pszNeedle, n) == 0 && memchr(pszHay + at, '\0', n) == nullptr)
            return pszHay + at;
    }
    return nullptr;
}

int MAIN_Uart_MatchKeyword(MAIN_UART_CURSOR_S* pstCur, const char* pszKeyword)
{
    MAIN_Uart_SkipSpace(pstCur);
    const size_t n = strlen(pszKeyword);
    const size_t left = static_cast<size_t>(pstCur->end - pstCur->p);
    // The keyword must start exactly at the cursor, in any letter case; no word boundary is
    // needed, so "SETDEC 5" parses like "SET DEC 5". On failure the cursor has only moved past the
    // skipped spaces.
    if (left < n || MAIN_Uart_StrCaseStr(pstCur->p, n, pszKeyword) != pstCur->p)
        return -1;
    pstCur->p += n;
    return 0;
}

int MAIN_Uart_GetNumber(MAIN_UART_CURSOR_S* pstCur, uint32_t* pu32Value)
{
    MAIN_Uart_SkipSpace(pstCur);
    // Only decimal digits: a sign or a letter first means no number.
    if (pstCur->p >= pstCur->end || !isdigit(static_cast<unsigned char>(*pstCur->p)))
        return -1;
    uint64_t v = 0;
    const char* start = pstCur->p;
    MAIN_Uart_SkipDigits(pstCur);
    for (const char* d = start; d < pstCur->p; ++d)
        v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(*d - '0'), UINT32_MAX);
    *pu32Value = static_cast<uint32_t>(v);
    return 0;
}

int MAIN_Uart_GetMac(MAIN_UART_CURSOR_S* pstCur, char* pszMac)
{
    MAIN_Uart_SkipSpace(pstCur);
    size_t n = 0;
    // At most 17 printable characters are copied; a shorter run, e.g. one ending at the CR, fails
    // the length test.
    while (n < kMacLen && pstCur->p < pstCur->end && printable(*pstCur->p))
        pszMac[n++] = *pstCur->p++;
    pszMac[n] = '\0';
    return n == kMacLen && MAIN_Check_Mac(pszMac) == 1 ? 0 : -1;
}

int MAIN_Uart_GetString(MAIN_UART_CURSOR_S* pstCur, char* pszText)
{
    MAIN_Uart_SkipSpace(pstCur);
    // Takes all the rest of the line, inner spaces and the CR included, and leaves the cursor at
    // its end.
    const size_t n = static_cast<size_t>(pstCur->end - pstCur->p);
    if (n < kStringMin || n > kStringMax)
        return -1;
    memcpy(pszText, pstCur->p, n);
    pszText[n] = '\0';
    pstCur->p = pstCur->end;
    return 0;
}

int MAIN_Check_Mac(const char* pszMac)
{
    // The pattern is compiled anew on each call and freed when this returns.
    Pattern pattern;
    char azError[128];
    // Decided once per call, so a call logs all of its lines or none.
    const bool bLog = MAIN_Log_Admit(&s_stMacLimit);
    if (pattern.ret != 0) {
        regerror(pattern.ret, &pattern.re, azError, sizeof azError);
        if (bLog) {
            fprintf(stderr, "\n\tregcomp fail: %s , pattern '%s' \n", azError, kMacPattern);
            MAIN_Log_Printf("[%s]: [%s] is not a valid MAC address.\n", pszMac);
        }
        // A pattern that does not compile counts as a mismatch.
        return 0;
    }
    int ret = regexec(&pattern.re, pszMac, 0, nullptr, 0);
    if (ret == 0) {
        if (bLog)
            MAIN_Log_Printf("[%s]: [%s] is a valid MAC address.\n", pszMac);
        return 1;
    }
    if (bLog) {
        regerror(ret, &pattern.re, azError, sizeof azError);
        fprintf(stderr, "\n\tregexec fail: %s , mac:\"%s\" \n", azError, pszMac);
        MAIN_Log_Printf("[%s]: [%s] is not a valid MAC address.\n", pszMac);
    }
    return 0;
}

int MAIN_Uart_SetMac(char* pszMac)
{
    // Lower-cased in place before the store, as the hook takes it; the caller's text changes too.
    for (char* p = pszMac; *p != '\0'; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    auto pfn = MAIN_Panel_Hooks().pfnStoreMac;
    // With no hook nothing is stored, reported as a failed write rather than a refusal.
    return pfn != nullptr ? pfn(pszMac) : MAIN_PANEL_MAC_WRITE_FAILED;
}

int MAIN_Uart_GetMacResponse(char* pszResponse)
{
    char azMac[32];
    get_mac(azMac, sizeof azMac);
    response(pszResponse, "Get MAC %s\n", azMac);
    return 0;
}

int MAIN_Uart_SetSnResponse(const char* pszSn, char* pszResponse)
{
    // Emptied first, so every failure returns -1 with an empty response.
    pszResponse[0] = '\0';
    auto pfn = MAIN_Panel_Hooks().pfnStoreSn;
    if (pszSn == nullptr || pfn == nullptr || pfn(pszSn) != 0)
        return -1;
    char azSn[48];
    // Read back from the device record, so the reply shows what was taken in.
    get_sn(azSn, sizeof azSn);
    response(pszResponse, "Set SN %s\n", azSn);
    return 0;
}

int MAIN_Uart_GetSnResponse(char* pszResponse)
{
    char azSn[48];
    get_sn(azSn, sizeof azSn);
    response(pszResponse, "Get SN %s\n", azSn);
    return 0;
}

int MAIN_Uart_SendText(int32_t s32Fd, const char* pszText)
{
    // A negative descriptor gives -1 and sends nothing; otherwise the result of soip2_write is
    // returned.
    if (s32Fd < 0)
        return -1;
    return soip2_write(s32Fd, reinterpret_cast<const uint8_t*>(pszText), static_cast<int32_t>(strlen(pszText)));
}

int MAIN_Uart_CmdProc(const char* pszLine, size_t s32Len, char* pszReply, int32_t s32Fd)
{
    // The cursor covers exactly s32Len bytes, so the line needs no terminator.
    MAIN_UART_CURSOR_S c{pszLine, pszLine + s32Len};
    // Cleared first: a line that matches no command, or fails to parse, is answered with nothing.
    pszReply[0] = '\0';
    if (MAIN_Uart_MatchKeyword(&c, "HELP") == 0) {
        help(s32Fd);
    } else if (MAIN_Uart_MatchKeyword(&c, "SET") == 0) {
        // Checked before the next word is read, so even a SET with an unknown sub-command gets the
        // refusal line.
        if (refused_for_write("SET", pszReply))
            return 0;
        if (MAIN_Uart_MatchKeyword(&c, "DEC") == 0)
            set_dec(c, pszReply);
        else if (MAIN_Uart_MatchKeyword(&c, "ENC") == 0)
            set_enc(c, pszReply);
        else if (MAIN_Uart_MatchKeyword(&c, "MAC") == 0)
            set_mac(c, pszReply, MacWords{"[ERROR]MAC format error", "[SUCCESS]Set MAC %s"});
        else if (MAIN_Uart_MatchKeyword(&c, "MODEL") == 0)
            set_model(c, pszReply);
    } else if (MAIN_Uart_MatchKeyword(&c, "GET") == 0) {
        if (MAIN_Uart_MatchKeyword(&c, "MAC") == 0) {
            char azMac[32];
            get_mac(azMac, sizeof azMac);
            reply(pszReply, "[SUCCESS]MAC is %s.", azMac);
        }
    } else if (MAIN_Uart_MatchKeyword(&c, "!MAC") == 0) {
        if (MAIN_Uart_MatchKeyword(&c, "GET") == 0) {
            char azMac[32];
            get_mac(azMac, sizeof azMac);
            reply(pszReply, "[SUCCESS]MAC is %s.", azMac);
        } else if (MAIN_Uart_MatchKeyword(&c, "SET") == 0) {
            // !MAC GET is never refused; only the store is checked.
            if (!refused_for_write("!MAC SET", pszReply))
                set_mac(c, pszReply, MacWords{"Set MAC FORMAT ERROR", "Set MAC %s"});
        }
    }
    return 0;
}

int MAIN_Uart_CmdRecv(const uint8_t* pu8Data, int32_t s32Len, int32_t s32Fd)
{
    // An empty chunk is accepted and only repeats the cut over what is held.
    if (s32Len < 0 || (s32Len > 0 && pu8Data == nullptr))
        return -1;
    std::vector<Line> lines;
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_stAcc.mutex);
        Accumulator& a = s_stAcc;
        const size_t n = static_cast<size_t>(s32Len);
        // Bytes that would not fit drop everything held before them; a chunk larger than the whole
        // buffer is dropped too, returning -1.
        if (a.held + n > sizeof a.au8Buf) {
            overflow_line("buffer overflow!");
            memset(a.au8Buf, 0, sizeof a.au8Buf);
            a.held = 0;
            if (n > sizeof a.au8Buf) {
                overflow_line("buffer overflow,again!");
                return -1;
            }
        }
        memcpy(a.au8Buf + a.held, pu8Data, n);
        a.held += n;
        cut_lines(a, &lines);
    }
    char azReply[UART_CMD_REPLY_LEN];
    for (const Line& line : lines) {
        if (memchr(line.az, '\0', line.len) != nullptr)
            continue;
        // azReply is reused for each line; CmdProc clears it, so a silent line sends nothing.
        MAIN_Uart_CmdProc(line.az, line.len, azReply, s32Fd);
        if (azReply[0] != '\0')
            MAIN_Uart_SendText(s32Fd, azReply);
    }
    // 0 even when a line was refused or not understood; the replies carry the outcome.
    return 0;
}

int MAIN_Uart_DataCallback(uint8_t* pu8Data, int32_t s32Len, int32_t s32Fd)
{
    return MAIN_Uart_CmdRecv(pu8Data, s32Len, s32Fd);
}

void MAIN_Uart_CmdDiscard(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_stAcc.mutex);
    // Drops the held bytes, a partial line included, so they cannot prefix the next command.
    memset(s_stAcc.au8Buf, 0, sizeof s_stAcc.au8Buf);
    s_stAcc.held = 0;
}
