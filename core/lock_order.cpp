// The checks of the lock order and of the thread owners (see lock_order.h).
//
// Each thread keeps the list of the ranked locks it holds in thread-local
// storage: nothing is shared, so the checks take no lock of their own. A
// failed check writes one line to standard error and aborts, so that a test
// (or a debug box) stops where the order was broken.
#include "core/lock_order.h"

#include <cstdio>
#include <cstdlib>

#if RX_LOCK_CHECK

namespace {

struct HeldLock {
    const void* pLock;
    MAIN_LockRank enRank;
    const char* pszName;
};

// Deeper nesting than this is a fault of its own: no path of the system
// holds more than a few locks at once.
constexpr int HELD_MAX = 16;
thread_local HeldLock t_astHeld[HELD_MAX];
thread_local int t_s32Held = 0;

[[noreturn]] void fail(const char* pszWhat, const char* pszName, int s32Rank, const char* pszHeld, int s32HeldRank)
{
    fprintf(stderr, "lock order: %s %s (rank %d)%s%s", pszWhat, pszName, s32Rank,
            pszHeld != nullptr ? " while holding " : "", pszHeld != nullptr ? pszHeld : "");
    if (pszHeld != nullptr)
        fprintf(stderr, " (rank %d)", s32HeldRank);
    fputc('\n', stderr);
    fflush(stderr);
    abort();
}

void push(const void* pLock, MAIN_LockRank enRank, const char* pszName)
{
    if (t_s32Held == HELD_MAX)
        fail("too many locks held to take", pszName, static_cast<int>(enRank), nullptr, 0);
    t_astHeld[t_s32Held++] = HeldLock{pLock, enRank, pszName};
}

} // namespace

void MAIN_LockOrder_Enter(const void* pLock, MAIN_LockRank enRank, const char* pszName)
{
    for (int i = 0; i < t_s32Held; ++i) {
        const HeldLock& h = t_astHeld[i];
        if (h.enRank >= enRank)
            fail("taking", pszName, static_cast<int>(enRank), h.pszName, static_cast<int>(h.enRank));
    }
    push(pLock, enRank, pszName);
}

void MAIN_LockOrder_Tried(const void* pLock, MAIN_LockRank enRank, const char* pszName)
{
    push(pLock, enRank, pszName);
}

void MAIN_LockOrder_Leave(const void* pLock)
{
    // Locks may be released in any order: the entry is found by its lock.
    for (int i = t_s32Held - 1; i >= 0; --i) {
        if (t_astHeld[i].pLock != pLock)
            continue;
        for (int j = i + 1; j < t_s32Held; ++j)
            t_astHeld[j - 1] = t_astHeld[j];
        --t_s32Held;
        return;
    }
    fail("releasing a lock not held:", "?", 0, nullptr, 0);
}

void MAIN_LockOrder_AssertHeld(const void* pLock, const char* pszName)
{
    for (int i = 0; i < t_s32Held; ++i) {
        if (t_astHeld[i].pLock == pLock)
            return;
    }
    fprintf(stderr, "lock order: %s is not held by this thread\n", pszName);
    fflush(stderr);
    abort();
}

#endif

void MAIN_ThreadOwner::Fail() const
{
    fprintf(stderr, "thread owner: %s touched by a thread other than its owner\n", pszRecord_);
    fflush(stderr);
    abort();
}
