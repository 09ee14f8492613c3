// The key table and the value texts of the configuration record (see
// config_keys.h).
#include "config/config_keys.h"

#include "core/main_log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A number key with a fixed default; size stays 0 because the value is reached as an int32_t at
// the offset, not copied as text.
#define NUM(name, label, field, def) \
    {name, label, CONFIG_KEY_NUMBER, offsetof(CONFIG_ATTR_S, field), 0, CONFIG_DEF_FIXED, def, nullptr}
// A text key with a fixed default text; size is the byte size of the field itself (32 for
// stNetAttr.ip), and it bounds both the default copy and the value text.
#define TEXT(name, label, field, def)                                                                              \
    {name, label, CONFIG_KEY_TEXT, offsetof(CONFIG_ATTR_S, field), sizeof(CONFIG_ATTR_S::field), CONFIG_DEF_FIXED, \
     0, def}
// A text key whose default Config_default computes by kind; defText is null, so this form must
// never be given CONFIG_DEF_FIXED.
#define TEXT_SPECIAL(name, label, field, kind) \
    {name, label, CONFIG_KEY_TEXT, offsetof(CONFIG_ATTR_S, field), sizeof(CONFIG_ATTR_S::field), kind, 0, nullptr}

// Same order as the first appearance of each section in the key table below.
const char* const g_apszConfigSections[CONFIG_SECTION_COUNT] = {
    "devattr", "outattr", "matrixattr", "videowallattr", "netattr", "serialattr", "manualattr", "miscattr", "hotkeyattr",
};

// Keys of one section must stay next to each other, because Config_getDefaultDict starts a new
// section each time the section part changes and would otherwise add a section twice. The array
// length is CONFIG_KEY_COUNT, so adding a key means raising that constant too. The last entry
// stands for the whole hot-key block: its offset is the block's, its size is 0, and its value goes
// through Config_hotkeysText.
const CONFIG_KEY_S g_astConfigKeys[CONFIG_KEY_COUNT] = {
    TEXT_SPECIAL("devattr:devicename", "DevAttr:DeviceName", stDevAttr.devicename, CONFIG_DEF_MODEL),
    TEXT("devattr:deviceid", "DevAttr:DeviceId", stDevAttr.deviceid, "00:00:00:00:00:00"),
    TEXT_SPECIAL("devattr:alias", "DevAttr:alias", stDevAttr.alias, CONFIG_DEF_ALIAS),
    TEXT("devattr:backimage", "DevAttr:backimage", stDevAttr.backimage, "default.jpg"),

    NUM("outattr:contrast", "OutAttr:contrast", stOutAttr.contrast, 50),
    NUM("outattr:hue", "OutAttr:hue", stOutAttr.hue, 50),
    NUM("outattr:luma", "OutAttr:luma", stOutAttr.luma, 50),
    NUM("outattr:saturation", "OutAttr:saturation", stOutAttr.saturation, 50),
    NUM("outattr:videoformat", "OutAttr:videoformat", stOutAttr.u32Videoformat, 0),

    NUM("matrixattr:videomatrixvalid", "MatrixAttr:videomatrixvalid", stVideoMatrix.valid, 1),
    TEXT("matrixattr:videomatrixid", "MatrixAttr:videomatrixid", stVideoMatrix.id, "All_TX"),
    NUM("matrixattr:serialmatrixvalid", "MatrixAttr:serialmatrixvalid", stSerialMatrix.valid, 0),
    TEXT("matrixattr:serialmatrixid", "MatrixAttr:serialmatrixid", stSerialMatrix.id, "000000000000"),
    NUM("matrixattr:irmatrixvalid", "MatrixAttr:irmatrixvalid", stIrMatrix.valid, 0),
    TEXT("matrixattr:irmatrixid", "MatrixAttr:irmatrixid", stIrMatrix.id, "000000000000"),
    NUM("matrixattr:usbmatrixvalid", "MatrixAttr:usbmatrixvalid", stUsbMatrix.valid, 0),
    TEXT("matrixattr:usbmatrixid", "MatrixAttr:usbmatrixid", stUsbMatrix.id, "000000000000"),

    TEXT("videowallattr:id", "VideoWallAttr:id", stVideoWall.id, "000000000000"),
    NUM("videowallattr:valid", "VideoWallAttr:valid", stVideoWall.valid, 0),
    NUM("videowallattr:outerheight", "VideoWallAttr:outerheight", stVideoWall.outerheight, 0),
    NUM("videowallattr:outerwidth", "VideoWallAttr:outerwidth", stVideoWall.outerwidth, 0),
    NUM("videowallattr:viewheight", "VideoWallAttr:viewheight", stVideoWall.viewheight, 0),
    NUM("videowallattr:viewwidth", "VideoWallAttr:viewwidth", stVideoWall.viewwidth, 0),
    NUM("videowallattr:column", "VideoWallAttr:column", stVideoWall.column, 1),
    NUM("videowallattr:height", "VideoWallAttr:height", stVideoWall.height, 1080),
    NUM("videowallattr:horcut", "VideoWallAttr:horcut", stVideoWall.horcut, 0),
    NUM("videowallattr:row", "VideoWallAttr:row", stVideoWall.row, 1),
    NUM("videowallattr:vercut", "VideoWallAttr:vercut", stVideoWall.vercut, 0),
    NUM("videowallattr:width", "VideoWallAttr:width", stVideoWall.width, 1920),
    NUM("videowallattr:x", "VideoWallAttr:x", stVideoWall.x, 1),
    NUM("videowallattr:y", "VideoWallAttr:y", stVideoWall.y, 1),

    NUM("netattr:dhcp", "netattr:dhcp", stNetAttr.enDHCP, 1),
    TEXT("netattr:gateway", "netattr:gateway", stNetAttr.gateway, "169.254.100.1"),
    TEXT_SPECIAL("netattr:ip", "netattr:ip", stNetAttr.ip, CONFIG_DEF_IP),
    TEXT("netattr:submask", "netattr:submask", stNetAttr.submask, "255.255.0.0"),
    NUM("netattr:httpport", "NetAttr:httpport", stNetAttr.httpport, 80),

    NUM("serialattr:baudrate", "SerialAttr:baudrate", stSerialAttr.baudrate, 115200),
    NUM("serialattr:databits", "SerialAttr:databits", stSerialAttr.databits, 8),
    NUM("serialattr:parity", "SerialAttr:parity", stSerialAttr.parity, 0),
    NUM("serialattr:stopbits", "SerialAttr:stopbits", stSerialAttr.stopbits, 1),

    NUM("manualattr:videomute", "ManualAttr:videomute", stManual.bVideoMute, 0),
    NUM("manualattr:videooutput", "ManualAttr:videooutput", stManual.bVideoOutput, 1),
    NUM("manualattr:videopause", "ManualAttr:videopause", stManual.bVideoPause, 0),
    NUM("manualattr:button", "ManualAttr:button", stManual.button, 0),
    NUM("manualattr:rxid", "ManualAttr:rxid", stManual.s32ID_RX, 0),
    NUM("manualattr:txid", "ManualAttr:txid", stManual.s32ID_TX, 0),
    NUM("manualattr:ir", "ManualAttr:ir", stManual.ir, 0),
    NUM("manualattr:irvoltage", "ManualAttr:irvoltage", stManual.irvoltage, 1),
    NUM("manualattr:lcdmode", "ManualAttr:lcdmode", stManual.lcdmode, 1),
    NUM("manualattr:ledmode", "ManualAttr:ledmode", stManual.ledmode, 1),
    NUM("manualattr:osdmode", "ManualAttr:osdmode", stManual.osdmode, 0),
    NUM("manualattr:permission", "ManualAttr:permission", stManual.permission, 0),
    NUM("manualattr:rotatemode", "ManualAttr:rotatemode", stManual.rotatemode, 0),

    NUM("miscattr:dot1x", "MiscAttr:dot1x", stMisc.dot1x, 0),
    NUM("miscattr:https", "MiscAttr:https", stMisc.https, 0),
    NUM("miscattr:ports", "MiscAttr:ports", stMisc.ports, 1),
    NUM("miscattr:ssh", "MiscAttr:ssh", stMisc.ssh, 1),
    NUM("miscattr:telnet", "MiscAttr:telnet", stMisc.telnet, 1),
    NUM("miscattr:web", "MiscAttr:web", stMisc.web, 1),
    TEXT("miscattr:dot1xpwd", "MiscAttr:dot1xpwd", stMisc.dot1xpwd, ""),
    NUM("miscattr:telnetport", "MiscAttr:telnetport", stMisc.telnetport, 23),
    TEXT("miscattr:dot1xuser", "MiscAttr:dot1xuser", stMisc.dot1xuser, ""),
    TEXT_SPECIAL("miscattr:webuser", "MiscAttr:webuser", stMisc.webuser, CONFIG_DEF_WEBUSER),
    TEXT_SPECIAL("miscattr:webpsw", "MiscAttr:webpsw", stMisc.webpsw, CONFIG_DEF_WEBPSW),
    NUM("miscattr:transporttype", "MiscAttr:transporttype", stMisc.s32TransportType, 3),
    NUM("miscattr:hdcpmode", "MiscAttr:hdcpmode", stMisc.hdcpmode, 1),
    NUM("miscattr:videofixsource", "MiscAttr:videofixsource", stMisc.videofixsource, 0),
    NUM("miscattr:serialfixsource", "MiscAttr:serialfixsource", stMisc.serialfixsource, 0),
    NUM("miscattr:irfixsource", "MiscAttr:irfixsource", stMisc.irfixsource, 0),
    NUM("miscattr:usbfixsource", "MiscAttr:usbfixsource", stMisc.usbfixsource, 0),
    NUM("miscattr:signaltimeout", "MiscAttr:signaltimeout", stMisc.signaltimeout, 0),
    NUM("miscattr:filedebug", "MiscAttr:filedebug", stMisc.filedebug, 0),

    NUM("hotkeyattr:count", "HotkeyAttr:Count", stHotkeyAttr.count, 20),
    NUM("hotkeyattr:curindex", "HotkeyAttr:Curindex", stHotkeyAttr.curindex, 0),
    {"hotkeyattr:hotkeys", "HotkeyAttr:Hotkeys", CONFIG_KEY_HOTKEYS, offsetof(CONFIG_ATTR_S, stHotkeyAttr), 0,
     CONFIG_DEF_HOTKEYS, 0, nullptr},
};

#undef NUM
#undef TEXT
#undef TEXT_SPECIAL

namespace {

// One decimal number of a hot-key item: optional blanks and sign, digits, and
// a value within [lo, hi]. Moves `p` past it; false when there is none.
bool parse_number(const char*& p, long long lo, long long hi, long long* out)
{
    // errno is cleared first because strtoll only sets it on overflow; a value left over from an
    // earlier call would reject a good number. strtoll also skips leading blanks and takes a sign.
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    // end == p means no digits were read. A value outside the range of its position fails, so
    // "300" as a key byte (0..255) stops the item there.
    if (end == p || errno != 0 || v < lo || v > hi)
        return false;
    p = end;
    *out = v;
    return true;
}

// Reads one item (without its ";") into a cleared entry. Returns false when
// the item has no usable id.
bool parse_item(const char* item, CONFIG_HOTKEY_S* out)
{
    // The bounds of each of the seven positions, in item order: id, valid and tid as int32_t, the
    // two key bytes, then act and ufr as uint32_t. A negative act fails because its lower bound is
    // 0.
    static const struct {
        long long lo, hi;
    } ranges[7] = {
        {INT32_MIN, INT32_MAX}, {INT32_MIN, INT32_MAX}, {INT32_MIN, INT32_MAX}, {0, 255}, {0, 255},
        {0, UINT32_MAX},        {0, UINT32_MAX},
    };
    // Zero-filled, so positions that are never read become 0 in the entry.
    long long v[7] = {0};
    int got = 0;
    const char* p = item;
    // For example, "3,1,0,1,32,0,1" reads all seven numbers. "3,1,x" stops with got 2 and p left
    // at "x", which later disables the entry.
    while (got < 7) {
        if (got > 0) {
            if (*p != ',')
                break;
            ++p;
        }
        if (!parse_number(p, ranges[got].lo, ranges[got].hi, &v[got]))
            break;
        ++got;
    }
    // Not even an id could be read; the caller skips the item and the table keeps its entry.
    if (got == 0)
        return false;
    *out = CONFIG_HOTKEY_S{};
    // Each narrowing cast is exact, because every value read passed the range of its position.
    out->id = static_cast<int32_t>(v[0]);
    out->valid = static_cast<int32_t>(v[1]);
    out->tid = static_cast<int32_t>(v[2]);
    out->key[0] = static_cast<uint8_t>(v[3]);
    out->key[1] = static_cast<uint8_t>(v[4]);
    out->act = static_cast<uint32_t>(v[5]);
    out->ufr = static_cast<uint32_t>(v[6]);
    // Half an item must not switch a hot key on.
    if (got < 7 || *p != '\0')
        out->valid = 0;
    return true;
}

// For example, -3 gives 0, 25 gives 20 and 7 stays 7.
int clamp_count(int32_t count)
{
    if (count < 0)
        return 0;
    return count > CONFIG_HOTKEY_MAX ? CONFIG_HOTKEY_MAX : count;
}

} // namespace

// "netattr:ip" gives "netattr", and a name without a colon gives the whole name. snprintf cuts the
// result to size - 1 characters.
void Config_keySection(const CONFIG_KEY_S* pstKey, char* out, size_t size)
{
    const char* colon = strchr(pstKey->name, ':');
    size_t len = colon ? static_cast<size_t>(colon - pstKey->name) : strlen(pstKey->name);
    snprintf(out, size, "%.*s", static_cast<int>(len), pstKey->name);
}

// 11 is the length of "hotkeyattr:", so count, curindex and the hot-key block itself all match.
bool Config_keyIsHotkey(const CONFIG_KEY_S* pstKey)
{
    return strncmp(pstKey->name, "hotkeyattr:", 11) == 0;
}

int32_t* Config_keyNumber(CONFIG_ATTR_S* pstAttr, const CONFIG_KEY_S* pstKey)
{
    // The offset comes from offsetof in the table; only keys of the NUMBER form point at an
    // int32_t.
    return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(pstAttr) + pstKey->offset);
}

char* Config_keyText(CONFIG_ATTR_S* pstAttr, const CONFIG_KEY_S* pstKey)
{
    return reinterpret_cast<char*>(pstAttr) + pstKey->offset;
}

void Config_keyValue(const CONFIG_ATTR_S* pstAttr, const CONFIG_KEY_S* pstKey, bool bUnsigned, char* out, size_t size)
{
    // The const is cast away only so the shared accessors can be reused; this function only reads
    // through them.
    CONFIG_ATTR_S* attr = const_cast<CONFIG_ATTR_S*>(pstAttr);
    switch (pstKey->form) {
    case CONFIG_KEY_NUMBER: {
        int32_t v = *Config_keyNumber(attr, pstKey);
        // A negative value prints as its unsigned wrap-around: -1 prints as 4294967295.
        if (bUnsigned)
            snprintf(out, size, "%u", static_cast<uint32_t>(v));
        else
            snprintf(out, size, "%d", v);
        break;
    }
    case CONFIG_KEY_TEXT: {
        const char* text = Config_keyText(attr, pstKey);
        // strnlen with the field size keeps the output within the field even when the field has no
        // terminator.
        snprintf(out, size, "%.*s", static_cast<int>(strnlen(text, pstKey->size)), text);
        break;
    }
    // The hot-key form ignores bUnsigned; the item format fixes its own signs.
    case CONFIG_KEY_HOTKEYS:
        Config_hotkeysText(&pstAttr->stHotkeyAttr, out, size);
        break;
    }
}

void Config_hotkeysText(const CONFIG_HOTKEY_ATTR_S* pstBlock, char* out, size_t size)
{
    // With size 0 nothing is written, not even a terminator.
    if (size == 0)
        return;
    out[0] = '\0';
    size_t len = 0;
    // With the 1024-byte buffer of the default dictionary, the limit is 512 characters.
    size_t limit = size - 1 < CONFIG_HOTKEYS_TEXT_MAX ? size - 1 : CONFIG_HOTKEYS_TEXT_MAX;
    int count = clamp_count(pstBlock->count);
    int dropped = 0;
    for (int i = 0; i < count; ++i) {
        const CONFIG_HOTKEY_S& k = pstBlock->astHotkeys[i];
        // The longest possible item is about 66 characters, so snprintf never truncates here; a
        // negative n only signals an encoding error.
        char item[CONFIG_HOTKEY_ITEM_MAX + 1];
        int n = snprintf(item, sizeof item, "%d,%d,%d,%u,%u,%u,%u;", k.id, k.valid, k.tid, k.key[0], k.key[1], k.act,
                         k.ufr);
        // A skipped item does not end the loop, so a later, shorter item may still fit. The text
        // can therefore be missing an entry in the middle, not only at the end.
        if (n < 0 || len + static_cast<size_t>(n) > limit) {
            ++dropped;
            continue;
        }
        // n + 1 bytes are copied so the terminator comes along, and out stays terminated after
        // every item.
        memcpy(out + len, item, static_cast<size_t>(n) + 1);
        len += static_cast<size_t>(n);
    }
    if (dropped > 0)
        MAIN_Log_Printf("[%s]: hotkeyattr:hotkeys: %d items left out, the text would be too long\n", dropped);
}

void Config_hotkeysParse(CONFIG_HOTKEY_ATTR_S* pstBlock, const char* text)
{
    if (text == nullptr)
        return;
    const char* p = text;
    // Each pass takes the text up to the next ";", so anything after the last ";" is never read.
    for (const char* semi; (semi = strchr(p, ';')) != nullptr; p = semi + 1) {
        size_t len = static_cast<size_t>(semi - p);
        // An item that is too long is dropped whole, not shortened.
        if (len > CONFIG_HOTKEY_ITEM_MAX)
            continue;
        char item[CONFIG_HOTKEY_ITEM_MAX + 1];
        memcpy(item, p, len);
        item[len] = '\0';
        CONFIG_HOTKEY_S entry;
        // When parse_item fails, the || stops before entry is read. Ids outside 1..20 are dropped,
        // and a later item with the same id replaces an earlier one.
        if (!parse_item(item, &entry) || entry.id < 1 || entry.id > CONFIG_HOTKEY_MAX)
            continue;
        // Entries not named in the text keep their values; count and curindex are left unchanged.
        pstBlock->astHotkeys[entry.id - 1] = entry;
    }
}

// The public form of clamp_count, for callers outside this file.
int Config_hotkeysCount(int32_t count)
{
    return clamp_count(count);
}
