// Host stand-in of the HDMI transceiver's software kit (see gsv_kit.h).
//
// Every register access goes through the I2C hooks the system gave to
// GsvKit_Init, one byte each, so the system's transfers, and its handling of
// failed ones, carry all of the kit's traffic. A read whose transfer fails
// leaves the kit's byte at 0, as a buffer the hook did not fill.
//
// Port state machines, one step per update:
//  - input: reset (HDCP receiver reset, event 10) -> no clock -> clock, not
//    locked -> stable (9); its EDID is asked for (event 12) while its EDID
//    state is not "generated"; encryption, as the chip detects it or as the
//    system reports the source's HDCP, raises events 2 and 3; the system's
//    interrupt handler and HDCP manager run on every pass;
//  - output: no display -> EDID (the system's check, at most GSVKIT_EDID_TRIES
//    reads a plug; an accepted EDID raises 13 and 5 and asks the display's
//    HDCP version) -> waiting for a stable source -> enable -> stable (10,
//    event 11 on entry; the stable count grows on every stable pass).
// Pulling the display resets the output, holds its EDID for the input's EDID
// (until event 5) and ends HDCP.
//
// Threads: none of its own; the caller serialises the calls.
#include "platform/chipkit/gsv_kit.h"

#include "platform/chipkit/gsv_chip.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Hook table for the kit. GsvKit_Init fills the first seven entries and GsvKit_SetExtraHooks fills
// the three extras. GsvKit_ClearHooks empties all of them. Of these hooks, rd and wr call only
// pfnRead and pfnWrite.
struct Hooks {
    GSVKIT_I2C_READ_FN pfnRead;
    GSVKIT_I2C_WRITE_FN pfnWrite;
    GSVKIT_SERIAL_SEND_FN pfnSend;
    GSVKIT_SERIAL_RECV_FN pfnRecv;
    GSVKIT_BUS2_READ_FN pfnBus2Read;
    GSVKIT_BUS2_WRITE_FN pfnBus2Write;
    GSVKIT_GET_MS_FN pfnGetMs;
    GSVKIT_EXTRA_FN apfnExtra[3];
};

// s_system holds a copy of the system's callbacks, and each use of a callback checks it for null
// first. s_device is the device most recently given to GsvKit_InitDevice, and the kit follows only
// that one. s_pauseMs is read with a relaxed load once per port, so a change made by
// HOST_GsvKit_SetPortPauseMs takes effect at the next port.
Hooks s_hooks{};
GSVKIT_SYSTEM_S s_system{};
GSVKIT_DEVICE_S* s_device = nullptr;
std::atomic<uint32_t> s_pauseMs{10};

// Printed in the banner of GsvKit_Init.
constexpr const char* kKitVersion = "20200813";
// Caps every walk along pstVideoSrc links, so a cycle of sources ends after eight steps instead of
// looping forever.
constexpr int kChainMax = 8; // longest source chain the kit follows

void kprint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into 256 bytes, and vsnprintf cuts longer text. The result is handed on as the argument
// of "%s", so a '%' inside it is never read as a format. Without a print callback nothing is
// formatted.
void kprint(const char* fmt, ...)
{
    if (s_system.pfnPrint == nullptr)
        return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    s_system.pfnPrint("%s", line);
}

// The last two event arguments are always 0 and null.
void raise_event(GSVKIT_PORT_S* p, int32_t s32Event)
{
    if (s_system.pfnEvent != nullptr)
        s_system.pfnEvent(p, s32Event, 0, nullptr);
}

// Each output's page is 0x60 plus 0x10 per index above 4, so index 5 gives 0x60 + 0x10 = 0x70.
// Ports that are not HDMI inputs or outputs use the device page.
uint8_t page_of(const GSVKIT_PORT_S* p)
{
    switch (p->u8Type) {
    case GSVKIT_TYPE_HDMI_RX:
        return GSVCHIP_PAGE_RX;
    case GSVKIT_TYPE_HDMI_TX:
        return static_cast<uint8_t>(GSVCHIP_PAGE_TX4 + (p->u8Index - 4) * 0x10);
    default:
        return GSVCHIP_PAGE_DEV;
    }
}

// Keeps the device's address word above the low byte and puts the page in that byte. Before
// GsvKit_InitDevice the base is 0x1B000, so page 0x20 becomes 0x1B020.
uint32_t word_of(uint8_t u8Page)
{
    uint32_t base = s_device != nullptr ? s_device->u32AddrWord : 0x1B000;
    return (base & ~0xFFu) | u8Page;
}

// Without a read hook every register reads 0, so GsvKit_InitChip then fails its chip-id check.
uint8_t rd(uint8_t u8Page, uint8_t u8Reg)
{
    uint8_t v = 0;
    if (s_hooks.pfnRead != nullptr)
        s_hooks.pfnRead(word_of(u8Page), u8Reg, &v, 1);
    return v;
}

// Without a write hook the write is dropped.
void wr(uint8_t u8Page, uint8_t u8Reg, uint8_t u8Val)
{
    if (s_hooks.pfnWrite != nullptr)
        s_hooks.pfnWrite(word_of(u8Page), u8Reg, &u8Val, 1);
}

// Read-modify-write of the output's control register, so the TMDS mute, AV mute, HDMI and cipher
// bits change without disturbing one another. Example: 0x05 with bit 0x01 cleared becomes 0x04.
// Each call costs two transfers.
void set_ctrl_bit(GSVKIT_PORT_S* p, uint8_t u8Bit, bool bOn)
{
    uint8_t page = page_of(p);
    uint8_t v = rd(page, GSVCHIP_TX_CTRL);
    v = static_cast<uint8_t>(bOn ? v | u8Bit : v & ~u8Bit);
    wr(page, GSVCHIP_TX_CTRL, v);
}

bool is_tx(const GSVKIT_PORT_S* p)
{
    return p != nullptr && p->u8Type == GSVKIT_TYPE_HDMI_TX;
}

// Whether `p` takes video or audio from `src`, directly or along its chain.
bool fed_by(const GSVKIT_PORT_S* p, const GSVKIT_PORT_S* src)
{
    // The audio source is compared directly. The video chain is walked for at most kChainMax
    // links, so a source further up than that is not found.
    if (p->pstAudioSrc == src)
        return true;
    const GSVKIT_PORT_S* s = p->pstVideoSrc;
    for (int i = 0; s != nullptr && i < kChainMax; ++i, s = s->pstVideoSrc)
        if (s == src)
            return true;
    return false;
}

// Codes as the chip's video and audio source registers take them. A null source or any other type
// gives 0.
uint8_t source_code(const GSVKIT_PORT_S* src)
{
    if (src == nullptr)
        return 0;
    switch (src->u8Type) {
    case GSVKIT_TYPE_HDMI_RX:
        return 1;
    case GSVKIT_TYPE_COLOR:
        return 2;
    case GSVKIT_TYPE_SCALER:
        return 3;
    default:
        return 0;
    }
}

// One DDC byte; false when the display did not answer.
bool ddc_read(GSVKIT_PORT_S* p, uint8_t u8Slave, uint8_t u8Offset, uint8_t* pu8Val)
{
    // One DDC byte needs five transfers: slave, offset, control 0x81, status, then data. On a
    // non-zero status the data register is not read and *pu8Val keeps the caller's value.
    uint8_t page = page_of(p);
    wr(page, GSVCHIP_TX_DDC_SLAVE, u8Slave);
    wr(page, GSVCHIP_TX_DDC_OFFSET, u8Offset);
    wr(page, GSVCHIP_TX_DDC_CTRL, GSVCHIP_DDC_OPEN | GSVCHIP_DDC_READ);
    if (rd(page, GSVCHIP_TX_DDC_STATUS) != 0)
        return false;
    *pu8Val = rd(page, GSVCHIP_TX_DDC_DATA);
    return true;
}

// The HDMI vendor block of the first extension: its position and length, or
// false. Every step is checked against the extension's own bounds.
bool find_vsdb(const uint8_t* e, int* ps32Pos, int* ps32Len)
{
    // Needs a 256-byte buffer whose block 1 carries the 0x02 extension tag. Byte 130 marks where
    // the data blocks end; a value outside 4..127 is treated as 4, which leaves no data blocks.
    // Each header holds the tag in its top 3 bits and the length in its low 5. Example: 0x65 at
    // 132 is tag 3 with length 5, ending at 138, which is within the bound of 159 when byte 130 is
    // 0x1F. Only tag 3 with bytes 03 0C 00 and a length of at least 5 is a match.
    if (e[128] != 0x02)
        return false;
    int d = e[130];
    int end = 128 + (d >= 4 && d <= 127 ? d : 4);
    for (int pos = 132; pos < end;) {
        int tag = e[pos] >> 5;
        int len = e[pos] & 31;
        if (pos + 1 + len > end)
            return false;
        if (tag == 3 && len >= 5 && e[pos + 1] == 0x03 && e[pos + 2] == 0x0C && e[pos + 3] == 0x00) {
            *ps32Pos = pos;
            *ps32Len = len;
            return true;
        }
        pos += 1 + len;
    }
    return false;
}

// Writes 256 minus the sum of bytes 0..126 of the block, so all 128 bytes add up to 0 mod 256. A
// sum of 0x34 gives 0xCC, and a sum of 0 gives 0.
void fix_block_checksum(uint8_t* e, int s32Block)
{
    uint8_t sum = 0;
    for (int i = 0; i < 127; ++i)
        sum = static_cast<uint8_t>(sum + e[s32Block * 128 + i]);
    e[s32Block * 128 + 127] = static_cast<uint8_t>(0x100 - sum);
}

// On the first pass, or after GsvKit_InitPorts, the reset event is raised once and the state moves
// to clock-wait. A missing clock on that same pass therefore does not raise the event a second
// time. The EDID request repeats on every pass until the EDID state is "generated".
void rx_pass(GSVKIT_PORT_S* p)
{
    if (p->u8State == GSVKIT_STATE_NONE || p->u8State == GSVKIT_STATE_RESET) {
        kprint("Port %d: HDCP Reset to REC Mode", p->u8Index);
        raise_event(p, GSVKIT_EVENT_RX_HDCP_REC_MODE);
        p->u8State = GSVKIT_STATE_RX_CLOCK;
    }
    if (p->u8EdidState != GSVKIT_EDID_GENERATED)
        raise_event(p, GSVKIT_EVENT_RX_EDID_NEEDED);
    if (s_system.pfnRxInterruptHandle != nullptr)
        s_system.pfnRxInterruptHandle(p);

    // The status is read after the system's interrupt handler has run, so a later change is seen
    // on the next pass.
    uint8_t st = rd(GSVCHIP_PAGE_RX, GSVCHIP_RX_STATUS);
    p->bActive = (st & GSVCHIP_RX_CLOCK) ? 1 : 0;
    if (!p->bActive) {
        if (p->u8State != GSVKIT_STATE_RX_CLOCK) {
            kprint("Port %d: HDCP Reset to REC Mode", p->u8Index);
            raise_event(p, GSVKIT_EVENT_RX_HDCP_REC_MODE);
        }
        p->u8State = GSVKIT_STATE_RX_CLOCK;
    } else if (!(st & GSVCHIP_RX_LOCKED)) {
        p->u8State = GSVKIT_STATE_RX_LOCK;
    } else if (p->u8State != GSVKIT_STATE_RX_STABLE) {
        p->bHdmiMode = (st & GSVCHIP_RX_HDMI) ? 1 : 0;
        if (s_system.pfnRxGetDeepColor != nullptr)
            s_system.pfnRxGetDeepColor(p);
        p->u8State = GSVKIT_STATE_RX_STABLE;
    }

    // The system's HDCP status counts as encryption even when the chip reports none. An event is
    // raised only when the combined value changes.
    uint8_t enc = ((st & GSVCHIP_RX_ENCRYPTED) || p->stHdcp.u8Status != 0) ? 1 : 0;
    if (enc != p->bEncrypted) {
        p->bEncrypted = enc;
        raise_event(p, enc ? GSVKIT_EVENT_RX_ENCRYPTED : GSVKIT_EVENT_RX_DECRYPTED);
    }
    if (s_system.pfnTxHdcpManage != nullptr)
        s_system.pfnTxHdcpManage(p);
}

// Returns early when the output is already unplugged, so HDCP is shut down once per pull rather
// than on every pass. The EDID tries are reset so the next plug gets a fresh count.
void tx_unplugged(GSVKIT_PORT_S* p)
{
    if (p->u8State == GSVKIT_STATE_TX_HPD)
        return;
    p->u8State = GSVKIT_STATE_TX_HPD;
    p->u8SinkStatus = 0;
    p->u8SinkState = 0;
    p->bEdidHold = 1;
    p->u8StableCount = 0;
    p->u8EdidTries = 0;
    GsvKit_TxHdcpDisable(p);
    p->stHdcp.u8Running = 0;
    p->stHdcp.b14Success = 0;
    p->stHdcp.b22Success = 0;
    p->stHdcp.u8SinkVersion = 0;
}

// With hot plug high the EDID is checked once per pass. After GSVKIT_EDID_TRIES failed checks the
// output stays in the EDID state until it is pulled and plugged again.
void tx_pass(GSVKIT_PORT_S* p)
{
    uint8_t hpd = 0;
    GsvKit_GetTxHpd(p, &hpd);
    p->bTxHpd = hpd;
    if (!hpd) {
        tx_unplugged(p);
        return;
    }
    if (p->u8State < GSVKIT_STATE_TX_EDID)
        p->u8State = GSVKIT_STATE_TX_EDID;
    if (p->u8SinkStatus != GSVKIT_SINK_STATUS_EDID_OK) {
        if (p->u8EdidTries >= GSVKIT_EDID_TRIES || s_system.pfnTxCheckEdid == nullptr)
            return;
        ++p->u8EdidTries;
        if (s_system.pfnTxCheckEdid(p) != 0)
            return;
        p->u8SinkStatus = GSVKIT_SINK_STATUS_EDID_OK;
        p->u8SinkState = GSVKIT_SINK_READY;
        raise_event(p, GSVKIT_EVENT_TX_CAPABILITY);
        raise_event(p, GSVKIT_EVENT_TX_EDID_HOLD_OFF);
        if (s_system.pfnTxGetHdcpVersion != nullptr)
            s_system.pfnTxGetHdcpVersion(p);
        p->u8State = GSVKIT_STATE_TX_SOURCE;
    }

    // The short-circuit on a return of 0 ensures top is set before it is used. A source that is
    // lost or not yet stable sends the output back to waiting and clears its count, so the enable
    // step runs again when the source returns.
    GSVKIT_PORT_S* top = nullptr;
    bool srcStable = GsvKit_GetTopSource(p, &top) == 0 && top->u8Type == GSVKIT_TYPE_HDMI_RX &&
                     top->u8State == GSVKIT_STATE_RX_STABLE;
    if (!srcStable) {
        p->u8State = GSVKIT_STATE_TX_SOURCE;
        p->u8StableCount = 0;
        return;
    }
    // Once the source is stable, the first pass applies the mode and the second enters stable with
    // the policy event. Later passes raise the count, which stops at 255.
    switch (p->u8State) {
    case GSVKIT_STATE_TX_EDID:
    case GSVKIT_STATE_TX_SOURCE:
        GsvKit_TxApplyMode(p);
        p->u8State = GSVKIT_STATE_TX_ENABLE;
        break;
    case GSVKIT_STATE_TX_ENABLE:
        p->u8State = GSVKIT_STATE_TX_STABLE;
        p->u8StableCount = 0;
        raise_event(p, GSVKIT_EVENT_TX_HDCP_POLICY);
        break;
    default:
        if (p->u8StableCount < 255)
            ++p->u8StableCount;
        break;
    }
}

} // namespace

// Clears all ten hooks. s_system and s_device are kept.
void GsvKit_ClearHooks(void)
{
    s_hooks = Hooks{};
}

// Copies the struct; a null pointer clears every callback.
void GsvKit_SetSystem(const GSVKIT_SYSTEM_S* pstSystem)
{
    s_system = pstSystem != nullptr ? *pstSystem : GSVKIT_SYSTEM_S{};
}

// The extra hooks are left as they were. The banner goes through the system's print callback, so
// it is shown only if GsvKit_SetSystem came first.
void GsvKit_Init(GSVKIT_I2C_READ_FN pfnRead, GSVKIT_I2C_WRITE_FN pfnWrite, GSVKIT_SERIAL_SEND_FN pfnSend,
                 GSVKIT_SERIAL_RECV_FN pfnRecv, GSVKIT_BUS2_READ_FN pfnBus2Read, GSVKIT_BUS2_WRITE_FN pfnBus2Write,
                 GSVKIT_GET_MS_FN pfnGetMs)
{
    s_hooks.pfnRead = pfnRead;
    s_hooks.pfnWrite = pfnWrite;
    s_hooks.pfnSend = pfnSend;
    s_hooks.pfnRecv = pfnRecv;
    s_hooks.pfnBus2Read = pfnBus2Read;
    s_hooks.pfnBus2Write = pfnBus2Write;
    s_hooks.pfnGetMs = pfnGetMs;
    kprint("    |> Audio/Video Software %s", kKitVersion);
}

void GsvKit_SetExtraHooks(GSVKIT_EXTRA_FN pfnFirst, GSVKIT_EXTRA_FN pfnSecond, GSVKIT_EXTRA_FN pfnThird)
{
    s_hooks.apfnExtra[0] = pfnFirst;
    s_hooks.apfnExtra[1] = pfnSecond;
    s_hooks.apfnExtra[2] = pfnThird;
}

// The kit now follows this device and drops any earlier one.
void GsvKit_InitDevice(GSVKIT_DEVICE_S* pstDevice, uint32_t bInit, uint32_t u32Reserved, uint32_t u32AddrWord,
                       GSVKIT_PORT_S* pstFirstPort, void* pLast)
{
    pstDevice->bInit = bInit;
    pstDevice->u32Reserved = u32Reserved;
    pstDevice->u32AddrWord = u32AddrWord;
    pstDevice->pstFirstPort = pstFirstPort;
    pstDevice->pLast = pLast;
    s_device = pstDevice;
}

// Appends at the tail of the list, and a port already in it is not added twice. The EDID sums
// start at 0xFFFF.
void GsvKit_AddPort(GSVKIT_DEVICE_S* pstDevice, GSVKIT_PORT_S* pstPort, uint8_t u8Index, uint8_t u8Type)
{
    pstPort->u8Index = u8Index;
    pstPort->u8Type = u8Type;
    pstPort->pstDevice = pstDevice;
    pstPort->u8State = GSVKIT_STATE_RESET;
    pstPort->au16EdidSum[0] = pstPort->au16EdidSum[1] = 0xFFFF;
    if (pstDevice->pstFirstPort == nullptr) {
        pstDevice->pstFirstPort = pstPort;
        return;
    }
    GSVKIT_PORT_S* last = pstDevice->pstFirstPort;
    for (int i = 0; last != pstPort && last->pstNext != nullptr && i < 64; ++i)
        last = last->pstNext;
    if (last != pstPort) {
        last->pstNext = pstPort;
        pstPort->pstNext = nullptr;
    }
}

// On a wrong id the set-up register is not written and -1 is returned.
int GsvKit_InitChip(GSVKIT_DEVICE_S* pstDevice)
{
    (void)pstDevice;
    uint8_t id = rd(GSVCHIP_PAGE_DEV, GSVCHIP_DEV_ID);
    if (id != GSVCHIP_ID) {
        kprint("Chip id %02x not found", id);
        return -1;
    }
    wr(GSVCHIP_PAGE_DEV, GSVCHIP_DEV_SETUP, 1);
    return 0;
}

// Every port goes back to reset, and each output's HDCP is stopped. Bit (index - 4) marks each
// output, so outputs 4 and 5 give 0x03. The mask is written once, after the loop.
void GsvKit_InitPorts(void)
{
    if (s_device == nullptr)
        return;
    uint8_t ports = 0;
    for (GSVKIT_PORT_S* p = s_device->pstFirstPort; p != nullptr; p = p->pstNext) {
        p->u8State = GSVKIT_STATE_RESET;
        if (is_tx(p)) {
            ports = static_cast<uint8_t>(ports | (1u << (p->u8Index - 4)));
            wr(page_of(p), GSVCHIP_TX_HDCP_START, 0);
        }
    }
    wr(GSVCHIP_PAGE_DEV, GSVCHIP_DEV_PORTS, ports);
}

// Kind 0 is video, 1 is audio and 2 is both; any other value changes nothing. Only outputs get a
// register write.
void GsvKit_ConnectPort(GSVKIT_PORT_S* pstSrc, GSVKIT_PORT_S* pstSink, uint8_t u8Kind)
{
    if (pstSrc == nullptr || pstSink == nullptr)
        return;
    if (u8Kind == 0 || u8Kind == 2) {
        pstSink->pstVideoSrc = pstSrc;
        if (is_tx(pstSink))
            wr(page_of(pstSink), GSVCHIP_TX_VIDEO_SRC, source_code(pstSrc));
    }
    if (u8Kind == 1 || u8Kind == 2) {
        pstSink->pstAudioSrc = pstSrc;
        if (is_tx(pstSink))
            wr(page_of(pstSink), GSVCHIP_TX_AUDIO_SRC, source_code(pstSrc));
    }
}

// Ports run in list order, with a pause between them but not after the last. With three ports and
// the default 10 ms, each call sleeps 20 ms. Returns -1 before any device is given.
int GsvKit_Update(void)
{
    if (s_device == nullptr)
        return -1;
    for (GSVKIT_PORT_S* p = s_device->pstFirstPort; p != nullptr; p = p->pstNext) {
        if (p->u8Type == GSVKIT_TYPE_HDMI_RX)
            rx_pass(p);
        else if (p->u8Type == GSVKIT_TYPE_HDMI_TX)
            tx_pass(p);
        uint32_t ms = s_pauseMs.load(std::memory_order_relaxed);
        if (p->pstNext != nullptr && ms != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return 0;
}

// Bit 0 of the output's hot-plug register. Always returns 0.
int GsvKit_GetTxHpd(GSVKIT_PORT_S* pstPort, uint8_t* pu8Hpd)
{
    *pu8Hpd = rd(page_of(pstPort), GSVCHIP_TX_HPD) & 1u;
    return 0;
}

void AvUapiTxMuteTmds(GSVKIT_PORT_S* pstPort, uint8_t bMute)
{
    set_ctrl_bit(pstPort, GSVCHIP_TX_TMDS_MUTE, bMute != 0);
}

// Start with a null cursor; each call resumes after it and returns the next port fed by pstPort,
// never pstPort itself. At the end it returns null and nulls the cursor, so the next call starts
// over.
GSVKIT_PORT_S* GsvKit_NextPort(GSVKIT_PORT_S* pstPort, GSVKIT_PORT_S** ppstCursor)
{
    if (s_device == nullptr)
        return nullptr;
    GSVKIT_PORT_S* p = *ppstCursor != nullptr ? (*ppstCursor)->pstNext : s_device->pstFirstPort;
    for (; p != nullptr; p = p->pstNext)
        if (p != pstPort && fed_by(p, pstPort))
            break;
    *ppstCursor = p;
    return p;
}

// Returns 1 without touching *ppstTop when the port has no video source. Otherwise it climbs at
// most kChainMax further links.
int GsvKit_GetTopSource(GSVKIT_PORT_S* pstPort, GSVKIT_PORT_S** ppstTop)
{
    GSVKIT_PORT_S* s = pstPort->pstVideoSrc;
    if (s == nullptr)
        return 1;
    for (int i = 0; s->pstVideoSrc != nullptr && i < kChainMax; ++i)
        s = s->pstVideoSrc;
    *ppstTop = s;
    return 0;
}

// Copies the cached EDID from the last DDC read; no DDC traffic.
void GsvKit_TxReadSinkEdid(GSVKIT_PORT_S* pstPort, uint8_t* pu8Edid)
{
    memcpy(pu8Edid, pstPort->au8SinkEdid, GSVKIT_EDID_LEN);
}

// Both blocks are fixed, whatever the extension count says.
void GsvKit_EdidFixChecksums(uint8_t* pu8Edid)
{
    fix_block_checksum(pu8Edid, 0);
    fix_block_checksum(pu8Edid, 1);
}

// Returns the offset of the physical address, which is pos + 4, so a block at 132 gives 136. It
// returns 0 when there is none, which can never be a real offset.
int GsvKit_EdidFindSpa(const uint8_t* pu8Edid, uint8_t* pu8Spa)
{
    int pos = 0;
    int len = 0;
    if (!find_vsdb(pu8Edid, &pos, &len))
        return 0;
    pu8Spa[0] = pu8Edid[pos + 4];
    pu8Spa[1] = pu8Edid[pos + 5];
    return pos + 4;
}

// Puts index + 1 into the first zero nibble counted from the top. Example: 0x1000 on port 4
// becomes 0x1500. When no nibble is zero the result is 0xFFFF.
void GsvKit_EdidSetSpa(GSVKIT_PORT_S* pstPort, uint8_t* pu8Spa, uint8_t u8Reserved)
{
    (void)u8Reserved;
    uint16_t spa = static_cast<uint16_t>(pu8Spa[0] << 8 | pu8Spa[1]);
    uint16_t num = static_cast<uint16_t>((pstPort->u8Index + 1) & 0xF);
    uint16_t out = 0xFFFF;
    for (int shift = 12; shift >= 0; shift -= 4) {
        if (((spa >> shift) & 0xF) == 0) {
            out = static_cast<uint16_t>(spa | num << shift);
            break;
        }
    }
    pu8Spa[0] = static_cast<uint8_t>(out >> 8);
    pu8Spa[1] = static_cast<uint8_t>(out);
}

// An offset is patched only when both of its bytes lie in the extension (132..254); block 1's
// checksum is then fixed. Hot plug is dropped during the 256 EDID writes and then raised, keeping
// the other control bits.
void GsvKit_RxWriteEdid(GSVKIT_PORT_S* pstPort, const uint8_t* pu8Edid, int32_t s32SpaOffset, const uint8_t* pu8Spa)
{
    uint8_t e[GSVKIT_EDID_LEN];
    memcpy(e, pu8Edid, sizeof e);
    if (s32SpaOffset >= 128 + 4 && s32SpaOffset + 1 < 255) {
        e[s32SpaOffset] = pu8Spa[0];
        e[s32SpaOffset + 1] = pu8Spa[1];
        fix_block_checksum(e, 1);
    }
    uint8_t page = page_of(pstPort);
    uint8_t ctrl = rd(page, GSVCHIP_RX_CTRL);
    wr(page, GSVCHIP_RX_CTRL, static_cast<uint8_t>(ctrl & ~GSVCHIP_RX_HPD));
    for (uint32_t i = 0; i < GSVKIT_EDID_LEN; ++i)
        wr(GSVCHIP_PAGE_RX_EDID, static_cast<uint8_t>(i), e[i]);
    wr(page, GSVCHIP_RX_CTRL, static_cast<uint8_t>(ctrl | GSVCHIP_RX_HPD));
}

void GsvKit_EdidInfoClear(GSVKIT_EDID_INFO_S* pstInfo)
{
    *pstInfo = GSVKIT_EDID_INFO_S{};
}

// The vendor is three 5-bit letters, big-endian, where 1 is 'A'. The product id is little-endian.
// The clock is in 10 kHz units: 148.5 MHz is 14850. A width of 1920 is 0x80 plus the upper nibble
// 7 of byte 58. Parsing stops after block 0 when the extension count is 0.
void GsvKit_ParseEdid(GSVKIT_EDID_INFO_S* pstInfo, const uint8_t* e)
{
    uint16_t v = static_cast<uint16_t>(e[8] << 8 | e[9]);
    pstInfo->azVendor[0] = static_cast<char>('@' + ((v >> 10) & 31));
    pstInfo->azVendor[1] = static_cast<char>('@' + ((v >> 5) & 31));
    pstInfo->azVendor[2] = static_cast<char>('@' + (v & 31));
    pstInfo->azVendor[3] = '\0';
    pstInfo->u16Product = static_cast<uint16_t>(e[10] | e[11] << 8);
    pstInfo->u8Version = e[18];
    pstInfo->u8Revision = e[19];
    pstInfo->u8Extensions = e[126];
    pstInfo->u32PrefClock10k = static_cast<uint32_t>(e[54] | e[55] << 8);
    if (pstInfo->u32PrefClock10k != 0) {
        pstInfo->u16PrefWidth = static_cast<uint16_t>(e[56] | (e[58] & 0xF0) << 4);
        pstInfo->u16PrefHeight = static_cast<uint16_t>(e[59] | (e[61] & 0xF0) << 4);
    }
    if (e[126] == 0)
        return;
    pstInfo->bBasicAudio = e[128] == 0x02 && (e[131] & 0x40) ? 1 : 0;
    int pos = 0;
    int len = 0;
    if (find_vsdb(e, &pos, &len)) {
        pstInfo->bHdmi = 1;
        pstInfo->u16Spa = static_cast<uint16_t>(e[pos + 4] << 8 | e[pos + 5]);
        if (len >= 6) {
            pstInfo->bDeepColor30 = (e[pos + 6] & 0x10) ? 1 : 0;
            pstInfo->bDeepColor36 = (e[pos + 6] & 0x20) ? 1 : 0;
        }
    }
}

// Only a failure on byte 0 aborts; the cache is then filled with 0xFF and -1 is returned. A full
// read costs 1282 transfers.
int GsvKit_TxDdcReadEdid(GSVKIT_PORT_S* pstPort)
{
    // Bytes without an answer read as the idle bus does, 0xFF.
    GsvKit_TxDdcOpen(pstPort);
    int ret = 0;
    for (uint32_t i = 0; i < GSVKIT_EDID_LEN; ++i) {
        uint8_t v = 0xFF;
        if (!ddc_read(pstPort, 0xA0, static_cast<uint8_t>(i), &v) && i == 0) {
            memset(pstPort->au8SinkEdid, 0xFF, GSVKIT_EDID_LEN);
            ret = -1;
            break;
        }
        pstPort->au8SinkEdid[i] = v;
    }
    GsvKit_TxDdcClose(pstPort);
    return ret;
}

void GsvKit_TxDdcOpen(GSVKIT_PORT_S* pstPort)
{
    wr(page_of(pstPort), GSVCHIP_TX_DDC_CTRL, GSVCHIP_DDC_OPEN);
}

// 0xFF when the display did not answer.
uint8_t GsvKit_TxDdcRead(GSVKIT_PORT_S* pstPort, uint8_t u8Slave, uint8_t u8Offset)
{
    uint8_t v = 0xFF;
    return ddc_read(pstPort, u8Slave, u8Offset, &v) ? v : 0xFF;
}

void GsvKit_TxDdcClose(GSVKIT_PORT_S* pstPort)
{
    wr(page_of(pstPort), GSVCHIP_TX_DDC_CTRL, 0);
}

void GsvKit_TxApplyMode(GSVKIT_PORT_S* pstPort)
{
    set_ctrl_bit(pstPort, GSVCHIP_TX_HDMI, pstPort->bHdmiMode != 0);
}

// Only the low 8 bits of the mask reach the register.
void GsvKit_TxApplySinkCaps(GSVKIT_PORT_S* pstPort)
{
    wr(page_of(pstPort), GSVCHIP_TX_CAPS, static_cast<uint8_t>(pstPort->u32CapMask));
}

void GsvKit_TxWriteAvMute(GSVKIT_PORT_S* pstPort, uint8_t bMute)
{
    set_ctrl_bit(pstPort, GSVCHIP_TX_AVMUTE, bMute != 0);
}

void GsvKit_TxUpdateMute(GSVKIT_PORT_S* pstPort)
{
    wr(page_of(pstPort), GSVCHIP_TX_MUTE_UPDATE, 1);
}

// 36 gives code 2, 30 gives 1, and anything else gives 0. The port keeps u8Bits as passed.
void GsvKit_TxSetColorDepth(GSVKIT_PORT_S* pstPort, uint8_t u8Bits)
{
    uint8_t code = u8Bits == 36 ? 2 : u8Bits == 30 ? 1 : 0;
    wr(page_of(pstPort), GSVCHIP_TX_DEPTH, code);
    pstPort->u8ColorDepth = u8Bits;
}

// bUpdate is taken once per request, and the registers are written only when the wanted version
// changes. A failure disables HDCP and leaves bUpdate at 0, so there is no retry until the system
// asks again. The success flags are set here but never cleared here.
void GsvKit_TxHdcpCheck(GSVKIT_PORT_S* pstPort)
{
    GSVKIT_HDCP_S& h = pstPort->stHdcp;
    uint8_t page = page_of(pstPort);
    if (h.bUpdate) {
        h.bUpdate = 0;
        // HDCP 2.2 is asked of a display that announces it; another display
        // gets HDCP 1.4, the most it can do.
        uint8_t want = h.u8Need == 3 ? 1 : h.u8Need == 5 ? (h.u8SinkVersion == 2 ? 2 : 1) : 0;
        if (want != h.u8Started) {
            wr(page, GSVCHIP_TX_HDCP_START, want);
            set_ctrl_bit(pstPort, GSVCHIP_TX_CIPHER, want != 0);
            h.u8Started = want;
            h.bActive = want != 0 ? 1 : 0;
        }
    }
    if (h.u8Started == 0)
        return;
    uint8_t status = rd(page, GSVCHIP_TX_HDCP_STATUS);
    if (status == GSVCHIP_HDCP_FAILED) {
        kprint("Port %d: HDCP authentication failed", pstPort->u8Index);
        GsvKit_TxHdcpDisable(pstPort);
        return;
    }
    if (h.u8Started == 1 && status == 1 && h.u8Running != 1)
        h.b14Success = 1;
    else if (h.u8Started == 2 && status == 2 && h.u8Running != 2)
        h.b22Success = 1;
}

// The success flags survive this call; tx_unplugged clears them.
void GsvKit_TxHdcpDisable(GSVKIT_PORT_S* pstPort)
{
    wr(page_of(pstPort), GSVCHIP_TX_HDCP_START, 0);
    set_ctrl_bit(pstPort, GSVCHIP_TX_CIPHER, false);
    pstPort->stHdcp.u8Started = 0;
    pstPort->stHdcp.bActive = 0;
}

// Writes back exactly the bits it read, so an interrupt raised between the read and the write
// stays pending for the next call.
uint8_t GsvKit_RxReadInterrupts(GSVKIT_PORT_S* pstPort)
{
    uint8_t page = page_of(pstPort);
    uint8_t v = rd(page, GSVCHIP_RX_INT);
    if (v != 0)
        wr(page, GSVCHIP_RX_INT, v);
    return v;
}

void GsvKit_RxReadStatus(GSVKIT_PORT_S* pstPort)
{
    uint8_t st = rd(page_of(pstPort), GSVCHIP_RX_STATUS);
    pstPort->bAvMute = (st & GSVCHIP_RX_AVMUTE) ? 1 : 0;
    pstPort->bHdmiMode = (st & GSVCHIP_RX_HDMI) ? 1 : 0;
}

uint8_t GsvKit_RxReadDepthField(GSVKIT_PORT_S* pstPort)
{
    return rd(page_of(pstPort), GSVCHIP_RX_DEPTH) & 3u;
}

// Strobes the packet update on every output fed by this input, directly or along its chain, and
// counts each strobe.
void GsvKit_RxForwardPackets(GSVKIT_PORT_S* pstPort)
{
    GSVKIT_PORT_S* cursor = nullptr;
    while (GSVKIT_PORT_S* p = GsvKit_NextPort(pstPort, &cursor)) {
        if (!is_tx(p))
            continue;
        wr(page_of(p), GSVCHIP_TX_PACKETS, 1);
        ++p->u32PacketUpdates;
    }
}

// 0 turns the pause between ports off.
void HOST_GsvKit_SetPortPauseMs(uint32_t u32Ms)
{
    s_pauseMs = u32Ms;
}
