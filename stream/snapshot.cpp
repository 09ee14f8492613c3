// Snapshots and the UDP snapshot service (see snapshot.h).
//
// Threads. "Snapshot" takes the snapshots; the JPEG encoder's callback and the
// file writer (Media/jpeg_snap.h) run on it. "UDPServer" serves them. They
// meet only at "/tmp/snap.jpg" and g_SnapMutex: the writer holds the mutex
// while it replaces the file; the service only tries it, so a request that
// comes during a replacement gets the previous reply again (or nothing once
// the snapshot is no longer valid). The stream state, pause and mute flags
// are atomics of other threads. Everything else here belongs to one thread.
//
// The service answers a small datagram, whose sender address anyone can
// forge, with a picture a thousand times its size. Its replies are therefore
// held to one datagram each, to a rate per asking address and in total, and
// to a byte budget in total (token buckets on the playback's clock, which
// tests replace); refused requests are only counted in a rate-limited log
// line. Its socket is the box's own: no second process can bind beside it
// and take the requests.
#include "stream/snapshot.h"

#include "Media/hi_media.h"
#include "Media/jpeg_snap.h"
#include "Protocol/aes_cbc.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_net.h"
#include "platform/host_root.h"
#include "stream/media_ctrl.h"
#include "stream/rtsp_callbacks.h"
#include "stream/stream.h"
#include "stream/stream_clock.h"
#include "stream/stream_internal.h"
#include "stream/stream_thread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t kTickMs = 500;
constexpr uint32_t kTicksPerSnap = 3;
constexpr const char kRequest[] = "ss get snap!";
constexpr size_t kRequestLen = 2048;
// The encrypted head: the 128 bytes and a whole block of padding.
constexpr uint32_t kHeadPadded = MAIN_SNAP_HEAD_LEN + 16;
// The largest file that fits one reply, and one byte more to see a larger one.
constexpr uint32_t kFileMax = MAIN_SNAP_REPLY_MAX - MAIN_SNAP_REPLY_HEAD - (kHeadPadded - MAIN_SNAP_HEAD_LEN);
constexpr uint32_t kFileRead = kFileMax + 1;
constexpr int kPollMs = 1000;

MAIN_StreamThread s_snapThread;
// The service outlives the run flag, as on the box it lives until the reboot.
MAIN_StreamThread s_udpThread(false);

// ---- snapshots ----

void put_u32le(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- the service ----

struct Service {
    std::unique_ptr<uint8_t[]> file{new uint8_t[kFileRead]};
    std::unique_ptr<uint8_t[]> reply{new uint8_t[MAIN_SNAP_REPLY_MAX]};
    uint32_t u32LastLen = 0;
    MAIN_SnapLimits limits{MAIN_Stream_NowUs()};
    HOST_Fd sock;
};

enum class Open { Ok, NoAddress, Failed };

// The socket on port 6888 of the box interface's address.
Open open_socket(Service& sv)
{
    HOST_Fd sock(HOST_ListenSocket("eth0", SOCK_DGRAM, MAIN_SNAP_UDP_PORT));
    if (!sock && (errno == ENODEV || errno == EADDRNOTAVAIL))
        return Open::NoAddress;
    if (!sock) {
        MAIN_Log_Printf("[%s]: bind,%s\n", strerror(errno));
        return Open::Failed;
    }
    MAIN_Log_Printf("[%s]: UDPServer port:%d\n", static_cast<int>(MAIN_SNAP_UDP_PORT));
    sv.sock = std::move(sock);
    return Open::Ok;
}

void refused(const sockaddr_in& stFrom, const char* pszWhy)
{
    char azFrom[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &stFrom.sin_addr, azFrom, sizeof azFrom);
    MAIN_Log_Limited("[%s]: snapshot request of %s refused: %s\n", azFrom, pszWhy);
}

// Sends a reply of `u32Len` bytes, when the byte budget has room for it.
void send_reply(Service& sv, uint32_t u32Len, const sockaddr_in& stTo)
{
    if (!sv.limits.Spend(u32Len, MAIN_Stream_NowUs())) {
        refused(stTo, "byte budget spent");
        return;
    }
    sendto(sv.sock.get(), sv.reply.get(), u32Len, 0, reinterpret_cast<const sockaddr*>(&stTo), sizeof stTo);
}

// One request datagram from `stFrom`.
void answer(Service& sv, const sockaddr_in& stFrom)
{
    if (!sv.limits.Admit(stFrom.sin_addr.s_addr, MAIN_Stream_NowUs())) {
        refused(stFrom, "too many");
        return;
    }
    std::unique_lock<MAIN_RankedMutex> lock(g_SnapMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // The writer is replacing the file: the last picture again, unless
        // the snapshot is no longer valid.
        if (g_bSnapValid != 1)
            sv.u32LastLen = 0;
        else if (sv.u32LastLen != 0)
            send_reply(sv, sv.u32LastLen, stFrom);
        return;
    }
    HOST_Fd fd(HOST_OpenFile("/tmp/snap.jpg", O_RDONLY));
    if (!fd)
        return;
    long n = MAIN_ReadUpTo(fd.get(), sv.file.get(), kFileRead);
    fd.reset();
    lock.unlock();
    if (n >= 0 && n <= static_cast<long>(MAIN_SNAP_HEAD_LEN)) {
        MAIN_Log_Limited("[%s]: fread ret %d too small!!!\n", static_cast<int>(n));
        return;
    }
    if (n < 0 || static_cast<size_t>(n) > kFileMax) {
        MAIN_Log_Limited("[%s]: snapshot of more than %u bytes: no reply\n", static_cast<unsigned>(kFileMax));
        return;
    }
    int s32Len = MAIN_Snap_BuildReply(sv.file.get(), static_cast<uint32_t>(n), sv.reply.get(), MAIN_SNAP_REPLY_MAX);
    if (s32Len < 0)
        return;
    sv.u32LastLen = static_cast<uint32_t>(s32Len);
    send_reply(sv, sv.u32LastLen, stFrom);
}

} // namespace

// ---- rate limits ----

namespace {

constexpr int64_t kMillionths = 1000000;

} // namespace

void MAIN_SnapLimits::Bucket::Fill(int64_t s64NowUs, uint32_t u32PerS, uint32_t u32Burst)
{
    // A second holds a million microseconds: `u32PerS` per second is exactly
    // that many millionths per microsecond.
    const int64_t s64Full = int64_t{u32Burst} * kMillionths;
    if (s64NowUs > s64LastUs) {
        const int64_t s64Elapsed = s64NowUs - s64LastUs;
        const int64_t s64Gain = s64Elapsed >= s64Full / u32PerS + 1 ? s64Full : s64Elapsed * u32PerS;
        s64Credit = std::min(s64Full, s64Credit + s64Gain);
    }
    s64LastUs = s64NowUs;
}

bool MAIN_SnapLimits::Bucket::Take(uint32_t u32Units)
{
    const int64_t s64Cost = int64_t{u32Units} * kMillionths;
    if (s64Credit < s64Cost)
        return false;
    s64Credit -= s64Cost;
    return true;
}

MAIN_SnapLimits::MAIN_SnapLimits(int64_t s64NowUs)
    : total_{int64_t{MAIN_SNAP_TOTAL_BURST} * kMillionths, s64NowUs},
      bytes_{int64_t{MAIN_SNAP_BYTES_BURST} * kMillionths, s64NowUs}
{
}

bool MAIN_SnapLimits::Admit(uint32_t u32Addr, int64_t s64NowUs)
{
    total_.Fill(s64NowUs, MAIN_SNAP_TOTAL_PER_S, MAIN_SNAP_TOTAL_BURST);
    Source& s = source(u32Addr, s64NowUs);
    s.stBucket.Fill(s64NowUs, MAIN_SNAP_SOURCE_PER_S, MAIN_SNAP_SOURCE_BURST);
    s.s64UsedUs = s64NowUs;
    if (s.stBucket.s64Credit < kMillionths || total_.s64Credit < kMillionths)
        return false;
    return s.stBucket.Take(1) && total_.Take(1);
}

bool MAIN_SnapLimits::Spend(uint32_t u32Bytes, int64_t s64NowUs)
{
    bytes_.Fill(s64NowUs, MAIN_SNAP_BYTES_PER_S, MAIN_SNAP_BYTES_BURST);
    return bytes_.Take(u32Bytes);
}

// The table of addresses is small and fixed: when it is full, the address
// asked least recently gives its place up (its bucket would have filled up
// anyway by then, or the total limits hold whoever cycles through addresses).
MAIN_SnapLimits::Source& MAIN_SnapLimits::source(uint32_t u32Addr, int64_t s64NowUs)
{
    Source* pOldest = &sources_[0];
    for (Source& s : sources_) {
        if (s.bUsed && s.u32Addr == u32Addr)
            return s;
        if (!s.bUsed || (pOldest->bUsed && s.s64UsedUs < pOldest->s64UsedUs))
            pOldest = &s;
    }
    *pOldest = Source{true, u32Addr, s64NowUs, Bucket{int64_t{MAIN_SNAP_SOURCE_BURST} * kMillionths, s64NowUs}};
    return *pOldest;
}

int MAIN_Media_SnapCallback(int32_t s32User, VENC_STREAM_S* pstStream)
{
    (void)s32User;
    MAIN_Snap_SaveJpeg(pstStream);
    return 0;
}

int MAIN_Media_SnapShot(void)
{
    const int32_t s32Chn = g_stMediaAttr.VdecChn;
    int s32Ret = HI_Media_Vdec_BindVpss(s32Chn, MAIN_SNAP_VPSS_GRP);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_Media_Vdec_BindVpss failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    s32Ret = HI_Media_SnapShot(MAIN_SNAP_VENC_CHN);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: HI_Media_SnapShot failed with %#x!\n", static_cast<unsigned>(s32Ret));
    s32Ret = HI_Media_Vdec_UnBindVpss(s32Chn, MAIN_SNAP_VPSS_GRP);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_Media_Vdec_UnBindVpss failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

void* MAIN_Snapshot_Thread(void* pArg)
{
    (void)pArg;
    prctl(PR_SET_NAME, "Snapshot");
    uint32_t u32Tick = 0;
    while (s_snapThread.Running()) {
        if (g_enStreamState == MAIN_STATE_LOOP) {
            if (u32Tick + 1 < kTicksPerSnap) {
                ++u32Tick;
            } else {
                u32Tick = 0;
                if (g_bVideoPause != 1 && g_bVideoMute != 1)
                    MAIN_Media_SnapShot();
            }
        }
        MAIN_Stream_SleepMs(kTickMs);
    }
    return nullptr;
}

int MAIN_Snapshot_start(void)
{
    return s_snapThread.Start(MAIN_Snapshot_Thread);
}

int MAIN_Snapshot_Stop(void)
{
    return s_snapThread.Stop();
}

int MAIN_Snap_BuildReply(const uint8_t* pu8File, uint32_t u32Len, uint8_t* pu8Out, uint32_t u32Size)
{
    if (u32Len <= MAIN_SNAP_HEAD_LEN)
        return -1;
    uint64_t u64Total = uint64_t{MAIN_SNAP_REPLY_HEAD} + kHeadPadded + (u32Len - MAIN_SNAP_HEAD_LEN);
    if (u64Total > u32Size)
        return -1;
    // The routine pads its input in place: room for a block more.
    uint8_t au8Plain[kHeadPadded] = {0};
    memcpy(au8Plain, pu8File, MAIN_SNAP_HEAD_LEN);
    int s32Enc = aes_128_cbc_enc(pu8Out + MAIN_SNAP_REPLY_HEAD, au8Plain, static_cast<int>(MAIN_SNAP_HEAD_LEN));
    if (s32Enc != static_cast<int>(kHeadPadded)) {
        MAIN_Log_Printf("[%s]: [%s]aes_enc_len %d,enc fail!\n", "Main_UDPServer_Thread", s32Enc);
        return -1;
    }
    pu8Out[0] = 0x00;
    pu8Out[1] = 0x00;
    pu8Out[2] = 0xFE;
    pu8Out[3] = 0xFE;
    put_u32le(pu8Out + 4, kHeadPadded);
    put_u32le(pu8Out + 8, static_cast<uint32_t>(u64Total));
    memcpy(pu8Out + MAIN_SNAP_REPLY_HEAD + kHeadPadded, pu8File + MAIN_SNAP_HEAD_LEN, u32Len - MAIN_SNAP_HEAD_LEN);
    return static_cast<int>(u64Total);
}

void* Main_UDPServer_Thread(void* pArg)
{
    (void)pArg;
    prctl(PR_SET_NAME, "UDPServer");
    auto sv = std::make_unique<Service>();
    int64_t s64LookedUs = MAIN_Stream_NowUs();
    while (s_udpThread.Running()) {
        if (!sv->sock) {
            Open enOpen = open_socket(*sv);
            if (enOpen == Open::Failed)
                return nullptr;
            if (enOpen == Open::NoAddress) {
                // The interface has no address yet: look again shortly.
                poll(nullptr, 0, 100);
                continue;
            }
        }
        pollfd stPoll{sv->sock.get(), POLLIN, 0};
        int s32Ready = poll(&stPoll, 1, kPollMs);
        // Once a quiet second or a second of requests: a flood must not keep
        // the socket on an address the box no longer has.
        const int64_t s64Now = MAIN_Stream_NowUs();
        if (s32Ready == 0 || s64Now - s64LookedUs >= int64_t{kPollMs} * 1000) {
            s64LookedUs = s64Now;
            HOST_ListenRenew(sv->sock.get(), "eth0");
        }
        if (s32Ready <= 0)
            continue;
        char azRequest[kRequestLen] = {0};
        sockaddr_in stFrom{};
        socklen_t fromLen = sizeof stFrom;
        ssize_t n = recvfrom(sv->sock.get(), azRequest, sizeof azRequest - 1, 0, reinterpret_cast<sockaddr*>(&stFrom),
                             &fromLen);
        if (n <= 0 || stFrom.sin_family != AF_INET || strstr(azRequest, kRequest) == nullptr)
            continue;
        answer(*sv, stFrom);
    }
    return nullptr;
}

int MAIN_UDPServer_Start(void)
{
    MAIN_Log_Printf("[%s]: %s: start\n", __func__);
    int s32Ret = s_udpThread.Start(Main_UDPServer_Thread);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: %s: pthread_create err! s32Ret=%#x\n", __func__, static_cast<unsigned>(s32Ret));
    return s32Ret;
}

int MAIN_UDPServer_Stop(void)
{
    return s_udpThread.Stop();
}
