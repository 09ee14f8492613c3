// The stream thread's state machine against a stop from another thread: a
// new transport or address sets MAIN_STATE_STOP at any moment, also while a
// step is between its work and its move to the next state.
#include "core/main_log.h"
#include "platform/media/host_media.h"
#include "stream/stream.h"
#include "stream/stream_internal.h"
#include "system/dhcp.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex s_movesMutex;
std::vector<std::pair<int32_t, int32_t>> s_moves;
std::atomic<bool> s_stopped{false};

// The moves the machine makes; the first discovery that succeeds is met by a
// stop, as "config set video transport protocol" makes one.
void record_move(int32_t enFrom, int32_t enTo)
{
    std::lock_guard<std::mutex> lock(s_movesMutex);
    s_moves.emplace_back(enFrom, enTo);
    if (enFrom == MAIN_STATE_DISCOVER && enTo == MAIN_STATE_SYNC && !s_stopped.exchange(true))
        g_enStreamState.exchange(MAIN_STATE_STOP);
}

size_t moves()
{
    std::lock_guard<std::mutex> lock(s_movesMutex);
    return s_moves.size();
}

} // namespace

// With no control-protocol client every discovery succeeds at once, and the
// selection names no stream: the machine goes round stop, discovery and
// synchronisation. A stop that came while the discovery worked is the next
// state, not the synchronisation the step moved on to.
TEST(StreamMachine, AStopThatComesWhileAStepWorksIsActedOn)
{
    TestRunRoot root;
    HOST_Media_Reset();
    MAIN_Log_CloseFile(); // opened again in this run root
    LogCapture log(root);
    g_bNetReady = 1;
    MAIN_Stream_TestBeforeAdvance(record_move);
    ASSERT_EQ(MAIN_Stream_Start(), 0);
    const bool moved = WaitFor([] { return moves() >= 5; }, 60000);
    MAIN_Stream_Stop();
    MAIN_Stream_TestBeforeAdvance(nullptr);
    ASSERT_TRUE(moved);

    std::lock_guard<std::mutex> lock(s_movesMutex);
    size_t at = 0;
    while (at < s_moves.size() && s_moves[at] != std::make_pair<int32_t, int32_t>(MAIN_STATE_DISCOVER, MAIN_STATE_SYNC))
        ++at;
    ASSERT_LT(at + 1, s_moves.size());
    EXPECT_EQ(s_moves[at + 1].first, MAIN_STATE_STOP) << "the move after the stop starts from state "
                                                      << s_moves[at + 1].first;
    EXPECT_EQ(s_moves[at + 1].second, MAIN_STATE_DISCOVER);
}
