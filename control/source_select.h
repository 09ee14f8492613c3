// Source changes that the box makes itself (USB hot keys and front keys; the
// IR remote, RS-232 and web commands to come), beside the control
// protocol's source callbacks (app_callbacks.h, source_select.cpp). Each
// looks at what decides it (fix words, the video wall) and writes what must
// agree afterwards (the selection's id and s32ID_TX) in one lock section, so
// that a change on another thread meanwhile cannot split it.
//
// Any thread; no lock may be held by the caller.
#pragma once

#include "Protocol/protocol_callbacks.h"
#include "config/config_attr.h"
#include "core/lock_order.h"
#include "stream/stream.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

// The highest encoder number.
constexpr int32_t MAIN_ENCODER_ID_MAX = 762;

// The video selection's two locks, taken in their order (core/lock_order.h)
// and held for one change of the selection.
class MAIN_SelectionLock {
  public:
    MAIN_SelectionLock() = default;
    MAIN_SelectionLock(const MAIN_SelectionLock&) = delete;
    MAIN_SelectionLock& operator=(const MAIN_SelectionLock&) = delete;

    // For a routine that its caller runs under the lock: ends the process
    // (with the lock checks on) unless the calling thread holds both mutexes.
    static void AssertHeld()
    {
        g_MatrixMutex.AssertHeld();
        g_ConfigMutex.AssertHeld();
    }

  private:
    std::lock_guard<MAIN_RankedMutex> matrix_{g_MatrixMutex};
    std::lock_guard<MAIN_RankedMutex> config_{g_ConfigMutex};
};

// Whether a source id from outside (the first `uSize` bytes at `pszId`) is
// refused as a selection: a text of no known form (Protocol/source_id.h), or
// "All", which names a request's targets, never a source. A refusal is logged
// (rate-limited) as "%s: source id refused" with `pszFunc`.
bool MAIN_Source_IdRefused(const char* pszFunc, const char* pszId, size_t uSize);

enum MAIN_SOURCE_LINK_E { MAIN_LINK_SERIAL, MAIN_LINK_IR, MAIN_LINK_USB };

// What the link's plain setter (Main_Protocolserver_onsetSerialMatrix,
// ...IrMatrix, ...UsbMatrix) does, except that a fixed link keeps its source:
// the fix word is looked at in the section that writes. A refused id changes
// nothing. Returns 0.
int MAIN_Source_SetLinkUnlessFixed(MAIN_SOURCE_LINK_E enLink, const PROTOCOL_SOURCE_S* pstSource);

enum MAIN_STEP_E {
    MAIN_STEP_SET,   // the video shows the new encoder
    MAIN_STEP_FIXED, // the video source is fixed: nothing changed
    MAIN_STEP_WALL,  // the box is a video-wall tile: nothing changed
};
enum MAIN_SELECT_E {
    MAIN_SELECT_SET,   // the video shows the new encoder
    MAIN_SELECT_SAME,  // it showed that encoder already
    MAIN_SELECT_FIXED, // the video source is fixed: nothing changed
    MAIN_SELECT_WALL,  // the box is a video-wall tile (`bKeepWall`): nothing changed
    MAIN_SELECT_RANGE, // the number is above 762: nothing changed
};
// The box's own switch of its video to encoder `s32TxId` (0 for no source),
// from the IR remote and the RS-232 commands: unless the video source is
// fixed, or, with `bKeepWall`, the box is a video-wall tile, the video
// selection takes the number's decimal text as a plain "matrix set" puts it
// there (leaving video-wall mode), and s32ID_TX takes the number; the check and
// the write are one lock section. A change arms the save.
MAIN_SELECT_E MAIN_Source_SelectVideo(int32_t s32TxId, bool bKeepWall);

// Front-key stepping's video change: one encoder up (`bUp`) or down from
// s32ID_TX, or from `*ps32Running` (the answering encoder's id; null without a
// usable stream) while the video source is "All_TX", wrapping within 1 to the
// permission (762 when it is 0); the new number goes to s32ID_TX and, as its
// decimal text, to the video source as a plain "matrix set" puts it there.
// The new number is in *ps32TxId after MAIN_STEP_SET.
MAIN_STEP_E MAIN_Source_StepVideo(bool bUp, const int32_t* ps32Running, int32_t* ps32TxId);
