// The lock-order and thread-owner checks: a take out of rank order, a second
// mutex of one rank and a record touched off its owner thread end the
// process; the orders the table allows pass.
#include "core/lock_order.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

class LockOrder : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!RX_LOCK_CHECK)
            GTEST_SKIP() << "the checks are compiled out of this build";
        // The death tests run in a fresh process, whatever threads exist.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

MAIN_RankedMutex s_matrix{MAIN_LockRank::MATRIX, "matrix"};
MAIN_RankedMutex s_config{MAIN_LockRank::CONFIG, "config"};
MAIN_RankedMutex s_log{MAIN_LockRank::LOG, "log"};
MAIN_RankedMutex s_uartA{MAIN_LockRank::UART, "uart A"};
MAIN_RankedMutex s_uartB{MAIN_LockRank::UART, "uart B"};

} // namespace

TEST_F(LockOrder, IncreasingRanksPassAndMayBeReleasedInAnyOrder)
{
    {
        std::unique_lock<MAIN_RankedMutex> matrix(s_matrix);
        std::unique_lock<MAIN_RankedMutex> config(s_config);
        matrix.unlock(); // released before the lock taken after it
        std::lock_guard<MAIN_RankedMutex> log(s_log);
    }
    // Everything was released: the lowest rank may be taken again.
    std::lock_guard<MAIN_RankedMutex> matrix(s_matrix);
    std::lock_guard<MAIN_RankedMutex> uart(s_uartA);
}

TEST_F(LockOrder, ATakeOutOfOrderAborts)
{
    EXPECT_DEATH(
        {
            std::lock_guard<MAIN_RankedMutex> config(s_config);
            std::lock_guard<MAIN_RankedMutex> matrix(s_matrix);
        },
        "lock order: taking matrix \\(rank [0-9]+\\) while holding config \\(rank [0-9]+\\)");
}

TEST_F(LockOrder, TwoMutexesOfOneRankAbort)
{
    EXPECT_DEATH(
        {
            std::lock_guard<MAIN_RankedMutex> a(s_uartA);
            std::lock_guard<MAIN_RankedMutex> b(s_uartB);
        },
        "lock order: taking uart B .* while holding uart A");
}

// A try never waits, but a thread that got the log lock by trying and then
// waits for a lower rank can still close a cycle with a thread taking them in
// order.
TEST_F(LockOrder, ALockGotByTryingCountsAsHeld)
{
    ASSERT_TRUE(s_log.try_lock());
    s_log.unlock();
    EXPECT_DEATH(
        {
            std::unique_lock<MAIN_RankedMutex> log(s_log, std::try_to_lock);
            std::lock_guard<MAIN_RankedMutex> config(s_config);
        },
        "taking config .* while holding log");
}

TEST_F(LockOrder, EachThreadChecksItsOwnLocks)
{
    // Each thread keeps its own list: a rank held on one thread does not
    // count on another.
    std::lock_guard<MAIN_RankedMutex> config(s_config);
    std::thread other([] { std::lock_guard<MAIN_RankedMutex> matrix(s_matrix); });
    other.join();
}

TEST_F(LockOrder, AnOwnerOnlyRecordIsTouchedByItsOwnerAlone)
{
    static MAIN_ThreadOwner s_owner("the test record");
    s_owner.Check(); // no owner yet: the set-up may touch it
    std::atomic<int> step{0};
    std::thread owner([&] {
        s_owner.Claim();
        s_owner.Check();
        step = 1;
        while (step != 2)
            std::this_thread::yield();
        s_owner.Release();
    });
    while (step != 1)
        std::this_thread::yield();
    EXPECT_DEATH(s_owner.Check(), "thread owner: the test record touched by a thread other than its owner");
    step = 2;
    owner.join();
    s_owner.Check();
}
