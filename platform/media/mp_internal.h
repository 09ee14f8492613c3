// Inside the media platform stand-in: the pieces its units share.
//
// Locking. One mutex, the platform mutex, guards the object model of every
// unit (what exists, its attributes and state, the binds); each platform call
// holds it for its whole run, which serialises the calls as the platform
// does. It is never held while a picture is decoded, scaled or written, and
// never while a thread is joined. Beside it:
//  - each decoder channel's stream buffer has its own mutex, taken after the
//    platform mutex when both are needed (never the other way round), so that
//    a sender and the channel's thread meet without the platform mutex;
//  - each processing-group channel has a scaler mutex, taken alone;
//  - each audio decoder channel's packet buffer has its own mutex, taken
//    after the platform mutex when both are needed;
//  - the audio outputs keep their state under the audio-output mutex, taken
//    after the platform mutex and never together with a decoder's mutex;
//  - each JPEG encoder channel has a scaler mutex, taken alone.
//
// Pictures move from unit to unit on the thread of the decoder channel that
// made them: deliver() looks up the binds of the source under the platform
// mutex, lets go of it, and hands the picture to each bound unit, which takes
// the mutex again only to look at its own state. Pictures are shared and
// never changed once made.
#pragma once

#include "platform/media/mpi.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace mp {

std::mutex& platform_mutex();

// Runs `fn` on the object that `find(id, &ptr)` finds under the platform
// mutex; find's error when there is none.
template <typename Ptr, typename Find, typename Fn> int32_t with_found(Find find, int32_t s32Id, Fn fn)
{
    std::lock_guard<std::mutex> lock(platform_mutex());
    Ptr p;
    if (int32_t s32Ret = find(s32Id, &p))
        return s32Ret;
    return fn(*p);
}

inline int32_t code(int32_t s32Mod, uint32_t u32Err)
{
    return static_cast<int32_t>(MPI_ERR_CODE(static_cast<uint32_t>(s32Mod), u32Err));
}

// The code a test armed for the platform call `name` (HOST_Media_FailCall), or 0.
int32_t fault(const char* name);

// A picture between units: one reference-counted frame and its time stamp.
struct Picture {
    explicit Picture(AVFrame* f, int64_t pts) : frame(f), s64Pts(pts) {}
    ~Picture() { av_frame_free(&frame); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    AVFrame* frame;
    int64_t s64Pts;
};
using PicturePtr = std::shared_ptr<const Picture>;

// A frame with its own buffers, or null.
AVFrame* new_frame(int s32Width, int s32Height, AVPixelFormat enFormat);

// Scales the rectangle (x, y, w, h) of `src` (even coordinates) into a new
// frame of the given size and format; null when it cannot. `scaler` is the
// caller's cached context (freed with free_scaler).
AVFrame* crop_scale(const AVFrame* src, int x, int y, int w, int h, int outW, int outH, AVPixelFormat enOut,
                    SwsContext** scaler);
// Scales the whole of `src` into a caller's RGB24 buffer region.
bool scale_to_rgb(const AVFrame* src, uint8_t* dst, int dstStride, int outW, int outH, SwsContext** scaler);
void free_scaler(SwsContext** scaler);

// Writes a PNG of 8-bit RGB (3 channels) or RGBA (4) pixels to a box file
// through a temporary file beside it ("<path>.tmp") and a rename, never
// through a link or into anything but a regular file at either name, asking
// `fnRow(y, row)` to fill each row in turn (mp_png.cpp). 0 or -1.
int write_png(const std::string& boxPath, uint32_t u32Width, uint32_t u32Height, int s32Channels,
              const std::function<void(uint32_t, uint8_t*)>& fnRow);

// ---- binds (callers hold the platform mutex) ----

std::vector<MPI_BIND_CHN_S> bound_dests_locked(const MPI_BIND_CHN_S& src);
void unbind_all_locked();

// Hands a picture made by `src` to every unit bound to it. No lock held.
void deliver(const MPI_BIND_CHN_S& src, const PicturePtr& pic);

// Receivers of pictures, called by deliver() with no lock held.
void vpss_receive(int32_t s32Grp, const PicturePtr& pic);
void vo_receive(int32_t s32Layer, int32_t s32Chn, const PicturePtr& pic);
void venc_receive(int32_t s32Chn, const PicturePtr& pic);

// Queues a frame on an audio output channel, waiting up to `s32MilliSec`
// for room (0 not at all, -1 as long as it takes): HI_MPI_AO_SendFrame
// without the fault switch, for the audio decoder's binds. No lock held.
int32_t ao_send(int32_t s32Dev, int32_t s32Chn, const MPI_AUDIO_FRAME_S& stFrame, int32_t s32MilliSec);

// A 32-bit word of the file-backed register space ("/dev/mem" under the run
// root); -1 when the file cannot be used.
int reg_read(uint32_t u32Addr, uint32_t* pu32Value);
int reg_write(uint32_t u32Addr, uint32_t u32Value);

// Silences libavcodec's own messages (once per process).
void quiet_codecs();

// Blends the graphics layer, as it is shown, over a screen of packed RGB24
// pixels (its top left on the screen's). Takes the layer's own mutex; the
// caller holds no lock of the platform.
void fb_blend_over(uint8_t* pu8Rgb, uint32_t u32Width, uint32_t u32Height);
// The graphics layer over output device `s32Dev` was shown or hidden: its
// screen is composed again. The caller holds no lock of the platform.
void vo_overlay_changed(int32_t s32Dev);

// The size an output channel shows pictures at; false when it has none yet.
// The caller holds the platform mutex.
bool vo_chn_size_locked(int32_t s32Layer, int32_t s32Chn, uint32_t* pu32W, uint32_t* pu32H);

// Whether the system layer is up (the caller holds the platform mutex).
bool sys_ready_locked();
// Whether pool user `s32User` has its pools (the caller holds the mutex).
bool mod_pool_ready_locked(int32_t s32User);

// Each unit takes all it has down and ends its threads; called without the
// platform mutex, from the system exit and HOST_Media_Reset.
void vdec_teardown();
void vpss_teardown();
void vo_teardown();
void hdmi_teardown();
void adec_teardown();
void ao_teardown();
void venc_teardown();
void sys_teardown();
// Forgets the registered audio decoders and encoders (HOST_Media_Reset).
void audio_codecs_reset();

// Sets a thread's name as the platform names its threads.
void name_thread(const char* name);

} // namespace mp

// Every platform call starts here: a fault armed by a test wins.
#define MP_FAULT_CHECK()                                                                                               \
    do {                                                                                                               \
        if (int32_t mp_fault_code = mp::fault(__func__))                                                               \
            return mp_fault_code;                                                                                      \
    } while (0)
