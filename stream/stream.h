// The stream state machine that follows the selected source.
#pragma once

#include <atomic>
#include <cstdint>

enum MAIN_STATE_E {
    MAIN_STATE_STOP = 1,
    MAIN_STATE_DISCOVER = 2,
    MAIN_STATE_SYNC = 3,
    MAIN_STATE_START = 4,
    MAIN_STATE_LOOP = 5,
};

// The running source's format: valid flag, interface-sync (timing) code and
// audio sample rate; filled by the stream thread when it takes a source over.
struct MAIN_SRC_INFO_S {
    int32_t valid;
    int32_t enIntfSync;
    int32_t s32SampleRate;
};
extern MAIN_SRC_INFO_S g_stSrcInfo;

// Any thread may set the state to MAIN_STATE_STOP to force a restart.
extern std::atomic<int32_t> g_enStreamState;
extern std::atomic<int32_t> g_bStreamUp;
extern std::atomic<int32_t> g_bStreamOk;

int MAIN_Stream_Start(void);
