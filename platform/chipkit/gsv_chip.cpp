// Host stand-in of the HDMI transceiver chip (see gsv_chip.h).
//
// One mutex guards the registers and the scripted world. Status registers
// (input status, hot plug, HDCP status, DDC data) are computed from the world
// when they are read; control registers keep what was written and act on the
// world where the chip would (an HDCP start authenticates or fails against the
// display, a DDC read fetches a byte of it). A write that mutes or unmutes an
// output's TMDS is told to the signal hook after the mutex is let go: the
// hook's owner (the screen of the media stand-in) takes its own lock, and the
// chip's is never held around another.
#include "platform/chipkit/gsv_chip.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

struct Tx {
    HOST_GSV_SINK_S sink;
    std::array<uint8_t, 256> reg{};
    uint8_t u8HdcpStatus = 0;
    uint32_t u32MuteUpdates = 0;
    uint32_t u32PacketUpdates = 0;
    uint32_t u32DdcReads = 0;
};

struct Chip {
    Chip();
    std::array<uint8_t, 256> dev{};
    std::array<uint8_t, 256> rxEdid{};
    HOST_GSV_SOURCE_S source{};
    uint8_t u8RxInt = 0;
    uint8_t u8RxCtrl = 0;
    uint32_t u32RxHpdPulses = 0;
    std::array<Tx, 2> tx;
    uint64_t u64Transfers = 0;
};

void set_default_world(Chip& c);

std::mutex s_mutex;
Chip& s_chip = *new Chip; // never destroyed: the kit may still run while the process ends
std::atomic<void (*)(int)> s_pfnSignalHook{nullptr};

// Which outputs send a signal, one bit each (output 4 bit 0); the caller
// holds s_mutex.
unsigned signals_locked()
{
    unsigned bits = 0;
    for (size_t i = 0; i < s_chip.tx.size(); ++i)
        bits |= (s_chip.tx[i].reg[GSVCHIP_TX_CTRL] & GSVCHIP_TX_TMDS_MUTE) == 0 ? 1u << i : 0;
    return bits;
}

// Tells the hook of each output whose signal differs between the two sets.
void signals_changed(unsigned before, unsigned after)
{
    void (*pfnHook)(int) = s_pfnSignalHook.load();
    for (size_t i = 0; i < s_chip.tx.size() && pfnHook != nullptr; ++i) {
        if (((before ^ after) >> i & 1u) != 0)
            pfnHook(static_cast<int>(4 + i));
    }
}

uint8_t source_status(const HOST_GSV_SOURCE_S& s)
{
    uint8_t v = 0;
    v |= s.bClock ? GSVCHIP_RX_CLOCK : 0;
    v |= s.bClock && s.bLocked ? GSVCHIP_RX_LOCKED : 0;
    v |= s.bClock && s.bEncrypted ? GSVCHIP_RX_ENCRYPTED : 0;
    v |= s.bHdmi ? GSVCHIP_RX_HDMI : 0;
    v |= s.bAvMute ? GSVCHIP_RX_AVMUTE | GSVCHIP_RX_GC_VALID : 0;
    return v;
}

void set_default_world(Chip& c)
{
    c.source = HOST_GSV_SOURCE_S{true, true, false, true, false, 0};
    c.tx[0].sink = HOST_GsvChip_DefaultSink();
    c.tx[1].sink = HOST_GSV_SINK_S{false, {}, -1, false, false};
}

Chip::Chip()
{
    set_default_world(*this);
}

// The byte a display answers at a DDC slave and offset; false for no answer.
bool ddc_byte(const HOST_GSV_SINK_S& sink, uint8_t u8Slave, uint8_t u8Offset, uint8_t* pu8Val)
{
    if (!sink.bPlugged)
        return false;
    if (u8Slave == 0xA0 && u8Offset < sink.edid.size()) {
        *pu8Val = sink.edid[u8Offset];
        return true;
    }
    if (u8Slave == 0x74 && sink.s32HdcpVersion >= 0) {
        *pu8Val = u8Offset == 0x50 ? static_cast<uint8_t>(sink.s32HdcpVersion) : 0;
        return true;
    }
    return false;
}

void tx_write(Tx& t, uint8_t u8Reg, uint8_t u8Val)
{
    switch (u8Reg) {
    case GSVCHIP_TX_MUTE_UPDATE:
        t.u32MuteUpdates += u8Val & 1u;
        return;
    case GSVCHIP_TX_PACKETS:
        t.u32PacketUpdates += u8Val & 1u;
        return;
    case GSVCHIP_TX_HDCP_START:
        t.reg[u8Reg] = u8Val;
        if (u8Val == 0)
            t.u8HdcpStatus = 0;
        else if (u8Val == 1)
            t.u8HdcpStatus = t.sink.bPlugged && t.sink.bHdcp14 ? 1 : GSVCHIP_HDCP_FAILED;
        else if (u8Val == 2)
            t.u8HdcpStatus = t.sink.bPlugged && t.sink.bHdcp22 ? 2 : GSVCHIP_HDCP_FAILED;
        return;
    case GSVCHIP_TX_DDC_CTRL: {
        t.reg[u8Reg] = u8Val & GSVCHIP_DDC_OPEN;
        if ((u8Val & (GSVCHIP_DDC_OPEN | GSVCHIP_DDC_READ)) != (GSVCHIP_DDC_OPEN | GSVCHIP_DDC_READ))
            return;
        uint8_t v = 0xFF;
        bool ack = ddc_byte(t.sink, t.reg[GSVCHIP_TX_DDC_SLAVE], t.reg[GSVCHIP_TX_DDC_OFFSET], &v);
        t.reg[GSVCHIP_TX_DDC_DATA] = ack ? v : 0xFF;
        t.reg[GSVCHIP_TX_DDC_STATUS] = ack ? 0 : 1;
        ++t.u32DdcReads;
        return;
    }
    case GSVCHIP_TX_HDCP_STATUS:
    case GSVCHIP_TX_DDC_DATA:
    case GSVCHIP_TX_DDC_STATUS:
    case GSVCHIP_TX_HPD:
        return; // read-only
    default:
        t.reg[u8Reg] = u8Val;
        return;
    }
}

uint8_t tx_read(const Tx& t, uint8_t u8Reg)
{
    switch (u8Reg) {
    case GSVCHIP_TX_HPD:
        return t.sink.bPlugged ? 1 : 0;
    case GSVCHIP_TX_HDCP_STATUS:
        return t.u8HdcpStatus;
    default:
        return t.reg[u8Reg];
    }
}

Tx* tx_of_page(uint8_t u8Page)
{
    if (u8Page == GSVCHIP_PAGE_TX4)
        return &s_chip.tx[0];
    if (u8Page == GSVCHIP_PAGE_TX5)
        return &s_chip.tx[1];
    return nullptr;
}

} // namespace

uint8_t HOST_GsvChip_Read(uint16_t u16Reg)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    ++s_chip.u64Transfers;
    uint8_t u8Page = static_cast<uint8_t>(u16Reg >> 8);
    uint8_t u8Reg = static_cast<uint8_t>(u16Reg);
    if (Tx* t = tx_of_page(u8Page))
        return tx_read(*t, u8Reg);
    switch (u8Page) {
    case GSVCHIP_PAGE_DEV:
        if (u8Reg == GSVCHIP_DEV_ID)
            return GSVCHIP_ID;
        if (u8Reg == GSVCHIP_DEV_REV)
            return 1;
        return s_chip.dev[u8Reg];
    case GSVCHIP_PAGE_RX:
        switch (u8Reg) {
        case GSVCHIP_RX_STATUS:
            return source_status(s_chip.source);
        case GSVCHIP_RX_DEPTH:
            return s_chip.source.u8DepthField & 3u;
        case GSVCHIP_RX_INT:
            return s_chip.u8RxInt;
        case GSVCHIP_RX_CTRL:
            return s_chip.u8RxCtrl;
        default:
            return 0;
        }
    case GSVCHIP_PAGE_RX_EDID:
        return s_chip.rxEdid[u8Reg];
    default:
        return 0;
    }
}

void HOST_GsvChip_Write(uint16_t u16Reg, uint8_t u8Val)
{
    uint8_t u8Page = static_cast<uint8_t>(u16Reg >> 8);
    uint8_t u8Reg = static_cast<uint8_t>(u16Reg);
    if (tx_of_page(u8Page) != nullptr) {
        unsigned before = 0;
        unsigned after = 0;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            ++s_chip.u64Transfers;
            before = signals_locked();
            tx_write(*tx_of_page(u8Page), u8Reg, u8Val);
            after = signals_locked();
        }
        signals_changed(before, after);
        return;
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    ++s_chip.u64Transfers;
    switch (u8Page) {
    case GSVCHIP_PAGE_DEV:
        if (u8Reg != GSVCHIP_DEV_ID && u8Reg != GSVCHIP_DEV_REV)
            s_chip.dev[u8Reg] = u8Val;
        break;
    case GSVCHIP_PAGE_RX:
        if (u8Reg == GSVCHIP_RX_INT) {
            s_chip.u8RxInt = static_cast<uint8_t>(s_chip.u8RxInt & ~u8Val);
        } else if (u8Reg == GSVCHIP_RX_CTRL) {
            if ((u8Val & GSVCHIP_RX_HPD) && !(s_chip.u8RxCtrl & GSVCHIP_RX_HPD))
                ++s_chip.u32RxHpdPulses;
            s_chip.u8RxCtrl = u8Val;
        }
        break;
    case GSVCHIP_PAGE_RX_EDID:
        s_chip.rxEdid[u8Reg] = u8Val;
        break;
    default:
        break;
    }
}

void HOST_GsvChip_SetSource(const HOST_GSV_SOURCE_S& stSource)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    uint8_t old = source_status(s_chip.source);
    uint8_t now = source_status(stSource);
    uint8_t changed = static_cast<uint8_t>(old ^ now);
    uint8_t ints = 0;
    ints |= (changed & GSVCHIP_RX_AVMUTE) ? 0x01 : 0;
    ints |= (changed & GSVCHIP_RX_HDMI) ? 0x02 : 0;
    ints |= ((s_chip.source.u8DepthField ^ stSource.u8DepthField) & 3u) ? 0x04 : 0;
    ints |= (now & GSVCHIP_RX_GC_VALID) && (changed & GSVCHIP_RX_AVMUTE) ? 0x08 : 0;
    ints |= changed != 0 ? 0x10 : 0;
    s_chip.u8RxInt |= ints;
    s_chip.source = stSource;
}

void HOST_GsvChip_SetSink(int s32Port, const HOST_GSV_SINK_S& stSink)
{
    if (s32Port != 4 && s32Port != 5)
        return;
    std::lock_guard<std::mutex> lock(s_mutex);
    Tx& t = s_chip.tx[static_cast<size_t>(s32Port - 4)];
    t.sink = stSink;
    if (!stSink.bPlugged) {
        t.u8HdcpStatus = 0;
        t.reg[GSVCHIP_TX_HDCP_START] = 0;
    }
}

std::vector<uint8_t> HOST_GsvChip_DefaultEdid(void)
{
    std::vector<uint8_t> e(256, 0);
    const uint8_t base[] = {
        0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, // header
        0x4B, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, // "RXD", product 1, no serial
        0x01, 0x1E, 0x01, 0x03, 0x80, 0x35, 0x1E, 0x78, // week 1 of 2020, EDID 1.3, digital, 53 x 30 cm
        0x0A, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, // features and chromaticity
        0x0F, 0x50, 0x54, 0x21, 0x08, 0x00, 0x01, 0x01, // established timings, standard timings
        0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
        // 1920 x 1080 at 148.5 MHz, 280/45 blanking, 88/44 and 4/5 sync
        0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C, 0x45, 0x00, 0x13, 0x2B, 0x21, 0x00, 0x00, 0x1E,
        // monitor name
        0x00, 0x00, 0x00, 0xFC, 0x00, 'R', 'X', ' ', 'D', 'I', 'S', 'P', 'L', 'A', 'Y', 0x0A, 0x20, 0x20,
        // range limits 56-76 Hz, 30-83 kHz, 170 MHz
        0x00, 0x00, 0x00, 0xFD, 0x00, 0x38, 0x4C, 0x1E, 0x53, 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
        // unused descriptor
        0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x01, // one extension
    };
    static_assert(sizeof base == 127, "the base block up to its checksum");
    memcpy(e.data(), base, sizeof base);
    const uint8_t ext[] = {
        0x02, 0x03, 0x17, 0x70, // CTA extension, revision 3, descriptors at 23, audio and YCbCr
        0x42, 0x90, 0x04,       // video: 1080p60 (native), 720p60
        0x23, 0x09, 0x07, 0x07, // audio: 2-channel PCM, 32-48 kHz, 16-24 bits
        0x83, 0x01, 0x00, 0x00, // speakers: front left and right
        0x67, 0x03, 0x0C, 0x00, // HDMI vendor block
        0x10, 0x00,             // physical address 1.0.0.0
        0x30, 0x21,             // 30- and 36-bit colour, 165 MHz
    };
    memcpy(e.data() + 128, ext, sizeof ext);
    for (int block = 0; block < 2; ++block) {
        uint8_t sum = 0;
        for (int i = 0; i < 127; ++i)
            sum = static_cast<uint8_t>(sum + e[static_cast<size_t>(block * 128 + i)]);
        e[static_cast<size_t>(block * 128 + 127)] = static_cast<uint8_t>(0x100 - sum);
    }
    return e;
}

HOST_GSV_SINK_S HOST_GsvChip_DefaultSink(void)
{
    return HOST_GSV_SINK_S{true, HOST_GsvChip_DefaultEdid(), 0, true, false};
}

HOST_GSV_STATE_S HOST_GsvChip_State(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    HOST_GSV_STATE_S st{};
    st.bSetUp = s_chip.dev[GSVCHIP_DEV_SETUP];
    st.bRxHpd = s_chip.u8RxCtrl & GSVCHIP_RX_HPD;
    st.u32RxHpdPulses = s_chip.u32RxHpdPulses;
    memcpy(st.au8RxEdid, s_chip.rxEdid.data(), sizeof st.au8RxEdid);
    for (size_t i = 0; i < 2; ++i) {
        const Tx& t = s_chip.tx[i];
        HOST_GSV_TX_STATE_S& o = st.astTx[i];
        o.u8Ctrl = t.reg[GSVCHIP_TX_CTRL];
        o.u8VideoSrc = t.reg[GSVCHIP_TX_VIDEO_SRC];
        o.u8AudioSrc = t.reg[GSVCHIP_TX_AUDIO_SRC];
        o.u8Depth = t.reg[GSVCHIP_TX_DEPTH];
        o.u8HdcpStatus = t.u8HdcpStatus;
        o.bDdcOpen = (t.reg[GSVCHIP_TX_DDC_CTRL] & GSVCHIP_DDC_OPEN) ? 1 : 0;
        o.u32MuteUpdates = t.u32MuteUpdates;
        o.u32PacketUpdates = t.u32PacketUpdates;
        o.u32DdcReads = t.u32DdcReads;
    }
    st.u64Transfers = s_chip.u64Transfers;
    return st;
}

void HOST_GsvChip_Reset(void)
{
    unsigned before = 0;
    unsigned after = 0;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        before = signals_locked();
        s_chip.dev.fill(0);
        s_chip.rxEdid.fill(0);
        s_chip.u8RxInt = 0;
        s_chip.u8RxCtrl = 0;
        s_chip.u32RxHpdPulses = 0;
        for (Tx& t : s_chip.tx)
            t = Tx{};
        s_chip.u64Transfers = 0;
        set_default_world(s_chip);
        after = signals_locked();
    }
    signals_changed(before, after);
}

bool HOST_GsvChip_TxSignal(int s32Port)
{
    if (s32Port != 4 && s32Port != 5)
        return false;
    std::lock_guard<std::mutex> lock(s_mutex);
    return (signals_locked() >> (s32Port - 4) & 1u) != 0;
}

void HOST_GsvChip_SetSignalHook(void (*pfnHook)(int s32Port))
{
    s_pfnSignalHook = pfnHook;
}
