// The snapshot service's limits, driven on a clock of the test's own: a
// sender gets its rate however fast it asks, the total is shared without
// being starved, and the bytes a box reflects stay within their budget. Then
// the snapshot thread's rhythm on a clock the test moves, and the service's
// answer while the snapshot file is being replaced.
#include "Media/jpeg_snap.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "stream/rtsp_callbacks.h"
#include "stream/snapshot.h"
#include "stream/stream.h"
#include "stream/stream_internal.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/stream_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kRun = 10 * kSecond;

struct Tally {
    int replies = 0;
    int64_t bytes = 0;
};

// Requests from `senders` addresses in turn, one every `everyUs`, for
// `kRun`; each admitted one is answered with `replyBytes` when the byte
// budget has room.
Tally ask(int64_t everyUs, uint32_t senders, uint32_t replyBytes)
{
    MAIN_SnapLimits limits(0);
    Tally t;
    uint32_t i = 0;
    for (int64_t now = 0; now < kRun; now += everyUs, ++i) {
        if (limits.Admit(0x0a000001 + i % senders, now) && limits.Spend(replyBytes, now)) {
            ++t.replies;
            t.bytes += replyBytes;
        }
    }
    return t;
}

} // namespace

// One address asking at any pace gets its burst and then 2 a second.
TEST(SnapLimits, ASenderGetsItsRateHoweverFastItAsks)
{
    const int expected = MAIN_SNAP_SOURCE_BURST + MAIN_SNAP_SOURCE_PER_S * kRun / kSecond;
    for (int64_t everyUs : {100, 400, 999, 1000, 250000}) {
        const Tally t = ask(everyUs, 1, 9000);
        EXPECT_GE(t.replies, expected - 1) << "a request every " << everyUs << " us";
        EXPECT_LE(t.replies, expected) << "a request every " << everyUs << " us";
    }
}

// Many addresses asking fast get the total's burst and then 10 a second
// between them: the total fills as it should however often it is asked.
TEST(SnapLimits, ManySendersShareTheTotalWithoutStarvingIt)
{
    const int expected = MAIN_SNAP_TOTAL_BURST + MAIN_SNAP_TOTAL_PER_S * kRun / kSecond;
    for (int64_t everyUs : {20, 1000}) {
        const Tally t = ask(everyUs, 1000, 9000);
        EXPECT_GE(t.replies, expected - 1) << "a request every " << everyUs << " us";
        EXPECT_LE(t.replies, expected) << "a request every " << everyUs << " us";
    }
}

// Replies of the largest size are held to the byte budget (a second's worth,
// then 256 KiB a second), which the count limits alone would pass three
// times over; small replies never meet it.
TEST(SnapLimits, TheByteBudgetHoldsWhatABoxReflects)
{
    const int64_t budget = MAIN_SNAP_BYTES_BURST + int64_t{MAIN_SNAP_BYTES_PER_S} * kRun / kSecond;
    const Tally large = ask(1000, 1000, MAIN_SNAP_REPLY_MAX);
    EXPECT_LE(large.bytes, budget);
    EXPECT_GT(large.bytes, budget * 9 / 10) << "the budget is used, not starved";

    EXPECT_EQ(ask(1000, 1000, 9000).replies, ask(1000, 1000, 0).replies);
}

namespace {

// Snapshots tried so far: with no media units made, each attempt fails at
// its first step and says so.
size_t attempts(const LogCapture& log)
{
    return CountOf(log.Text(), "]: HI_Media_Vdec_BindVpss failed with ");
}

} // namespace

// The snapshot thread on a clock the test moves, one 500-ms tick at a time:
// every third tick while the stream plays; a paused or muted tick takes none
// and counts again from 0; in any other state the count stands still.
TEST(SnapshotThread, EveryThirdTickWhileTheStreamPlays)
{
    TestRunRoot root;
    HOST_Media_Reset();
    MAIN_Log_CloseFile(); // opened again in this run root
    LogCapture log(root);
    g_enStreamState = MAIN_STATE_LOOP;
    g_bVideoPause = 0;
    g_bVideoMute = 0;
    StreamStepClock clock;
    ASSERT_EQ(MAIN_Snapshot_start(), 0);
    ASSERT_TRUE(clock.run_ms(0)); // tick 1 done, the thread sleeps
    struct Step {
        const char* what;
        std::function<void()> change;
        int ticks;
        size_t snaps; // after the ticks
    } steps[] = {
        {"tick 2", [] {}, 1, 0},
        {"tick 3", [] {}, 1, 1},
        {"ticks 4 and 5", [] {}, 2, 1},
        {"tick 6", [] {}, 1, 2},
        {"tick 7, then another state for 10 ticks", [] {}, 1, 2},
        {"discovering", [] { g_enStreamState = MAIN_STATE_DISCOVER; }, 10, 2},
        {"playing again: tick 8", [] { g_enStreamState = MAIN_STATE_LOOP; }, 1, 2},
        {"tick 9: the count went on from where it stood", [] {}, 1, 3},
        {"ticks 10 and 11", [] {}, 2, 3},
        {"tick 12 paused", [] { g_bVideoPause = 1; }, 1, 3},
        {"ticks 13 and 14, paused no more", [] { g_bVideoPause = 0; }, 2, 3},
        {"tick 15: three from the paused one", [] {}, 1, 4},
        {"ticks 16 and 17", [] {}, 2, 4},
        {"tick 18 muted", [] { g_bVideoMute = 1; }, 1, 4},
        {"ticks 19 to 21, muted no more", [] { g_bVideoMute = 0; }, 3, 5},
    };
    for (const Step& s : steps) {
        s.change();
        ASSERT_TRUE(clock.run_ms(500 * s.ticks)) << s.what;
        EXPECT_EQ(attempts(log), s.snaps) << s.what;
    }
    clock.release();
    EXPECT_EQ(MAIN_Snapshot_Stop(), 0);
    g_enStreamState = 0;
}

namespace {

// The service's reply to one request, or "" without one within a second.
std::string snap_reply(int fd)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MAIN_SNAP_UDP_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char req[] = "ss get snap!";
    sendto(fd, req, sizeof req - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::vector<char> reply(MAIN_SNAP_REPLY_MAX);
    ssize_t n = poll(&p, 1, 1000) == 1 ? recv(fd, reply.data(), reply.size(), 0) : 0;
    return std::string(reply.data(), static_cast<size_t>(std::max<ssize_t>(n, 0)));
}

using SnapService = LoopbackLanInProcessTest;

} // namespace

// A request that comes while the writer replaces the snapshot file gets the
// last reply again, unchanged; once the snapshot is no longer valid it gets
// none, and neither does the next one that finds the file busy.
TEST_F(SnapService, TheLastReplyAgainWhileTheFileIsReplaced)
{
    TestRunRoot root;
    setenv("RX_IFACE", "lo", 1);
    StreamTestClock clock; // the service's rate limits count on it
    const std::string first(1000, 'a');
    const std::string second(2000, 'b');
    root.write("/tmp/snap.jpg", first);
    g_bSnapValid = 1;
    ASSERT_EQ(MAIN_UDPServer_Start(), 0);
    HOST_Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    std::string reply;
    ASSERT_TRUE(WaitFor([&] { return !(reply = snap_reply(fd.get())).empty(); }, 20000));
    ASSERT_EQ(reply.size(), first.size() + 28);
    EXPECT_EQ(reply.substr(12 + 144), first.substr(128));
    const std::string last = reply;

    auto next = [&] {
        clock.advance_us(1000000); // within the service's rates
        return snap_reply(fd.get());
    };
    {
        std::lock_guard<MAIN_RankedMutex> writer(g_SnapMutex);
        root.write("/tmp/snap.jpg", second);
        EXPECT_EQ(next(), last) << "the last reply again";
    }
    reply = next();
    EXPECT_EQ(reply.size(), second.size() + 28) << "the new file";
    {
        std::lock_guard<MAIN_RankedMutex> writer(g_SnapMutex);
        g_bSnapValid = 0;
        clock.advance_us(1000000);
        EXPECT_EQ(snap_reply(fd.get()), "") << "no longer valid: nothing, and the last reply is forgotten";
        g_bSnapValid = 1;
        clock.advance_us(1000000);
        EXPECT_EQ(snap_reply(fd.get()), "") << "busy again: no last reply to send";
    }
    // Replies come in the order of the requests: the first one to arrive now
    // answers the request made after the writer was done.
    root.write("/tmp/snap.jpg", std::string(3000, 'c'));
    reply = next();
    EXPECT_EQ(reply.size(), 3000u + 28) << "none for the two busy requests";
    EXPECT_EQ(MAIN_UDPServer_Stop(), 0);
}
