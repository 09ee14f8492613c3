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

// A record whose owner this system does not start (a session's receive
// thread): the first thread to touch it owns it until it is released.
TEST_F(LockOrder, AnAdoptedRecordBelongsToItsFirstThreadUntilReleased)
{
    static MAIN_ThreadOwner s_owner("the adopted record");
    std::thread first([] {
        s_owner.Adopt();
        s_owner.Adopt();
        s_owner.Check();
    });
    first.join();
    // The first thread has not handed it on: a second one may not touch it.
    EXPECT_DEATH(s_owner.Adopt(), "thread owner: the adopted record touched by a thread other than its owner");
    s_owner.Release();
    s_owner.Adopt();
    s_owner.Check();
    EXPECT_DEATH(
        {
            std::thread other([] { s_owner.Check(); });
            other.join();
        },
        "the adopted record touched by a thread other than its owner");
}

// What a routine's "the caller holds X" says is asserted: held, it passes;
// not held, released, or held by another thread only, it ends the process.
TEST_F(LockOrder, AssertHeldPassesOnlyForTheHoldingThread)
{
    {
        std::lock_guard<MAIN_RankedMutex> config(s_config);
        s_config.AssertHeld();
        std::unique_lock<MAIN_RankedMutex> log(s_log, std::try_to_lock);
        ASSERT_TRUE(log.owns_lock());
        s_log.AssertHeld(); // got by trying: held all the same
        s_config.AssertHeld();
    }
    EXPECT_DEATH(s_config.AssertHeld(), "lock order: config is not held by this thread");
    EXPECT_DEATH(
        {
            std::lock_guard<MAIN_RankedMutex> uart(s_uartA);
            s_uartB.AssertHeld(); // another mutex of the same rank
        },
        "lock order: uart B is not held by this thread");
    std::atomic<int> step{0};
    std::thread holder([&] {
        std::lock_guard<MAIN_RankedMutex> matrix(s_matrix);
        step = 1;
        while (step != 2)
            std::this_thread::yield();
    });
    while (step != 1)
        std::this_thread::yield();
    EXPECT_DEATH(s_matrix.AssertHeld(), "lock order: matrix is not held by this thread");
    step = 2;
    holder.join();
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
