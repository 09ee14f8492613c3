// The wake-up of waiting service threads, and the run flag's clearing that
// ends every wait that follows it.
#include "core/main_common.h"
#include "core/main_wake.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// Long enough that a wait which is not ended early fails the test by its
// result (and not by the time it takes) long before the test's time-out.
constexpr uint32_t kLongMs = 30000;

class RunFlag : public ::testing::Test {
  protected:
    void TearDown() override { g_bRunning = 1; }
};

} // namespace

TEST(Wake, AWakeIsKeptForTheNextWaitAndCountsOnce)
{
    MAIN_Wake wake;
    EXPECT_FALSE(wake.Wait(0)) << "nothing given yet";
    wake.Wake();
    wake.Wake();
    EXPECT_TRUE(wake.Wait(kLongMs)) << "given before the wait: kept";
    EXPECT_FALSE(wake.Wait(0)) << "two wakes before one wait are one";
    EXPECT_FALSE(wake.Wait(20)) << "a wait without a wake ends with its time-out";
}

TEST(Wake, AnotherThreadEndsALongWait)
{
    MAIN_Wake wake;
    std::thread waker([&] {
        usleep(20 * 1000);
        wake.Wake();
    });
    EXPECT_TRUE(wake.Wait(kLongMs));
    waker.join();
}

TEST(Wake, AWaitBesideOtherDescriptorsTellsWhichEndedIt)
{
    MAIN_Wake wake;
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    pollfd astFds[1 + MAIN_Wake::kPollFds] = {{afd[0], POLLIN, 0}};
    wake.PollFds(astFds + 1);
    ASSERT_EQ(write(afd[1], "x", 1), 1);
    ASSERT_EQ(poll(astFds, 1 + MAIN_Wake::kPollFds, static_cast<int>(kLongMs)), 1);
    EXPECT_FALSE(wake.Woken(astFds + 1)) << "the pipe ended this one";
    wake.Wake();
    wake.PollFds(astFds + 1);
    ASSERT_GE(poll(astFds, 1 + MAIN_Wake::kPollFds, static_cast<int>(kLongMs)), 1);
    EXPECT_TRUE(wake.Woken(astFds + 1));
    EXPECT_FALSE(wake.Wait(0)) << "consumed by Woken";
    close(afd[0]);
    close(afd[1]);
}

TEST_F(RunFlag, ClearingItEndsEveryFollowingWaitUntilItIsSetAgain)
{
    MAIN_Wake follows;
    MAIN_Wake serves(false);
    std::thread waiter([&] { EXPECT_TRUE(follows.Wait(kLongMs)) << "ended by the clearing"; });
    usleep(20 * 1000);
    MAIN_Running_Clear();
    waiter.join();
    EXPECT_EQ(g_bRunning.load(), 0);
    EXPECT_TRUE(follows.Wait(kLongMs)) << "and every later wait while the flag stays clear";
    EXPECT_FALSE(serves.Wait(20)) << "a wake that serves for the life of the process waits on";

    // Set again (as a test does): the next wait finds the old clearing, drops
    // it, and waits as before from then on.
    g_bRunning = 1;
    follows.Wait(0);
    EXPECT_FALSE(follows.Wait(20));
}
