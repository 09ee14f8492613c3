// Snapshots of the playing stream and the UDP snapshot service.
//
// "Snapshot" renews "/tmp/snap.jpg" (240 x 240) every 1.5 s while the stream
// plays and the picture is neither paused nor muted. "UDPServer" answers each
// datagram to port 6888 that holds "ss get snap!" with the latest snapshot,
// its first 128 bytes encrypted (AES-128-CBC under the control protocol's key
// and IV):
//
//   00 00 FE FE | E (u32 LE) | total length (u32 LE) | E encrypted bytes | rest
//
// E is 144 for the 128-byte head; the datagram is 28 bytes longer than the
// file. A reply never exceeds one UDP datagram (a larger snapshot gets no
// reply), and replies are rate-limited per asking address and in total, in
// count and in bytes, so that the service cannot be made to flood a spoofed
// address.
#pragma once

#include <array>
#include <cstdint>

struct VENC_STREAM_S;

// The snapshot encoder's stream callback, registered by the pipeline start:
// hands each encoded picture to MAIN_Snap_SaveJpeg and returns 0 whatever
// that answers. The user word is not used.
int MAIN_Media_SnapCallback(int32_t s32User, VENC_STREAM_S* pstStream);

// One snapshot: the stream decoder is bound to the snapshot group for one
// encoded picture. 0 (also when the encoder gave none), -1 when the bind or
// the unbind failed.
int MAIN_Media_SnapShot(void);

// Starts "Snapshot": 0, or the thread-creation code after a log line.
int MAIN_Snapshot_start(void);
// Ends it and waits for it (it also ends when g_bRunning is cleared). 0.
int MAIN_Snapshot_Stop(void);
void* MAIN_Snapshot_Thread(void* pArg);

// ---- UDP snapshot service ----

constexpr uint16_t MAIN_SNAP_UDP_PORT = 6888;
constexpr uint32_t MAIN_SNAP_HEAD_LEN = 128;
constexpr uint32_t MAIN_SNAP_REPLY_HEAD = 12;
// What one UDP datagram over IPv4 carries.
constexpr uint32_t MAIN_SNAP_REPLY_MAX = 65507;
// Replies each asking address may have: a burst, then a steady rate.
constexpr uint32_t MAIN_SNAP_SOURCE_BURST = 4;
constexpr uint32_t MAIN_SNAP_SOURCE_PER_S = 2;
// Replies of the whole service.
constexpr uint32_t MAIN_SNAP_TOTAL_BURST = 20;
constexpr uint32_t MAIN_SNAP_TOTAL_PER_S = 10;
// Bytes of the whole service: what one box reflects towards whatever
// addresses the requests name. A second's worth holds four of the largest
// replies.
constexpr uint32_t MAIN_SNAP_BYTES_BURST = 256 * 1024;
constexpr uint32_t MAIN_SNAP_BYTES_PER_S = 256 * 1024;

// The service's limits: token buckets per asking address (the 64 asked most
// recently) and in total, on a monotonic microsecond clock the caller reads.
// Credit is kept in millionths of a reply (or byte), so a bucket gains exactly
// `rate` millionths per microsecond, however often it is asked: nothing is
// rounded away between two requests. Used by the service thread alone.
class MAIN_SnapLimits {
  public:
    explicit MAIN_SnapLimits(int64_t s64NowUs);
    // Whether `u32Addr` may have one more reply now; takes it from both
    // counts when so.
    bool Admit(uint32_t u32Addr, int64_t s64NowUs);
    // Whether a reply of `u32Bytes` fits the byte budget now; spends it when
    // so.
    bool Spend(uint32_t u32Bytes, int64_t s64NowUs);

    struct Bucket {
        int64_t s64Credit = 0; // millionths
        int64_t s64LastUs = 0;
        void Fill(int64_t s64NowUs, uint32_t u32PerS, uint32_t u32Burst);
        bool Take(uint32_t u32Units);
    };

  private:
    struct Source {
        bool bUsed = false;
        uint32_t u32Addr = 0;
        int64_t s64UsedUs = 0;
        Bucket stBucket;
    };
    Source& source(uint32_t u32Addr, int64_t s64NowUs);

    Bucket total_;
    Bucket bytes_;
    std::array<Source, 64> sources_{};
};

// Builds the reply for a snapshot file of `u32Len` bytes into `pu8Out` (room
// for `u32Size` bytes). The reply's length, or -1 when the file has no more
// than 128 bytes, the reply would not fit, or the encryption failed.
int MAIN_Snap_BuildReply(const uint8_t* pu8File, uint32_t u32Len, uint8_t* pu8Out, uint32_t u32Size);

// Starts "UDPServer" (logs "%s: start" first): 0, or the thread-creation code
// after a log line. The service binds the box interface's address once it has
// one (on a PC; every address on the box) and binds again when it changes.
int MAIN_UDPServer_Start(void);
// Ends it and waits for it; the box never does (tests). 0.
int MAIN_UDPServer_Stop(void);
void* Main_UDPServer_Thread(void* pArg);
