// USB hot keys and front-key source stepping.
//
// A hot key is a modifier combination plus one key; up to 20 live in the
// configuration block stHotkeyAttr, the hot key with id n at index n - 1.
// Each either switches this box to an encoder, makes another decoder show
// what this box shows (requests through the control-protocol client), or
// sends a numbered message to the controller (through the server).
//
// Threads: the matcher and USBSetTXID run on the KVM client's thread
// ("KvmClient", or "UsbLocal" while its link is down), MAIN_Key_ProcTXID on
// the front-key thread, the two table callbacks on "protocolServer". The
// table and the run-time latches (bFired) are read and written under
// g_ConfigMutex; every action runs after it is released, because the source
// changes take it (and g_MatrixMutex) themselves, each deciding and writing
// in one section (source_select.h): a fix or a wall set meanwhile on another
// thread is never overridden. The stream's encoder id comes from the stream
// thread's atomic copy (MAIN_Stream_GetTxId), never from its record.
//
// On the wire a hot key's modifier is a code (1..9) and its key a character;
// the table holds HID modifier bits and a HID usage. The two fixed tables
// below translate.
#include "control/hotkeys.h"

#include "Protocol/protocol_client.h"
#include "Protocol/protocol_server.h"
#include "config/config_attr.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "control/source_select.h"
#include "core/box_end.h"
#include "core/main_log.h"
#include "peripheral/kvm.h"
#include "peripheral/lcd.h"
#include "stream/stream.h"
#include "stream/stream_client.h"
#include "system/network.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct CodePair {
    int32_t s32Code; // the wire's modifier code or key character
    uint8_t u8Hid;   // HID modifier bits or key usage
};

// Modifier codes: the six single modifiers, then Ctrl + Shift, Ctrl + Alt
// and Shift + Alt (left-hand bits: the matcher folds right-hand modifiers
// onto them when more than one is held).
constexpr CodePair s_astModifiers[] = {
    {1, 0x01}, {2, 0x10}, {3, 0x02}, {4, 0x20}, {5, 0x04}, {6, 0x40}, {7, 0x03}, {8, 0x05}, {9, 0x06},
};

// Key characters and their usages on the keyboard page of the HID usage
// tables; every character and every usage occurs once.
constexpr CodePair s_astKeys[] = {
    {'a', 4},  {'b', 5},   {'c', 6},  {'d', 7},   {'e', 8},  {'f', 9},  {'g', 10}, {'h', 11}, {'i', 12}, {'j', 13},
    {'k', 14}, {'l', 15},  {'m', 16}, {'n', 17},  {'o', 18}, {'p', 19}, {'q', 20}, {'r', 21}, {'s', 22}, {'t', 23},
    {'u', 24}, {'v', 25},  {'w', 26}, {'x', 27},  {'y', 28}, {'z', 29}, {'1', 30}, {'2', 31}, {'3', 32}, {'4', 33},
    {'5', 34}, {'6', 35},  {'7', 36}, {'8', 37},  {'9', 38}, {'0', 39}, {' ', 44}, {'-', 45}, {'=', 46}, {'[', 47},
    {']', 48}, {'\\', 49}, {';', 51}, {'\'', 52}, {'`', 53}, {',', 54}, {'.', 55}, {'/', 56},
};
static_assert(sizeof s_astKeys / sizeof s_astKeys[0] == 48, "48 key characters");

template <size_t N> const CodePair* by_code(const CodePair (&table)[N], int32_t s32Code)
{
    for (const CodePair& p : table) {
        if (p.s32Code == s32Code)
            return &p;
    }
    return nullptr;
}

template <size_t N> const CodePair* by_hid(const CodePair (&table)[N], uint8_t u8Hid)
{
    for (const CodePair& p : table) {
        if (p.u8Hid == u8Hid)
            return &p;
    }
    return nullptr;
}

// The entries the matcher and the getter visit: the configured count, held
// to the table (an ini may carry any number).
int32_t visited(const CONFIG_HOTKEY_ATTR_S& block)
{
    if (block.count < 0)
        return 0;
    return block.count > CONFIG_HOTKEY_MAX ? CONFIG_HOTKEY_MAX : block.count;
}

// With more than one modifier held, right-hand modifiers count as left-hand
// ones, so that left Ctrl with right Shift is Ctrl + Shift; a single modifier
// keeps its side.
uint8_t folded_modifiers(uint8_t u8Bits)
{
    if ((u8Bits & (u8Bits - 1)) == 0)
        return u8Bits;
    return static_cast<uint8_t>((u8Bits | (u8Bits >> 4)) & 0x0F);
}

enum HOTKEY_ACTION_E : uint32_t {
    HOTKEY_SWITCH_SELF = 0,
    HOTKEY_STEER_DECODER = 1,
    HOTKEY_SEND_MESSAGE = 2,
};

// What the matcher takes from the configuration for a hot key that fires.
struct Fired {
    int32_t s32Index = -1;
    uint32_t u32Act = 0;
    int32_t s32Tid = 0;
    int32_t s32RxId = 0;
    int32_t s32TxId = 0;
};

PROTOCOL_SOURCE_S source_of(int32_t s32Id)
{
    PROTOCOL_SOURCE_S stSource{};
    stSource.flag = 1;
    snprintf(stSource.txid, sizeof stSource.txid, "%d", s32Id);
    return stSource;
}

// What keeps a hot key's video source, for its console lines (the setter
// looks again in its own lock section).
struct VideoHeld {
    bool bFixed;
    bool bWall;
};

VideoHeld video_held()
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    const CONFIG_ATTR_S& cfg = g_stConfigAttr;
    return VideoHeld{cfg.stMisc.videofixsource != 0, cfg.stVideoWall.valid != 0};
}

int32_t tx_id()
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    return g_stConfigAttr.stManual.s32ID_TX;
}

void show_tx_id()
{
    LcdShow(LCD_EVENT_SHOWTXID, tx_id());
}

PROTOCOL_SERVER_S* own_server()
{
    return Protocol_server_of(&g_stProtoServer);
}

// Another decoder takes this box's source on all four links; its own fixes
// and video wall decide what it does with them. No answer is awaited.
void steer_decoder(int32_t s32Decoder, int32_t s32TxId)
{
    PROTOCOL_CLIENT_S* client = Protocol_client_of(&g_stProtoClient);
    Protocol_client_setMatrixV2(client, s32Decoder, s32TxId);
    Protocol_client_setSerialMatrixV2(client, s32Decoder, s32TxId);
    Protocol_client_setIrMatrixV2(client, s32Decoder, s32TxId);
    Protocol_client_setUsbMatrixV2(client, s32Decoder, s32TxId);
}

// The message is the character of the report's first key (0 when it has
// none); the server adds this box's decoder id.
void send_message(uint8_t u8Usage)
{
    const CodePair* key = by_hid(s_astKeys, u8Usage);
    PROTOCOL_SERVER_S* server = own_server();
    if (server == nullptr) {
        MAIN_Log_Printf("[%s]: %s: no server, message not sent\n", "Main_Usb_ShortcutKeys");
        return;
    }
    Protocol_server_setMSG(server, key != nullptr ? key->s32Code : 0);
}

// Finds the first enabled hot key the report matches and latches it. False
// when none matches; true with s32Index -1 while a latched one is held.
bool match(uint8_t u8Modifiers, uint8_t u8Usage, Fired* pstFired)
{
    const uint8_t m = folded_modifiers(u8Modifiers);
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    CONFIG_HOTKEY_ATTR_S& block = g_stConfigAttr.stHotkeyAttr;
    const int32_t n = visited(block);
    for (int32_t i = 0; i < n; ++i) {
        CONFIG_HOTKEY_S& k = block.astHotkeys[i];
        if (k.valid == 0)
            continue;
        if (k.key[0] != m || k.key[1] != u8Usage) {
            k.bFired = 0;
            continue;
        }
        if (k.bFired == 1)
            return true; // still held
        k.bFired = 1;
        pstFired->s32Index = i;
        pstFired->u32Act = k.act;
        pstFired->s32Tid = k.tid;
        pstFired->s32RxId = g_stConfigAttr.stManual.s32ID_RX;
        pstFired->s32TxId = g_stConfigAttr.stManual.s32ID_TX;
        return true;
    }
    return false;
}

bool usable(const Fired& f)
{
    switch (f.u32Act) {
    case HOTKEY_SWITCH_SELF:
        return f.s32Tid >= 0;
    case HOTKEY_STEER_DECODER:
        return f.s32Tid > 0;
    case HOTKEY_SEND_MESSAGE:
        return true;
    default:
        return false;
    }
}

} // namespace

int Main_Protocolserver_onsetHotkeys(void* pUser, PROTOCOL_HOTKEY_LIST_S* pstList)
{
    (void)pUser;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        CONFIG_HOTKEY_ATTR_S& block = g_stConfigAttr.stHotkeyAttr;
        for (CONFIG_HOTKEY_S& k : block.astHotkeys)
            k.valid = 0;
        const int32_t count = pstList->count < 0                     ? 0
                              : pstList->count > PROTOCOL_HOTKEY_MAX ? PROTOCOL_HOTKEY_MAX
                                                                     : pstList->count;
        for (int32_t i = 0; i < count; ++i) {
            const PROTOCOL_HOTKEY_S& item = pstList->hotkeys[i];
            // An id outside the table names no entry (the handler refuses
            // such lists; a direct caller's item is skipped).
            if (item.id < 1 || item.id > CONFIG_HOTKEY_MAX) {
                MAIN_Log_Printf("[%s]: %s: hot key id %d skipped\n", __func__, item.id);
                continue;
            }
            CONFIG_HOTKEY_S& k = block.astHotkeys[item.id - 1];
            k.id = item.id;
            // A code or character not in its table leaves the entry's bits
            // or usage as they were.
            if (const CodePair* mod = by_code(s_astModifiers, item.key[0]))
                k.key[0] = mod->u8Hid;
            if (const CodePair* key = by_code(s_astKeys, item.key[1]))
                k.key[1] = key->u8Hid;
            k.tid = item.tid;
            k.valid = item.valid;
            k.act = static_cast<uint32_t>(item.act);
            k.ufr = static_cast<uint32_t>(item.ufr);
        }
    }
    MAIN_CONFIG_Update();
    return 0;
}

int Main_Protocolserver_ongetHotkeys(void* pUser, PROTOCOL_HOTKEY_LIST_S* pstList)
{
    (void)pUser;
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    const CONFIG_HOTKEY_ATTR_S& block = g_stConfigAttr.stHotkeyAttr;
    const int32_t n = visited(block);
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        const CONFIG_HOTKEY_S& k = block.astHotkeys[i];
        if (k.valid == 0)
            continue;
        PROTOCOL_HOTKEY_S& item = pstList->hotkeys[count++];
        item.id = k.id;
        const CodePair* mod = by_hid(s_astModifiers, k.key[0]);
        item.key[0] = mod != nullptr ? mod->s32Code : 1;
        // A usage with no character reports the factory usage of its id.
        const CodePair* key = by_hid(s_astKeys, k.key[1]);
        item.key[1] = key != nullptr ? key->s32Code : k.id <= 9 ? k.id + 29 : k.id <= 35 ? k.id + 3 : 39;
        item.tid = k.tid;
        item.valid = k.valid;
        item.act = static_cast<int32_t>(k.act);
        item.ufr = static_cast<int32_t>(k.ufr);
    }
    pstList->count = count;
    return 0;
}

int Main_Usb_ShortcutKeys(const uint8_t* pu8Report, int32_t s32Len)
{
    (void)s32Len;
    if (pu8Report == nullptr)
        return -1;
    KVM_REPORT_S stReport;
    memcpy(&stReport, pu8Report, sizeof stReport);
    if (stReport.u8Tag != KVM_TAG_KEYBOARD)
        return -1;
    Fired f;
    if (!match(stReport.au8Data[0], stReport.au8Data[2], &f))
        return -1;
    if (f.s32Index < 0 || !usable(f))
        return 0;
    // A switch of this box's own source in its last second would be lost
    // with it: refused, as the front keys are.
    const bool bSelf = f.u32Act == HOTKEY_SWITCH_SELF || (f.u32Act == HOTKEY_STEER_DECODER && f.s32Tid == f.s32RxId);
    if (bSelf && MAIN_Changes_Refuse("USB hot key") != 0)
        return 0;
    printf("%s: i %d,enAction %u\n", __func__, f.s32Index, f.u32Act);
    fflush(stdout);
    switch (f.u32Act) {
    case HOTKEY_SWITCH_SELF:
        USBSetTXID(f.s32Tid, f.s32Index);
        break;
    case HOTKEY_STEER_DECODER:
        // This box's own id re-applies its current source to all four links.
        if (f.s32Tid == f.s32RxId)
            USBSetTXID(f.s32TxId, f.s32Index);
        else
            steer_decoder(f.s32Tid, f.s32TxId);
        break;
    default:
        send_message(stReport.au8Data[2]);
        break;
    }
    return 0;
}

// The serial, IR and USB links follow the hot key even while the video is
// fixed or on a wall.
int USBSetTXID(int32_t s32TxId, int32_t s32Index)
{
    PROTOCOL_SOURCE_S stSource = source_of(s32TxId);
    const VideoHeld held = video_held();
    if (held.bFixed) {
        printf("%s: video fix, not set video matrix\n", __func__);
    } else if (held.bWall) {
        printf("%s: video wall, not set video matrix\n", __func__);
    } else {
        Main_Protocolserver_onsetMatrixV2(nullptr, &stSource);
        show_tx_id();
    }
    fflush(stdout);
    MAIN_Source_SetLinkUnlessFixed(MAIN_LINK_SERIAL, &stSource);
    MAIN_Source_SetLinkUnlessFixed(MAIN_LINK_IR, &stSource);
    uint32_t u32Ufr = 0;
    if (s32Index >= 0 && s32Index < CONFIG_HOTKEY_MAX) {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        u32Ufr = g_stConfigAttr.stHotkeyAttr.astHotkeys[s32Index].ufr;
    }
    printf("%s: s32UsbIndex %d,enUsbSwitch %u\n", __func__, s32Index, u32Ufr);
    fflush(stdout);
    MAIN_Source_SetLinkUnlessFixed(MAIN_LINK_USB, &stSource);
    return 0;
}

int MAIN_Key_ProcTXID(int32_t s32Direction)
{
    int32_t s32Running = 0;
    const bool bRunning = MAIN_Stream_GetTxId(&s32Running) == 0;
    int32_t s32TxId = 0;
    switch (MAIN_Source_StepVideo(s32Direction == 1, bRunning ? &s32Running : nullptr, &s32TxId)) {
    case MAIN_STEP_FIXED:
        MAIN_Log_Printf("[%s]: %s: video fix, return\n", __func__);
        return 0;
    case MAIN_STEP_WALL:
        printf("%s: video wall, return\n", __func__);
        fflush(stdout);
        return 0;
    case MAIN_STEP_SET:
        break;
    }
    MAIN_Log_Printf("[%s]: %s: txid %d\n", __func__, s32TxId);
    PROTOCOL_SOURCE_S stSource = source_of(s32TxId);
    MAIN_Source_SetLinkUnlessFixed(MAIN_LINK_SERIAL, &stSource);
    MAIN_Source_SetLinkUnlessFixed(MAIN_LINK_IR, &stSource);
    MAIN_Source_SetLinkUnlessFixed(MAIN_LINK_USB, &stSource);
    show_tx_id();
    MAIN_CONFIG_Update();
    return 0;
}
