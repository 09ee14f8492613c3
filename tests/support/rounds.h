// Two threads racing, round after round: before each round the test's thread
// sets the state up, then both threads run their step of the round at once,
// and once both are done the test's thread looks at the result. A fault that
// needs one thread's step to fall between the check and the write of the
// other's shows in some of the rounds, where a result checked only at the
// end would have been repaired by the rounds after it.
//
// The threads wait for a round blocked, so a loaded machine with few cores
// is not spent on spinning; once woken, each waits only for the other to be
// awake too, so that their steps overlap.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

inline void RaceRounds(int rounds, const std::function<void()>& setUp, const std::function<void(int)>& first,
                       const std::function<void(int)>& second, const std::function<void(int)>& check)
{
    std::mutex mutex;
    std::condition_variable wake;
    int round = 0;
    int awake = 0;
    int finished = 0;
    auto runner = [&](const std::function<void(int)>& step) {
        for (int r = 1; r <= rounds; ++r) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return round == r; });
                ++awake;
                wake.notify_all();
                wake.wait(lock, [&] { return awake == 2; });
            }
            step(r);
            std::lock_guard<std::mutex> lock(mutex);
            ++finished;
            wake.notify_all();
        }
    };
    std::thread a(runner, std::cref(first));
    std::thread b(runner, std::cref(second));
    for (int r = 1; r <= rounds; ++r) {
        setUp();
        std::unique_lock<std::mutex> lock(mutex);
        awake = 0;
        finished = 0;
        round = r;
        wake.notify_all();
        wake.wait(lock, [&] { return finished == 2; });
        lock.unlock();
        check(r);
    }
    a.join();
    b.join();
}
