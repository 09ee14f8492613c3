// Media platform stand-in: the two audio output devices.
//
// An enabled device has a thread ("ao_dev<n>") that plays its channels'
// queues in real time: a frame stays queued (and counts as busy) until it
// has played to its end, frame after frame without a gap while the queue
// holds more; a channel whose queue runs dry waits for the next frame. The
// pace is the device's rate scaled by its audio clock word in the register
// space, which the device reads as each frame starts, so that a program that
// trims the clock word sees its queues fill or drain accordingly. What
// channel 0 plays can be written to a WAV file (host_media.h).
//
// Threads: senders (the system's threads and the audio decoder's) queue
// frames; the device's thread plays them and writes the recording. All of it
// runs under the audio-output mutex, which a sender waiting for room and the
// player waiting for the next frame's end release. The player is joined by
// the disable without the mutex; a generation count tells a player that its
// device went down even when the device comes up again before it looks.
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "platform/media/mp_internal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxFrameBytes = 16384; // of one channel
constexpr uint32_t kWavHeader = 44;

struct ClockRow {
    uint32_t u32Rate;
    uint32_t u32Nominal;
};
constexpr ClockRow kClockRows[] = {{48000, 0x200000}, {44100, 0x1D6666}, {32000, 0x155555}, {16000, 0x155555}};

uint32_t nominal_word(uint32_t u32Rate)
{
    for (const ClockRow& r : kClockRows)
        if (r.u32Rate == u32Rate)
            return r.u32Nominal;
    return 0;
}

bool supported_rate(uint32_t u32Rate)
{
    static const uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 96000};
    return std::find(std::begin(kRates), std::end(kRates), u32Rate) != std::end(kRates);
}

void put_le(uint8_t* p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 16-bit PCM WAV record of the host layer whose header follows its data.
class WavFile {
  public:
    bool open(const char* pszRecord, uint32_t u32Rate, uint32_t u32Chans)
    {
        fd_ = HOST_Fd(HOST_OpenRecord(pszRecord, O_RDWR | O_CREAT | O_TRUNC));
        u32Rate_ = u32Rate;
        u32Chans_ = u32Chans;
        u32Data_ = 0;
        return fd_ && write_header();
    }
    void close() { fd_.reset(); }
    bool is_open() const { return static_cast<bool>(fd_); }
    bool holds(uint32_t u32Rate, uint32_t u32Chans) const
    {
        return is_open() && u32Rate_ == u32Rate && u32Chans_ == u32Chans;
    }

    void append(const std::vector<int16_t>& samples)
    {
        if (!fd_)
            return;
        std::vector<uint8_t> bytes(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); ++i)
            put_le(&bytes[i * 2], static_cast<uint16_t>(samples[i]), 2);
        if (pwrite(fd_.get(), bytes.data(), bytes.size(), kWavHeader + u32Data_) !=
            static_cast<ssize_t>(bytes.size())) {
            close(); // a recording with a hole would be worse than none
            return;
        }
        u32Data_ += static_cast<uint32_t>(bytes.size());
        write_header();
    }

  private:
    bool write_header()
    {
        uint8_t h[kWavHeader];
        memcpy(h, "RIFF", 4);
        put_le(h + 4, 36 + u32Data_, 4);
        memcpy(h + 8, "WAVEfmt ", 8);
        put_le(h + 16, 16, 4);
        put_le(h + 20, 1, 2); // linear PCM
        put_le(h + 22, u32Chans_, 2);
        put_le(h + 24, u32Rate_, 4);
        put_le(h + 28, u32Rate_ * u32Chans_ * 2, 4);
        put_le(h + 32, u32Chans_ * 2, 2);
        put_le(h + 34, 16, 2);
        memcpy(h + 36, "data", 4);
        put_le(h + 40, u32Data_, 4);
        return pwrite(fd_.get(), h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
    }

    HOST_Fd fd_;
    uint32_t u32Rate_ = 0;
    uint32_t u32Chans_ = 0;
    uint32_t u32Data_ = 0;
};

// One queued frame in the device's layout: interleaved when it is stereo.
struct Frame {
    std::vector<int16_t> samples;
    uint32_t u32PerChannel;
};

struct AoChn {
    bool bEnabled = false;
    std::deque<Frame> queue;
    bool bPlaying = false; // the head frame is playing
    Clock::time_point end; // when it has played
    uint32_t u32Enables = 0;
    uint32_t u32Disables = 0;
    uint32_t u32Played = 0;
    uint64_t u64Samples = 0;
};

struct AoDev {
    bool bPubSet = false;
    bool bEnabled = false;
    uint32_t u32PubSets = 0;
    MPI_AIO_ATTR_S stAttr{};
    std::array<AoChn, MPI_AO_MAX_CHN> chn;
    uint32_t u32Gen = 0; // raised by every enable and disable
    bool bHold = false;
    double dRate = 0;
    std::thread player;
    std::condition_variable cvWork;  // the player: a new frame, a hold, the end
    std::condition_variable cvSpace; // senders: room in a queue, the end
    bool bRecord = false;
    WavFile wav;
};

std::mutex& s_aoMutex = *new std::mutex;
// Guarded by s_aoMutex; never destroyed, like the rest of the stand-in.
std::array<AoDev, MPI_AO_MAX_DEV>& s_ao = *new std::array<AoDev, MPI_AO_MAX_DEV>;

int32_t ao_err(uint32_t e)
{
    return mp::code(MPI_MOD_AO, e);
}

bool bad_dev(int32_t s32Dev)
{
    return s32Dev < 0 || s32Dev >= MPI_AO_MAX_DEV;
}

uint32_t channels_of(const MPI_AIO_ATTR_S& a)
{
    return a.u32ChnCnt / (a.enSoundmode + 1);
}

uint32_t wav_channels(const MPI_AIO_ATTR_S& a)
{
    return a.enSoundmode == MPI_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
}

std::string wav_record(int32_t s32Dev)
{
    return "ao" + std::to_string(s32Dev) + ".wav";
}

// Opens the recording for the device's format unless it holds it already.
void start_recording_locked(int32_t s32Dev, AoDev& d)
{
    uint32_t u32Chans = wav_channels(d.stAttr);
    if (!d.wav.holds(d.stAttr.enSamplerate, u32Chans))
        d.wav.open(wav_record(s32Dev).c_str(), d.stAttr.enSamplerate, u32Chans);
}

// The rate the device plays at: its own, scaled by its clock word.
double play_rate(int32_t s32Dev, const MPI_AIO_ATTR_S& a)
{
    double rate = a.enSamplerate;
    uint32_t nominal = nominal_word(a.enSamplerate);
    uint32_t word = 0;
    if (nominal == 0 || mp::reg_read(HOST_AO_CLOCK_WORD[s32Dev], &word) != 0 || word == 0)
        return rate;
    return std::clamp(rate * word / nominal, rate / 2, rate * 2);
}

Clock::duration length_of(const Frame& f, double dRate)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(f.u32PerChannel / dRate));
}

void clear_chn_locked(AoChn& c)
{
    c.queue.clear();
    c.bPlaying = false;
}

void run_player(int32_t s32Dev, uint32_t u32Gen)
{
    char name[16];
    snprintf(name, sizeof name, "ao_dev%d", static_cast<int>(s32Dev));
    mp::name_thread(name);
    std::unique_lock<std::mutex> lock(s_aoMutex);
    AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    while (d.u32Gen == u32Gen) {
        Clock::time_point next = Clock::time_point::max();
        if (!d.bHold) {
            // The clock word is read without the lock, which senders need;
            // the attributes cannot change while the device is up.
            const MPI_AIO_ATTR_S stAttr = d.stAttr;
            lock.unlock();
            double dRate = play_rate(s32Dev, stAttr);
            lock.lock();
            if (d.u32Gen != u32Gen)
                break;
            d.dRate = dRate;
            Clock::time_point now = Clock::now();
            for (size_t i = 0; i < d.chn.size(); ++i) {
                AoChn& c = d.chn[i];
                while (c.bPlaying && c.end <= now) {
                    Frame& f = c.queue.front();
                    if (i == 0 && d.bRecord)
                        d.wav.append(f.samples);
                    ++c.u32Played;
                    c.u64Samples += f.u32PerChannel;
                    c.queue.pop_front();
                    d.cvSpace.notify_all();
                    c.bPlaying = !c.queue.empty();
                    if (c.bPlaying) // the next frame follows without a gap
                        c.end += length_of(c.queue.front(), d.dRate);
                }
                if (!c.bPlaying && !c.queue.empty()) {
                    c.bPlaying = true;
                    c.end = now + length_of(c.queue.front(), d.dRate);
                }
                if (c.bPlaying)
                    next = std::min(next, c.end);
            }
        }
        if (next == Clock::time_point::max())
            d.cvWork.wait(lock);
        else
            d.cvWork.wait_until(lock, next);
    }
}

// Takes the device down; the caller holds the lock, which is released while
// the player is joined.
void disable_locked(std::unique_lock<std::mutex>& lock, AoDev& d)
{
    if (!d.bEnabled)
        return;
    d.bEnabled = false;
    ++d.u32Gen;
    d.dRate = 0;
    for (AoChn& c : d.chn) {
        clear_chn_locked(c);
        c.bEnabled = false;
    }
    std::thread player = std::move(d.player);
    d.cvWork.notify_all();
    d.cvSpace.notify_all();
    lock.unlock();
    if (player.joinable())
        player.join();
    lock.lock();
}

bool sys_ready()
{
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    return mp::sys_ready_locked();
}

// The frame's samples in the device's layout; a mono frame plays on both
// sides of a stereo device.
int32_t to_frame(const MPI_AUDIO_FRAME_S& f, bool bStereoDev, Frame* pOut)
{
    if (f.enBitwidth != MPI_AUDIO_BIT_WIDTH_16 || f.enSoundmode > MPI_AUDIO_SOUND_MODE_STEREO || f.u32Len == 0 ||
        f.u32Len % 2 != 0 || f.u32Len > kMaxFrameBytes)
        return ao_err(MPI_EILLEGAL_PARAM);
    bool bStereo = f.enSoundmode == MPI_AUDIO_SOUND_MODE_STEREO;
    if (f.pVirAddr[0] == nullptr || (bStereo && f.pVirAddr[1] == nullptr))
        return ao_err(MPI_ENULL_PTR);
    if (bStereo && !bStereoDev)
        return ao_err(MPI_EILLEGAL_PARAM);
    uint32_t n = f.u32Len / 2;
    std::vector<int16_t> left(n);
    std::vector<int16_t> right;
    memcpy(left.data(), f.pVirAddr[0], f.u32Len);
    if (bStereo) {
        right.resize(n);
        memcpy(right.data(), f.pVirAddr[1], f.u32Len);
    }
    pOut->u32PerChannel = n;
    if (!bStereoDev) {
        pOut->samples = std::move(left);
        return 0;
    }
    const std::vector<int16_t>& r = bStereo ? right : left;
    pOut->samples.resize(static_cast<size_t>(n) * 2);
    for (uint32_t i = 0; i < n; ++i) {
        pOut->samples[i * 2] = left[i];
        pOut->samples[i * 2 + 1] = r[i];
    }
    return 0;
}

} // namespace

int32_t HI_MPI_AO_SetPubAttr(int32_t s32Dev, const MPI_AIO_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return ao_err(MPI_ENULL_PTR);
    if (bad_dev(s32Dev))
        return ao_err(MPI_EINVAL_DEV);
    const MPI_AIO_ATTR_S& a = *pstAttr;
    if (!supported_rate(a.enSamplerate) || a.enBitwidth > MPI_AUDIO_BIT_WIDTH_24 || a.enWorkmode > 2 ||
        a.enSoundmode > MPI_AUDIO_SOUND_MODE_STEREO || a.u32FrmNum < 2 || a.u32FrmNum > 50 || a.u32PtNumPerFrm < 80 ||
        a.u32PtNumPerFrm > 2048 || a.u32ChnCnt < 1 || a.u32ChnCnt > 2 || channels_of(a) == 0)
        return ao_err(MPI_EILLEGAL_PARAM);
    if (a.enBitwidth != MPI_AUDIO_BIT_WIDTH_16)
        return ao_err(MPI_ENOT_SUPPORT); // the stand-in plays 16-bit samples only
    if (!sys_ready())
        return ao_err(MPI_ENOT_READY);
    std::lock_guard<std::mutex> lock(s_aoMutex);
    AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    if (d.bEnabled)
        return ao_err(MPI_ENOT_PERM);
    d.stAttr = a;
    d.bPubSet = true;
    ++d.u32PubSets;
    return 0;
}

int32_t HI_MPI_AO_GetPubAttr(int32_t s32Dev, MPI_AIO_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return ao_err(MPI_ENULL_PTR);
    if (bad_dev(s32Dev))
        return ao_err(MPI_EINVAL_DEV);
    std::lock_guard<std::mutex> lock(s_aoMutex);
    const AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    if (!d.bPubSet)
        return ao_err(MPI_ENOT_CONFIG);
    *pstAttr = d.stAttr;
    return 0;
}

int32_t HI_MPI_AO_Enable(int32_t s32Dev)
{
    MP_FAULT_CHECK();
    if (bad_dev(s32Dev))
        return ao_err(MPI_EINVAL_DEV);
    if (!sys_ready())
        return ao_err(MPI_ENOT_READY);
    std::lock_guard<std::mutex> lock(s_aoMutex);
    AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    if (!d.bPubSet)
        return ao_err(MPI_ENOT_CONFIG);
    if (d.bEnabled)
        return 0;
    // The device's clock is set for its rate as it comes up.
    if (uint32_t u32Word = nominal_word(d.stAttr.enSamplerate))
        mp::reg_write(HOST_AO_CLOCK_WORD[s32Dev], u32Word);
    if (d.bRecord)
        start_recording_locked(s32Dev, d);
    d.bEnabled = true;
    d.dRate = d.stAttr.enSamplerate;
    uint32_t u32Gen = ++d.u32Gen;
    d.player = std::thread(run_player, s32Dev, u32Gen);
    return 0;
}

int32_t HI_MPI_AO_Disable(int32_t s32Dev)
{
    MP_FAULT_CHECK();
    if (bad_dev(s32Dev))
        return ao_err(MPI_EINVAL_DEV);
    std::unique_lock<std::mutex> lock(s_aoMutex);
    disable_locked(lock, s_ao[static_cast<size_t>(s32Dev)]);
    return 0;
}

int32_t HI_MPI_AO_EnableChn(int32_t s32Dev, int32_t s32Chn)
{
    MP_FAULT_CHECK();
    if (bad_dev(s32Dev))
        return ao_err(MPI_EINVAL_DEV);
    std::lock_guard<std::mutex> lock(s_aoMutex);
    AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    if (!d.bEnabled)
        return ao_err(MPI_ENOT_PERM);
    if (s32Chn < 0 || static_cast<uint32_t>(s32Chn) >= channels_of(d.stAttr))
        return ao_err(MPI_EINVAL_CHN);
    AoChn& c = d.chn[static_cast<size_t>(s32Chn)];
    c.bEnabled = true;
    ++c.u32Enables;
    return 0;
}

int32_t HI_MPI_AO_DisableChn(int32_t s32Dev, int32_t s32Chn)
{
    MP_FAULT_CHECK();
    if (bad_dev(s32Dev))
        return ao_err(MPI_EINVAL_DEV);
    std::lock_guard<std::mutex> lock(s_aoMutex);
    AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    if (!d.bPubSet)
        return ao_err(MPI_ENOT_CONFIG);
    if (s32Chn < 0 || static_cast<uint32_t>(s32Chn) >= channels_of(d.stAttr))
        return ao_err(MPI_EINVAL_CHN);
    AoChn& c = d.chn[static_cast<size_t>(s32Chn)];
    clear_chn_locked(c);
    c.bEnabled = false;
    ++c.u32Disables;
    d.cvSpace.notify_all();
    return 0;
}

int32_t HI_MPI_AO_SendFrame(int32_t s32Dev, int32_t s32Chn, const MPI_AUDIO_FRAME_S* pstFrame, int32_t s32MilliSec)
{
    MP_FAULT_CHECK();
    if (pstFrame == nullptr)
        return ao_err(MPI_ENULL_PTR);
    return mp::ao_send(s32Dev, s32Chn, *pstFrame, s32MilliSec);
}

int32_t HI_MPI_AO_QueryChnStat(int32_t s32Dev, int32_t s32Chn, MPI_AO_CHN_STATE_S* pstStatus)
{
    MP_FAULT_CHECK();
    if (pstStatus == nullptr)
        return ao_err(MPI_ENULL_PTR);
    if (bad_dev(s32Dev))
        return ao_err(MPI_EINVAL_DEV);
    if (s32Chn < 0 || s32Chn >= MPI_AO_MAX_CHN)
        return ao_err(MPI_EINVAL_CHN);
    std::lock_guard<std::mutex> lock(s_aoMutex);
    const AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    if (!d.bPubSet)
        return ao_err(MPI_ENOT_CONFIG);
    if (!d.bEnabled)
        return ao_err(MPI_ENOT_PERM);
    // A stereo device plays both sides of its frames from channel 0's queue,
    // which both channels report.
    size_t idx = d.stAttr.enSoundmode == MPI_AUDIO_SOUND_MODE_STEREO ? 0 : static_cast<size_t>(s32Chn);
    uint32_t busy = static_cast<uint32_t>(d.chn[idx].queue.size());
    *pstStatus = MPI_AO_CHN_STATE_S{d.stAttr.u32FrmNum, d.stAttr.u32FrmNum - busy, busy};
    return 0;
}

namespace mp {

int32_t ao_send(int32_t s32Dev, int32_t s32Chn, const MPI_AUDIO_FRAME_S& stFrame, int32_t s32MilliSec)
{
    if (bad_dev(s32Dev))
        return ao_err(MPI_EINVAL_DEV);
    if (s32Chn < 0 || s32Chn >= MPI_AO_MAX_CHN)
        return ao_err(MPI_EINVAL_CHN);
    bool bStereoDev = false;
    uint32_t u32Gen = 0;
    {
        std::lock_guard<std::mutex> lock(s_aoMutex);
        const AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
        if (!d.bEnabled)
            return ao_err(MPI_ENOT_PERM);
        bStereoDev = d.stAttr.enSoundmode == MPI_AUDIO_SOUND_MODE_STEREO;
        u32Gen = d.u32Gen;
    }
    // The samples are copied without the lock; the device is checked again.
    Frame frame;
    if (int32_t s32Ret = to_frame(stFrame, bStereoDev, &frame))
        return s32Ret;

    std::unique_lock<std::mutex> lock(s_aoMutex);
    AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    AoChn& c = d.chn[static_cast<size_t>(s32Chn)];
    auto deadline = Clock::now() + std::chrono::milliseconds(s32MilliSec > 0 ? s32MilliSec : 0);
    for (;;) {
        // The device may have gone down, or come up in another layout.
        if (!d.bEnabled || d.u32Gen != u32Gen || !c.bEnabled)
            return ao_err(MPI_ENOT_PERM);
        if (c.queue.size() < d.stAttr.u32FrmNum)
            break;
        if (s32MilliSec == 0)
            return ao_err(MPI_EBUF_FULL);
        if (s32MilliSec < 0)
            d.cvSpace.wait(lock);
        else if (d.cvSpace.wait_until(lock, deadline) == std::cv_status::timeout)
            return ao_err(MPI_EBUF_FULL);
    }
    c.queue.push_back(std::move(frame));
    d.cvWork.notify_all();
    return 0;
}

void ao_teardown()
{
    std::unique_lock<std::mutex> lock(s_aoMutex);
    for (AoDev& d : s_ao) {
        disable_locked(lock, d);
        d.bPubSet = false;
        d.stAttr = MPI_AIO_ATTR_S{};
    }
}

} // namespace mp

HOST_AO_STATE_S HOST_Media_AoState(int32_t s32Dev)
{
    HOST_AO_STATE_S st{};
    if (bad_dev(s32Dev))
        return st;
    std::lock_guard<std::mutex> lock(s_aoMutex);
    const AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    st.bPubSet = d.bPubSet;
    st.bEnabled = d.bEnabled;
    st.u32PubSets = d.u32PubSets;
    st.stAttr = d.stAttr;
    st.dRateHz = d.dRate;
    for (size_t i = 0; i < d.chn.size(); ++i) {
        const AoChn& c = d.chn[i];
        st.astChn[i] = HOST_AO_CHN_STATE_S{
            c.bEnabled, c.u32Enables, c.u32Disables, static_cast<uint32_t>(c.queue.size()), c.u32Played, c.u64Samples};
    }
    return st;
}

void HOST_Media_AoHold(int32_t s32Dev, bool bHold)
{
    if (bad_dev(s32Dev))
        return;
    std::lock_guard<std::mutex> lock(s_aoMutex);
    AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    d.bHold = bHold;
    for (AoChn& c : d.chn)
        c.bPlaying = false; // a held clock starts the frame afresh
    d.cvWork.notify_all();
}

int HOST_Media_AoRecord(int32_t s32Dev, bool bOn)
{
    if (bad_dev(s32Dev))
        return -1;
    std::lock_guard<std::mutex> lock(s_aoMutex);
    AoDev& d = s_ao[static_cast<size_t>(s32Dev)];
    d.bRecord = bOn;
    d.wav.close();
    if (bOn && d.bEnabled) {
        start_recording_locked(s32Dev, d);
        return d.wav.is_open() ? 0 : -1;
    }
    return 0;
}
