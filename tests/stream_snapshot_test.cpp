// The snapshot service's limits, driven on a clock of the test's own: a
// sender gets its rate however fast it asks, the total is shared without
// being starved, and the bytes a box reflects stay within their budget.
#include "stream/snapshot.h"

#include <gtest/gtest.h>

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
