// Inside the stream playback: the flags and records its own threads hand one
// another (the state machine, the stream callbacks and the video path, the
// audio path, the output supervisor, the media control), which no other
// folder names. Only stream/ and its tests and benchmarks include this; what
// other folders may touch is in stream/'s other headers.
#pragma once

#include "core/lock_order.h"
#include "stream/audio_path.h"
#include "stream/rtsp_callbacks.h"
#include "stream/stream.h"

#include <atomic>
#include <cstdint>

// ---- the state machine (stream.cpp) ----

// What the on-screen display shows of the stream: 0 no encoder found, 1 an
// encoder answered, 2 its stream plays.
extern std::atomic<int32_t> g_enOsdStream;
// 1 on every pass of the stream thread while the stream plays
// (MAIN_STATE_LOOP), 0 from the start of a discovery: the output supervisor's
// video-loss time-out counts from the last 1.
extern std::atomic<int32_t> g_bPlaying;
// The selected source (MAIN_STREAM_REQ_S): written by the stream thread, read
// by the I-frame request of the output supervisor, both under
// g_StreamReqMutex.
extern MAIN_STREAM_REQ_S g_stStreamReq;
extern MAIN_RankedMutex g_StreamReqMutex;
// "StreamProcess" while it runs: the owner of the stream record
// (MAIN_Stream_Info, stream_client.h) and of the live session record
// g_stRtspSession.
extern MAIN_ThreadOwner g_stStreamOwner;
// Runs `pfnHook` (null: nothing) on the stream thread as a step has done its
// work and is about to move the machine from `enFrom` to `enTo`: the window
// in which another thread's stop may come.
void MAIN_Stream_TestBeforeAdvance(void (*pfnHook)(int32_t enFrom, int32_t enTo));

// ---- the stream callbacks and the video path (rtsp_callbacks.cpp) ----

// The live session of the selected source; the stream thread's
// (g_stStreamOwner).
extern MAIN_RTSP_SESSION_S g_stRtspSession;
// The callback block handed to the wrapper; filled by MAIN_Rtspclient_Start.
extern MAIN_RTSP_CALLBACK_S g_stRtspCallback;

// Flags between the stream callbacks, the stream state machine and the output
// supervisor; any thread, a change takes effect at the next unit.
extern std::atomic<int32_t> g_bPtsReset;    // the next unit restarts the presentation clock (initially 1)
extern std::atomic<int32_t> g_bPauseWait;   // 0 none, 1 waiting for a fresh I frame, 2 it has gone to the decoder
extern std::atomic<int32_t> g_bNeedIFrame;  // ask the encoder for an I frame
extern std::atomic<int32_t> g_bRotateReset; // the stream decoder was made anew: set its rotation again
extern std::atomic<int32_t> g_bVideoPause;  // the picture is paused: units are not sent
extern std::atomic<int32_t> g_bVideoMute;   // the picture is muted: units are not sent
extern std::atomic<int32_t> g_bRtspErr;     // the session failed
// The running stream's video loss as its depacketiser counted it (cleared at
// each start, taken at each video-loss report): sequence numbers skipped,
// loss runs, units dropped for a gap.
extern std::atomic<uint32_t> g_u32VideoLostPackets;
extern std::atomic<uint32_t> g_u32VideoLossRuns;
extern std::atomic<uint32_t> g_u32VideoLostUnits;

// ---- the media control (media_ctrl.cpp) ----

// Serialises the restarts of the outputs (video timing rebuild, audio
// restarts, and the output supervisor's switch-on, mute and pause), which
// several threads ask for; it also guards stVoAttr of the media context.
// Held only around media calls, never while another lock is taken.
extern MAIN_RankedMutex g_MediaOutputMutex;

// 1 while the video output, or the audio outputs, are being restarted: the
// frame paths drop what arrives meanwhile.
extern std::atomic<int32_t> g_bVoRebuilding;
extern std::atomic<int32_t> g_bAoRebuilding;
// The video path drops units until the next SPS (H.264) or VPS (H.265).
extern std::atomic<int32_t> g_bWaitSpsVps;

// One unit's way through the video path, from its look at g_bVoRebuilding
// and g_bWaitSpsVps to its send to the decoder. MAIN_Media_VO_Rebuild raises
// g_bVoRebuilding and then waits until no unit is inside before it touches
// the output; so a unit that passed the look before the flag rose has been
// sent by then, every later one sees the flag, and after the rebuild the wait
// for a parameter set. The video path itself never waits. A rebuild must not
// run on a thread inside the section (none does: the video path starts no
// rebuild).
class MAIN_VideoUnitSection {
  public:
    MAIN_VideoUnitSection();
    ~MAIN_VideoUnitSection();
    MAIN_VideoUnitSection(const MAIN_VideoUnitSection&) = delete;
    MAIN_VideoUnitSection& operator=(const MAIN_VideoUnitSection&) = delete;
};

// ---- the audio path (audio_path.cpp) ----

// The pre-buffer list (empty: the head points at itself both ways) and its
// mutex, which covers every list operation and is never held while the media
// platform is called.
extern AUDIO_LIST_NODE_S g_stAudioList;
extern MAIN_RankedMutex g_AudioListMutex;

// Flags of the audio path; any thread.
extern std::atomic<int32_t> g_bAudioHold;      // drop the next 500 ms of audio
extern std::atomic<int32_t> g_bAudioRestart;   // the next frame restarts the path
extern std::atomic<int32_t> g_bAudioListFlush; // the list is being emptied (set only under the mutex)

// ---- the on-screen display (osd.cpp) ----

// The text shown for 5 s at the top right (the new source's name), under
// g_OsdTextMutex (osd.h), and the flag that asks for it once; the stream
// thread sets both with MAIN_Osd_ShowShortcut.
extern char g_azShortcutText[128];
extern std::atomic<int32_t> g_bShowShortcutInfo;
