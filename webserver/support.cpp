// Server support: timers in a hash of time-sorted lists, the poll() watcher,
// the map cache, the pattern matcher and the HTTP date parser.
//
// Server thread only, no locks (support.h). The timer and map records are
// owned here through free lists and released at shut-down; the server clock
// (the test seam's manual clock) is the one atomic piece, because a test
// thread advances it while the server thread reads it.
#include "webserver/support.h"

#include "core/main_log.h"
#include "webserver/webd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// Provides the server's timing and event support: timers filed in 67 buckets, each a doubly linked
// list sorted by due time, a poll()-based descriptor watcher, a reference-counted cache of
// read-only file mappings, a glob-like matcher with '|' alternatives, and a parser for several
// HTTP date layouts. A server loop can take its poll timeout from tmr_next_ms, wait in
// fdpoll_wait, take ready clients one at a time from fdpoll_next_ready, then run tmr_fire_due.
// fdpoll_setup has to come before the other fdpoll_ calls, since most of them use the watcher it
// creates without testing for it. Timer and map records are recycled through free lists, and their
// counts are kept so the stats calls can verify that allocated equals active plus free.
const ClientData JunkClientData = {nullptr};
// Returned by fdpoll_next_ready when no ready descriptor remains, so a null client_data can still
// be told apart from the end.
void* const FDPOLL_END = reinterpret_cast<void*>(-1);

// ---------------------------------------------------------------- clock

namespace {
// While true, webd_gettimeofday reports s_s64ManualUs (microseconds since the epoch) instead of
// the system clock.
std::atomic<bool> s_bManualClock{false};
std::atomic<int64_t> s_s64ManualUs{0};
} // namespace

void webd_gettimeofday(struct timeval* tv)
{
    if (s_bManualClock.load()) {
        const int64_t us = s_s64ManualUs.load();
        // Splits microseconds into seconds and remainder, e.g. 1500000250 us gives 1500 s and 250
        // us.
        tv->tv_sec = static_cast<time_t>(us / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
        return;
    }
    gettimeofday(tv, nullptr);
}

// Seeds the manual clock from the real time before raising the flag, so a reader that sees the
// flag already sees a current value rather than zero or a stale one; turning it off just returns
// to gettimeofday.
void webd_clock_manual(bool bManual)
{
    if (bManual) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        s_s64ManualUs = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    }
    s_bManualClock = bManual;
}

// Moves the manual clock forward by milliseconds, e.g. 250 adds 250000 us; with the manual clock
// off the value is kept but not read.
void webd_clock_advance(int64_t s64Ms)
{
    s_s64ManualUs += s64Ms * 1000;
}

// ---------------------------------------------------------------- timers

namespace {

// Bucket count; hash_of takes the time modulo this, so bucket numbers fall in 0..66.
constexpr int kHash = 67;

Timer* s_timers[kHash];
// Dropped timers, linked through next, which tmr_create reuses before calling malloc.
Timer* s_free_timers;
// tmr_log_stats checks that s_alloc_count equals s_active_count plus s_free_count.
int s_alloc_count;
int s_active_count;
int s_free_count;

// The bucket comes from the due time, so a timer has to be rehashed through l_resort whenever its
// time changes. Example: 100 s and 5 us gives (100 ^ 5) % 67 = 97 % 67 = 30.
int hash_of(const Timer* t)
{
    // Unsigned, so a time before 1970 (a manual clock) still lands in range.
    return static_cast<int>((static_cast<unsigned long>(t->time.tv_sec) ^ static_cast<unsigned long>(t->time.tv_usec)) %
                            kHash);
}

// Inserts t into bucket t->hash in ascending due time; a timer equal to an existing one goes in
// front of it. Each bucket's head is therefore its earliest timer, which tmr_next_ms and
// tmr_fire_due rely on.
void l_add(Timer* t)
{
    const int h = t->hash;
    Timer* t2 = s_timers[h];
    if (t2 == nullptr) {
        s_timers[h] = t;
        t->prev = t->next = nullptr;
        return;
    }
    if (t->time.tv_sec < t2->time.tv_sec ||
        (t->time.tv_sec == t2->time.tv_sec && t->time.tv_usec <= t2->time.tv_usec)) {
        // Before the head, also before one of the same time.
        s_timers[h] = t;
        t->prev = nullptr;
        t->next = t2;
        t2->prev = t;
        return;
    }
    // t2prev trails t3; reaching the last node without finding a later one appends t there.
    for (Timer *t2prev = t2, *t3 = t2->next; t3 != nullptr; t2prev = t3, t3 = t3->next) {
        if (t->time.tv_sec < t3->time.tv_sec ||
            (t->time.tv_sec == t3->time.tv_sec && t->time.tv_usec <= t3->time.tv_usec)) {
            t2prev->next = t;
            t3->prev = t;
            t->prev = t2prev;
            t->next = t3;
            return;
        }
        if (t3->next == nullptr) {
            t3->next = t;
            t->prev = t3;
            t->next = nullptr;
            return;
        }
    }
    // Reached only when the head has no successor, so the loop above never ran.
    t2->next = t;
    t->prev = t2;
    t->next = nullptr;
}

// Unlinks t, moving the bucket head when t is first; t's own prev and next are left as they were.
void l_remove(Timer* t)
{
    if (t->prev == nullptr)
        s_timers[t->hash] = t->next;
    else
        t->prev->next = t->next;
    if (t->next != nullptr)
        t->next->prev = t->prev;
}

// The bucket is recomputed from the new time, so t may move to another list.
void l_resort(Timer* t)
{
    l_remove(t);
    t->hash = hash_of(t);
    l_add(t);
}

// Adds milliseconds with carry: 5 s 900000 us plus 250 ms gives 5 s 1150000 us, carried to 6 s
// 150000 us.
void add_msecs(struct timeval* tv, long msecs)
{
    tv->tv_sec += msecs / 1000L;
    tv->tv_usec += (msecs % 1000L) * 1000L;
    if (tv->tv_usec >= 1000000L) {
        tv->tv_sec += tv->tv_usec / 1000000L;
        tv->tv_usec %= 1000000L;
    }
}

// True when t's time is at or before now, so a timer due exactly now fires.
bool due(const Timer* t, const struct timeval* now)
{
    return t->time.tv_sec < now->tv_sec || (t->time.tv_sec == now->tv_sec && t->time.tv_usec <= now->tv_usec);
}

} // namespace

// Empties all buckets and zeroes the counts; records still linked anywhere are forgotten, not
// freed, while tmr_shutdown releases them.
void tmr_setup(void)
{
    for (auto& head : s_timers)
        head = nullptr;
    s_free_timers = nullptr;
    s_alloc_count = s_active_count = s_free_count = 0;
}

// Takes a record from the free list or mallocs one, returning null only when malloc fails. The due
// time is nowP, or the server clock when nowP is null, plus msecs, and the timer is filed in its
// bucket. tmr_fire_due re-arms a periodic timer msecs after its previous due time.
Timer* tmr_create(struct timeval* nowP, TimerProc* timer_proc, ClientData client_data, long msecs, int periodic)
{
    Timer* t;
    if (s_free_timers != nullptr) {
        t = s_free_timers;
        s_free_timers = t->next;
        --s_free_count;
    } else {
        t = static_cast<Timer*>(malloc(sizeof(Timer)));
        if (t == nullptr)
            return nullptr;
        ++s_alloc_count;
    }
    t->timer_proc = timer_proc;
    t->client_data = client_data;
    t->msecs = msecs;
    t->periodic = periodic;
    if (nowP != nullptr)
        t->time = *nowP;
    else
        webd_gettimeofday(&t->time);
    add_msecs(&t->time, msecs);
    t->hash = hash_of(t);
    l_add(t);
    ++s_active_count;
    return t;
}

// Converts tmr_next_ms into a timeval, or null when no timer exists. The result points to one
// static struct that each call overwrites. Example: 1250 ms gives 1 s 250000 us.
struct timeval* tmr_next_timeval(struct timeval* nowP)
{
    static struct timeval timeout;
    const long msecs = tmr_next_ms(nowP);
    if (msecs < 0)
        return nullptr;
    timeout.tv_sec = msecs / 1000L;
    timeout.tv_usec = (msecs % 1000L) * 1000L;
    return &timeout;
}

// Only each bucket's head is examined, because the lists are sorted; the smallest gap over the 67
// heads is the wait. Example: a head at 10 s 500000 us with now at 10 s 200000 us gives 0*1000 +
// 300000/1000 = 300 ms. Returns -1 with no timers and 0 for overdue ones.
long tmr_next_ms(struct timeval* nowP)
{
    bool gotone = false;
    long msecs = 0;
    for (Timer* head : s_timers) {
        if (head == nullptr)
            continue;
        const long m = static_cast<long>(head->time.tv_sec - nowP->tv_sec) * 1000L +
                       static_cast<long>(head->time.tv_usec - nowP->tv_usec) / 1000L;
        if (!gotone || m < msecs) {
            msecs = m;
            gotone = true;
        }
    }
    if (!gotone)
        return -1;
    return msecs < 0 ? 0 : msecs;
}

void tmr_fire_due(struct timeval* nowP)
{
    for (int h = 0; h < kHash; ++h) {
        for (Timer* t = s_timers[h]; t != nullptr;) {
            // Saved before the callback, because tmr_drop reuses t->next as the free-list link.
            Timer* next = t->next;
            // The lists are sorted, so the first one not due ends the bucket.
            if (!due(t, nowP))
                break;
            (t->timer_proc)(t->client_data, nowP);
            if (t->periodic) {
                add_msecs(&t->time, t->msecs);
                l_resort(t);
                // Re-walking from the head means a periodic timer whose advanced time is still at
                // or before now fires again within this same call.
                next = s_timers[h]; // the bucket may have changed under us
            } else {
                tmr_drop(t);
            }
            t = next;
        }
    }
}

// Re-arms t for msecs after nowP, whatever its current due time and whether or not it is periodic.
void tmr_restart(struct timeval* nowP, Timer* t)
{
    t->time = *nowP;
    add_msecs(&t->time, t->msecs);
    l_resort(t);
}

// Unlinks t and pushes it onto the free list, where tmr_create may hand it out again.
void tmr_drop(Timer* t)
{
    l_remove(t);
    --s_active_count;
    t->next = s_free_timers;
    s_free_timers = t;
    ++s_free_count;
    t->prev = nullptr;
}

// Frees every spare record; active timers are untouched.
void tmr_free_spares(void)
{
    while (s_free_timers != nullptr) {
        Timer* t = s_free_timers;
        s_free_timers = t->next;
        --s_free_count;
        --s_alloc_count;
        free(t);
    }
}

// tmr_drop moves head on to the next timer through l_remove, so each while loop empties one
// bucket.
void tmr_shutdown(void)
{
    for (auto& head : s_timers) {
        while (head != nullptr)
            tmr_drop(head);
    }
    tmr_free_spares();
}

void tmr_log_stats(long /*secs*/)
{
    MAIN_Log_Printf("[%s]:   timers - %d allocated, %d active, %d free\n", s_alloc_count, s_active_count, s_free_count);
    if (s_active_count + s_free_count != s_alloc_count)
        MAIN_Log_Printf("[%s]: timer counts don't add up!\n");
}

int tmr_active_count(void)
{
    return s_active_count;
}

// ---------------------------------------------------------------- watcher

namespace {

// Descriptor numbers above this are refused: the tables are per number, and
// the descriptor limit can be a million.
constexpr int kMaxFds = 65536;

// fd_rw (FDW_READ, FDW_WRITE, or -1 for unwatched) and fd_data are indexed by descriptor number.
// pollfds holds npoll_fds entries packed from index 0, and poll_fdidx maps a descriptor to its
// slot. poll_rfdidx lists the descriptors found ready by the last fdpoll_wait, read back from
// next_ridx up to nreturned.
struct Watcher {
    int nfiles = 0;
    std::vector<int> fd_rw;
    std::vector<void*> fd_data;
    std::vector<struct pollfd> pollfds;
    std::vector<int> poll_fdidx;
    std::vector<int> poll_rfdidx;
    int npoll_fds = 0;
    int nreturned = 0;
    int next_ridx = 0;
    // poll calls since the last fdpoll_log_stats.
    long nwatches = 0;
};
std::unique_ptr<Watcher> s_w;

} // namespace

// Sizes every table to the smaller of the descriptor limit and kMaxFds and returns that count. A
// second call replaces the watcher and forgets every watched descriptor.
int fdpoll_setup(void)
{
    auto w = std::make_unique<Watcher>();
    w->nfiles = std::min(getdtablesize(), kMaxFds);
    w->fd_rw.assign(static_cast<size_t>(w->nfiles), -1);
    w->fd_data.assign(static_cast<size_t>(w->nfiles), nullptr);
    w->pollfds.assign(static_cast<size_t>(w->nfiles), pollfd{});
    w->poll_fdidx.assign(static_cast<size_t>(w->nfiles), -1);
    w->poll_rfdidx.assign(static_cast<size_t>(w->nfiles), -1);
    const int n = w->nfiles;
    s_w = std::move(w);
    return n;
}

void fdpoll_teardown(void)
{
    s_w.reset();
}

// Watches fd in one direction: an rw equal to FDW_READ asks for POLLIN, anything else for POLLOUT.
// A descriptor already watched is refused, so changing direction takes a delete first.
void fdpoll_add_fd(int fd, void* client_data, int rw)
{
    Watcher& w = *s_w;
    if (fd < 0 || fd >= w.nfiles || w.fd_rw[static_cast<size_t>(fd)] != -1) {
        MAIN_Log_Printf("[%s]: bad fd (%d) passed to fdpoll_add_fd!\n", fd);
        return;
    }
    if (w.npoll_fds >= w.nfiles) {
        MAIN_Log_Printf("[%s]: too many fds in poll_add_fd!\n");
        return;
    }
    // Appends to the packed array, so the slot order follows the add order until deletions swap
    // entries.
    struct pollfd& p = w.pollfds[static_cast<size_t>(w.npoll_fds)];
    p.fd = fd;
    p.events = rw == FDW_READ ? POLLIN : POLLOUT;
    p.revents = 0;
    w.poll_fdidx[static_cast<size_t>(fd)] = w.npoll_fds;
    ++w.npoll_fds;
    w.fd_rw[static_cast<size_t>(fd)] = rw;
    w.fd_data[static_cast<size_t>(fd)] = client_data;
}

void fdpoll_del_fd(int fd)
{
    Watcher& w = *s_w;
    if (fd < 0 || fd >= w.nfiles || w.fd_rw[static_cast<size_t>(fd)] == -1) {
        MAIN_Log_Printf("[%s]: bad fd (%d) passed to fdpoll_del_fd!\n", fd);
        return;
    }
    const int idx = w.poll_fdidx[static_cast<size_t>(fd)];
    if (idx < 0 || idx >= w.npoll_fds) {
        MAIN_Log_Printf("[%s]: bad idx (%d) in poll_del_fd!\n", idx);
        return;
    }
    // Fills the hole with the last entry. Example: slots [5, 7, 9], deleting 5 leaves [9, 7] with
    // poll_fdidx[9] = 0.
    --w.npoll_fds;
    w.pollfds[static_cast<size_t>(idx)] = w.pollfds[static_cast<size_t>(w.npoll_fds)];
    w.poll_fdidx[static_cast<size_t>(w.pollfds[static_cast<size_t>(idx)].fd)] = idx;
    w.pollfds[static_cast<size_t>(w.npoll_fds)].fd = -1;
    // Written after the moved entry's index, so deleting the last slot itself, where the moved
    // entry is fd, still ends with -1.
    w.poll_fdidx[static_cast<size_t>(fd)] = -1;
    w.fd_rw[static_cast<size_t>(fd)] = -1;
    w.fd_data[static_cast<size_t>(fd)] = nullptr;
    // A descriptor collected as ready but deleted since is skipped by next.
}

// Polls only the packed prefix; the timeout passes through to poll, where -1 waits without limit.
// Returns poll's count, 0 on timeout or -1 on error, and both non-positive cases leave an empty
// ready list.
int fdpoll_wait(long timeout_msecs)
{
    Watcher& w = *s_w;
    ++w.nwatches;
    const int r = poll(w.pollfds.data(), static_cast<nfds_t>(w.npoll_fds), static_cast<int>(timeout_msecs));
    w.nreturned = 0;
    w.next_ridx = 0;
    if (r <= 0)
        return r;
    // poll's result counts descriptors with any revents, so the scan stops once that many are
    // collected. POLLERR entries are listed too, though fdpoll_check_fd reports them as not ready.
    for (int i = 0; i < w.npoll_fds && w.nreturned < r; ++i) {
        if (w.pollfds[static_cast<size_t>(i)].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL))
            w.poll_rfdidx[static_cast<size_t>(w.nreturned++)] = w.pollfds[static_cast<size_t>(i)].fd;
    }
    return r;
}

// Returns the revents bits that matter for fd's watched direction, nonzero when ready. POLLERR
// yields 0, while POLLHUP and POLLNVAL count as ready in either direction.
int fdpoll_check_fd(int fd)
{
    Watcher& w = *s_w;
    if (fd < 0 || fd >= w.nfiles || w.fd_rw[static_cast<size_t>(fd)] == -1) {
        MAIN_Log_Printf("[%s]: bad fd (%d) passed to fdpoll_check_fd!\n", fd);
        return 0;
    }
    const int fdidx = w.poll_fdidx[static_cast<size_t>(fd)];
    if (fdidx < 0 || fdidx >= w.npoll_fds) {
        MAIN_Log_Printf("[%s]: bad fdidx (%d) in poll_check_fd!\n", fdidx);
        return 0;
    }
    const short rev = w.pollfds[static_cast<size_t>(fdidx)].revents;
    if (rev & POLLERR)
        return 0;
    switch (w.fd_rw[static_cast<size_t>(fd)]) {
    case FDW_READ:
        return rev & (POLLIN | POLLHUP | POLLNVAL);
    case FDW_WRITE:
        return rev & (POLLOUT | POLLHUP | POLLNVAL);
    default:
        return 0;
    }
}

// Like fdpoll_check_fd, but answers 0 without logging for an unwatched descriptor or before
// fdpoll_setup.
int fdpoll_check_fd_watched(int fd)
{
    if (s_w == nullptr || fd < 0 || fd >= s_w->nfiles || s_w->fd_rw[static_cast<size_t>(fd)] == -1)
        return 0;
    return fdpoll_check_fd(fd);
}

// Hands back the client_data of each descriptor collected by the last fdpoll_wait, one per call,
// then FDPOLL_END. Descriptors deleted since the wait are passed over.
void* fdpoll_next_ready(void)
{
    Watcher& w = *s_w;
    while (w.next_ridx < w.nreturned) {
        const int fd = w.poll_rfdidx[static_cast<size_t>(w.next_ridx++)];
        if (fd < 0 || fd >= w.nfiles) {
            MAIN_Log_Printf("[%s]: bad ridx (%d) in poll_get_fd!\n", fd);
            continue;
        }
        if (w.fd_rw[static_cast<size_t>(fd)] == -1)
            continue; // deleted since the wait
        return w.fd_data[static_cast<size_t>(fd)];
    }
    return FDPOLL_END;
}

// Logs the poll rate over secs and restarts the count; with secs of 0 or less only the reset
// happens.
void fdpoll_log_stats(long secs)
{
    if (s_w == nullptr)
        return;
    if (secs > 0)
        MAIN_Log_Printf("[%s]:   fdpoll - %ld %ss (%g/sec)\n", s_w->nwatches, "poll",
                        static_cast<double>(s_w->nwatches) / static_cast<double>(secs));
    s_w->nwatches = 0;
}

// ---------------------------------------------------------------- map cache

namespace {

// One file mapping, keyed by inode, device, size and ctime, so a file changed after mapping gets a
// new entry. refcount counts holders, and reftime is the second of the last acquire or release.
// hash_idx is the map's slot in s_hash_table or -1, and next links it into either s_maps or
// s_free_maps.
struct Map {
    ino_t ino;
    dev_t dev;
    off_t size;
    time_t ct;
    int refcount;
    time_t reftime;
    void* addr;
    unsigned int hash;
    int hash_idx;
    Map* next;
};

// Must stay a power of two, because s_hash_mask is the size minus one.
constexpr int kInitialHashSize = 1024;
// Seconds an unreferenced map may stay idle; mapcache_expire tunes this between the minimum and
// maximum below.
constexpr long kDefaultExpireAge = 600;
constexpr long kMinExpireAge = 60;
constexpr long kMaxExpireAge = 1800;
// Past this many mapped bytes, or the map count below, mapcache_expire shortens the age.
constexpr off_t kDesiredMaxMappedBytes = 1000000000;
constexpr int kDesiredMaxMaps = 1000;
// Spare Map records kept after an expire pass; the rest are freed.
constexpr int kDesiredFreeCount = 100;

Map* s_maps;
Map* s_free_maps;
int s_map_alloc_count;
int s_map_count;
int s_map_free_count;
long long s_mapped_bytes;
std::vector<Map*> s_hash_table;
unsigned int s_hash_mask;
long s_expire_age = kDefaultExpireAge;
// The address an empty file gets: mmap of 0 bytes fails.
char s_empty_dummy;

// Mixes the key fields with xor and multiply-by-33 steps (h += h << 5), then masks to the table
// size. The mask comes from check_hash_size, which has to have run first.
unsigned int hash_file(ino_t ino, dev_t dev, off_t size, time_t ct)
{
    unsigned int h = 177573;
    h ^= static_cast<unsigned int>(ino);
    h += h << 5;
    h ^= static_cast<unsigned int>(dev);
    h += h << 5;
    h ^= static_cast<unsigned int>(size);
    h += h << 5;
    h ^= static_cast<unsigned int>(ct);
    return h & s_hash_mask;
}

// Open addressing with linear probing from the hashed slot. An empty slot ends the search, which
// is why removals rebuild the table.
Map* find_hash(ino_t ino, dev_t dev, off_t size, time_t ct)
{
    const unsigned int h = hash_file(ino, dev, size, ct);
    const size_t n = s_hash_table.size();
    for (size_t i = h, probes = 0; probes < n; ++probes, i = (i + 1) % n) {
        Map* m = s_hash_table[i];
        if (m == nullptr)
            break;
        if (m->hash == h && m->ino == ino && m->dev == dev && m->size == size && m->ct == ct)
            return m;
    }
    return nullptr;
}

// Stores m in the first empty slot from its hash onward and records the slot and hash in m;
// returns -1 only when every slot is taken.
int add_hash(Map* m)
{
    const unsigned int h = hash_file(m->ino, m->dev, m->size, m->ct);
    const size_t n = s_hash_table.size();
    for (size_t i = h, probes = 0; probes < n; ++probes, i = (i + 1) % n) {
        if (s_hash_table[i] == nullptr) {
            s_hash_table[i] = m;
            m->hash = h;
            m->hash_idx = static_cast<int>(i);
            return 0;
        }
    }
    return -1;
}

// Keeps the table at least three times the live map count. When it falls short, the size doubles
// until it reaches six times the count, and every map is re-added. Example: 400 maps with 1024
// slots is short of 1200, so the table grows through 2048 to 4096, the first size not below 2400.
int check_hash_size()
{
    if (!s_hash_table.empty() && s_hash_table.size() >= static_cast<size_t>(s_map_count) * 3)
        return 0;
    size_t size = s_hash_table.empty() ? kInitialHashSize : s_hash_table.size();
    while (size < static_cast<size_t>(s_map_count) * 6)
        size <<= 1;
    s_hash_table.assign(size, nullptr);
    s_hash_mask = static_cast<unsigned int>(size - 1);
    for (Map* m = s_maps; m != nullptr; m = m->next)
        if (add_hash(m) < 0)
            return -1;
    return 0;
}

// Unmaps *mm, apart from empty files, which have no mapping. It unlinks the map through the link
// pointer mm and moves it to the free list. Afterwards mm points to the following map, so callers
// walking the list must not advance.
void really_unmap(Map** mm)
{
    Map* m = *mm;
    if (m->size != 0 && munmap(m->addr, static_cast<size_t>(m->size)) < 0)
        MAIN_Log_Printf("[%s]: munmap - %s\n", strerror(errno));
    if (m->hash_idx >= 0 && static_cast<size_t>(m->hash_idx) < s_hash_table.size())
        s_hash_table[static_cast<size_t>(m->hash_idx)] = nullptr;
    s_mapped_bytes -= m->size;
    *mm = m->next;
    m->next = s_free_maps;
    s_free_maps = m;
    --s_map_count;
    ++s_map_free_count;
    // Linear probing needs the entries after a hole re-seated.
    check_hash_size();
    // Every removal clears and re-adds all remaining maps, so its cost grows with the cache size.
    std::fill(s_hash_table.begin(), s_hash_table.end(), nullptr);
    for (Map* o = s_maps; o != nullptr; o = o->next)
        add_hash(o);
}

// Unmaps every map nobody holds, whatever its age.
void panic_unmap()
{
    for (Map** mm = &s_maps; *mm != nullptr;) {
        if ((*mm)->refcount == 0)
            really_unmap(mm);
        else
            mm = &(*mm)->next;
    }
}

} // namespace

// Returns a read-only mapping of filename, reusing a mapping whose stat key matches and counting
// one more holder; each success is balanced by mapcache_unmap with the same address. A null sbP
// makes it stat the file, and a null nowP makes it read the server clock. An empty file gets the
// address of s_empty_dummy without mmap. Returns null on any stat, open, allocation or mmap
// failure.
void* mapcache_acquire(const char* filename, struct stat* sbP, struct timeval* nowP)
{
    struct stat sb;
    if (sbP == nullptr) {
        if (stat(filename, &sb) != 0) {
            MAIN_Log_Printf("[%s]: stat - %s\n", strerror(errno));
            return nullptr;
        }
        sbP = &sb;
    }
    struct timeval now;
    if (nowP == nullptr) {
        webd_gettimeofday(&now);
        nowP = &now;
    }
    // Sets s_hash_mask before the first find_hash; on the very first call this creates the
    // 1024-slot table.
    if (check_hash_size() < 0) {
        MAIN_Log_Printf("[%s]: check_hash_size() failure\n");
        return nullptr;
    }
    // A rewritten file changes size or ctime and so misses here, getting a fresh mapping while the
    // old one stays until released and expired.
    if (Map* m = find_hash(sbP->st_ino, sbP->st_dev, sbP->st_size, sbP->st_ctime)) {
        ++m->refcount;
        m->reftime = nowP->tv_sec;
        return m->addr;
    }
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link; the descriptor
    // is needed only until mmap returns.
    const int fd = open(filename, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        MAIN_Log_Printf("[%s]: open - %s\n", strerror(errno));
        return nullptr;
    }
    Map* m;
    if (s_free_maps != nullptr) {
        m = s_free_maps;
        s_free_maps = m->next;
        --s_map_free_count;
    } else {
        m = static_cast<Map*>(malloc(sizeof(Map)));
        if (m == nullptr) {
            close(fd);
            MAIN_Log_Printf("[%s]: out of memory allocating a Map\n");
            return nullptr;
        }
        ++s_map_alloc_count;
    }
    m->ino = sbP->st_ino;
    m->dev = sbP->st_dev;
    m->size = sbP->st_size;
    m->ct = sbP->st_ctime;
    m->refcount = 1;
    m->reftime = nowP->tv_sec;
    m->hash_idx = -1;
    if (m->size == 0) {
        m->addr = &s_empty_dummy;
    } else {
        const size_t len = static_cast<size_t>(m->size);
        m->addr = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
        // On ENOMEM, releases every unreferenced map and retries once.
        if (m->addr == MAP_FAILED && errno == ENOMEM) {
            MAIN_Log_Printf("[%s]: mapcache panic - freeing all unreferenced maps\n");
            panic_unmap();
            m->addr = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
        }
        if (m->addr == MAP_FAILED) {
            MAIN_Log_Printf("[%s]: mmap - %s\n", strerror(errno));
            close(fd);
            // The record goes back to the free list without ever having been counted as active.
            m->next = s_free_maps;
            s_free_maps = m;
            ++s_map_free_count;
            return nullptr;
        }
    }
    close(fd);
    m->next = s_maps;
    s_maps = m;
    ++s_map_count;
    // Counted in s_map_count first, so check_hash_size makes room for it.
    if (check_hash_size() < 0 || add_hash(m) < 0) {
        MAIN_Log_Printf("[%s]: add_hash() failure\n");
        really_unmap(&s_maps);
        return nullptr;
    }
    s_mapped_bytes += m->size;
    return m->addr;
}

// Releases one hold on a mapping; the mapping stays until mapcache_expire finds it unreferenced
// and idle long enough. With sbP, the key lookup must lead to addr; without sbP, or on a mismatch,
// s_maps is scanned for the address.
void mapcache_unmap(void* addr, struct stat* sbP, struct timeval* nowP)
{
    struct timeval now;
    if (nowP == nullptr) {
        webd_gettimeofday(&now);
        nowP = &now;
    }
    Map* m = nullptr;
    if (sbP != nullptr) {
        m = find_hash(sbP->st_ino, sbP->st_dev, sbP->st_size, sbP->st_ctime);
        if (m != nullptr && m->addr != addr)
            m = nullptr;
    }
    if (m == nullptr)
        for (m = s_maps; m != nullptr && m->addr != addr; m = m->next) {
        }
    if (m == nullptr) {
        MAIN_Log_Printf("[%s]: mapcache_unmap failed to find entry!\n");
        return;
    }
    // A release without a matching acquire is logged and ignored, so refcount never drops below
    // zero.
    if (m->refcount <= 0) {
        MAIN_Log_Printf("[%s]: mapcache_unmap found zero or negative refcount!\n");
        return;
    }
    --m->refcount;
    m->reftime = nowP->tv_sec;
}

// Unmaps maps with no holders whose last use is at or before now minus s_expire_age, then adapts
// the age. Past a billion mapped bytes or 1000 maps, the age falls to two thirds (600 to 400, not
// below 60). Under 500 maps, it rises by a quarter (600 to 750, not above 1800). Finally it trims
// the spare records to 100.
void mapcache_expire(struct timeval* nowP)
{
    const time_t cutoff = nowP->tv_sec - s_expire_age;
    for (Map** mm = &s_maps; *mm != nullptr;) {
        if ((*mm)->refcount == 0 && (*mm)->reftime <= cutoff)
            really_unmap(mm);
        else
            mm = &(*mm)->next;
    }
    if (s_mapped_bytes > kDesiredMaxMappedBytes || s_map_count > kDesiredMaxMaps)
        s_expire_age = std::max(s_expire_age * 2 / 3, kMinExpireAge);
    else if (s_map_count < kDesiredMaxMaps / 2)
        s_expire_age = std::min(s_expire_age * 5 / 4, kMaxExpireAge);
    while (s_map_free_count > kDesiredFreeCount) {
        Map* m = s_free_maps;
        s_free_maps = m->next;
        --s_map_free_count;
        --s_map_alloc_count;
        free(m);
    }
}

// Unmaps every map regardless of refcount, frees all records and resets the table and the age, so
// a later acquire starts from scratch.
void mapcache_free_all(void)
{
    while (s_maps != nullptr)
        really_unmap(&s_maps);
    while (s_free_maps != nullptr) {
        Map* m = s_free_maps;
        s_free_maps = m->next;
        --s_map_free_count;
        --s_map_alloc_count;
        free(m);
    }
    s_hash_table.clear();
    s_expire_age = kDefaultExpireAge;
}

void mapcache_log_stats(long /*secs*/)
{
    if (s_map_count + s_map_free_count == 0)
        return;
    MAIN_Log_Printf(
        "[%s]:   map cache - %d allocated, %d active (%lld bytes), %d free; hash size: %d; expire age: %ld\n",
        s_map_alloc_count, s_map_count, s_mapped_bytes, s_map_free_count, static_cast<int>(s_hash_table.size()),
        s_expire_age);
    if (s_map_count + s_map_free_count != s_map_alloc_count)
        MAIN_Log_Printf("[%s]: map counts don't add up!\n");
}

// Holders of the mapping at addr, or -1 when no map has that address. Every empty file shares one
// address, so the first such map is reported.
int mapcache_refcount(void* addr)
{
    for (Map* m = s_maps; m != nullptr; m = m->next)
        if (m->addr == addr)
            return m->refcount;
    return -1;
}

// ---------------------------------------------------------------- patterns

namespace {

// Matches string against the first patternlen characters of pattern. '?' takes any one character,
// '*' any run without '/', '**' any run including '/', and every other character matches itself.
// Pattern and string must end together.
int match_one(const char* pattern, int patternlen, const char* string)
{
    const char* p;
    for (p = pattern; p - pattern < patternlen; ++p, ++string) {
        // '?' needs an actual character; at the end of the string it falls through to the literal
        // comparison below and fails.
        if (*p == '?' && *string != '\0')
            continue;
        // A star tries the longest run first and backs off one character at a time down to none.
        // Example: '*.html' on 'a/b.html' can take only 'a' or nothing, so it fails, while
        // '**.html' succeeds with 'a/b'.
        if (*p == '*') {
            int i, pl;
            ++p;
            if (*p == '*') {
                // "**": any run, "/" included.
                ++p;
                i = static_cast<int>(strlen(string));
            } else {
                i = static_cast<int>(strcspn(string, "/"));
            }
            // Pattern length left after the star or stars, so the recursion stays inside this
            // alternative.
            pl = patternlen - static_cast<int>(p - pattern);
            for (; i >= 0; --i)
                if (match_one(p, pl, &string[i]))
                    return 1;
            return 0;
        }
        if (*p != *string)
            return 0;
    }
    // With the pattern used up, it matches only when the string is used up too.
    return *string == '\0' ? 1 : 0;
}

} // namespace

// Splits pattern at each '|' and returns 1 as soon as one alternative matches the whole string,
// e.g. '*.gif|*.jpg' accepts 'x.jpg'. An empty alternative matches only the empty string.
int pattern_match(const char* pattern, const char* string)
{
    for (;;) {
        const char* or_clause = strchr(pattern, '|');
        if (or_clause == nullptr)
            return match_one(pattern, static_cast<int>(strlen(pattern)), string);
        if (match_one(pattern, static_cast<int>(or_clause - pattern), string))
            return 1;
        pattern = or_clause + 1;
    }
}

// ---------------------------------------------------------------- dates

namespace {

struct NameNum {
    const char* name;
    int num;
};

// Kept in strcmp order for the std::lower_bound in lookup, so a new name has to go in its sorted
// place. Numbers run from 0 for Sunday to 6 for Saturday.
const NameNum kWdays[] = {{"fri", 5},      {"friday", 5},  {"mon", 1},    {"monday", 1},   {"sat", 6},
                          {"saturday", 6}, {"sun", 0},     {"sunday", 0}, {"thu", 4},      {"thursday", 4},
                          {"tue", 2},      {"tuesday", 2}, {"wed", 3},    {"wednesday", 3}};
// Same ordering rule; numbers run from 0 for January to 11.
const NameNum kMonths[] = {{"apr", 3},       {"april", 3}, {"aug", 7},      {"august", 7},    {"dec", 11},
                           {"december", 11}, {"feb", 1},   {"february", 1}, {"jan", 0},       {"january", 0},
                           {"jul", 6},       {"july", 6},  {"jun", 5},      {"june", 5},      {"mar", 2},
                           {"march", 2},     {"may", 4},   {"nov", 10},     {"november", 10}, {"oct", 9},
                           {"october", 9},   {"sep", 8},   {"september", 8}};

// Lowercases text into a 16-byte buffer and bisects the table. Text of 16 or more characters
// returns -1 at once, as does a name not in the table.
template <size_t N> int lookup(const NameNum (&table)[N], const char* text)
{
    char lower[16];
    size_t i = 0;
    for (; text[i] != '\0'; ++i) {
        if (i + 1 >= sizeof lower)
            return -1;
        lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    }
    lower[i] = '\0';
    // The tables are written sorted, so bisection needs no sort at run time.
    const NameNum* it = std::lower_bound(std::begin(table), std::end(table), lower,
                                         [](const NameNum& a, const char* b) { return strcmp(a.name, b) < 0; });
    // lower_bound gives the first entry not below the key, so an exact compare is needed: 'ju'
    // would land on 'jul'.
    if (it == std::end(table) || strcmp(it->name, lower) != 0)
        return -1;
    return it->num;
}

bool is_leap(int year)
{
    return year % 400 == 0 || (year % 100 != 0 && year % 4 == 0);
}

// Seconds since 1970 for a UTC date, with year counted from 1900 and mon from 0. (year - 69) / 4
// counts one leap day every fourth year from 1972, kMonthDays gives the days before the month, and
// the current year's leap day is added from March on. Example: year 100, mon 0, mday 1 gives
// 30*365 + 7 = 10957 days, or 946684800 seconds.
time_t tm_to_time(int year, int mon, int mday, int hour, int min, int sec)
{
    static const int kMonthDays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    long long days = static_cast<long long>(year - 70) * 365 + (year - 69) / 4 + kMonthDays[mon];
    if (mon >= 2 && is_leap(year + 1900))
        ++days;
    days += mday - 1;
    return static_cast<time_t>(days * 86400LL + hour * 3600LL + min * 60LL + sec);
}

} // namespace

// Accepts seven layouts, tried in order: day-month-year or day month year followed by the time and
// ' GMT', the same two with the time first, the first two again after a weekday name and comma,
// and 'weekday month day time GMT year'. Example: 'Sun, 06 Nov 1994 08:49:37 GMT' matches the
// sixth and yields 784111777. Leading blanks are skipped and text after a match is ignored.
// Returns -1 when no layout fits, a name is unknown or a field is out of range.
time_t http_date_parse(const char* str)
{
    // Room for the widest "%400[a-zA-Z]" match and its NUL.
    char wday[401], mon[401];
    int mday = 0, year = 0, hour = 0, min = 0, sec = 0;
    int wd = -1, mn = -1;
    const char* cp = str;
    while (*cp == ' ' || *cp == '\t')
        ++cp;

    // A trailing "%n" proves the whole format matched, the literal " GMT" included.
    int end = -1;
    // Each lambda stores the looked-up number as a side effect, so the values used later come from
    // the layout that matched.
    auto ok_month = [&]() { return (mn = lookup(kMonths, mon)) >= 0; };
    auto ok_wday = [&]() { return (wd = lookup(kWdays, wday)) >= 0; };

    // The comma operator resets end before each sscanf, since an earlier attempt may have set it.
    if (end = -1, sscanf(cp, "%d-%400[a-zA-Z]-%d %d:%d:%d GMT%n", &mday, mon, &year, &hour, &min, &sec, &end) == 6 &&
                      end > 0 && ok_month()) {
    } else if (end = -1,
               sscanf(cp, "%d %400[a-zA-Z] %d %d:%d:%d GMT%n", &mday, mon, &year, &hour, &min, &sec, &end) == 6 &&
                   end > 0 && ok_month()) {
    } else if (end = -1,
               sscanf(cp, "%d:%d:%d GMT %d-%400[a-zA-Z]-%d%n", &hour, &min, &sec, &mday, mon, &year, &end) == 6 &&
                   end > 0 && ok_month()) {
    } else if (end = -1,
               sscanf(cp, "%d:%d:%d GMT %d %400[a-zA-Z] %d%n", &hour, &min, &sec, &mday, mon, &year, &end) == 6 &&
                   end > 0 && ok_month()) {
    } else if (end = -1, sscanf(cp, "%400[a-zA-Z], %d-%400[a-zA-Z]-%d %d:%d:%d GMT%n", wday, &mday, mon, &year, &hour,
                                &min, &sec, &end) == 7 &&
                             end > 0 && ok_wday() && ok_month()) {
    } else if (end = -1, sscanf(cp, "%400[a-zA-Z], %d %400[a-zA-Z] %d %d:%d:%d GMT%n", wday, &mday, mon, &year, &hour,
                                &min, &sec, &end) == 7 &&
                             end > 0 && ok_wday() && ok_month()) {
    } else if (end = -1, sscanf(cp, "%400[a-zA-Z] %400[a-zA-Z] %d %d:%d:%d GMT %d%n", wday, mon, &mday, &hour, &min,
                                &sec, &year, &end) == 7 &&
                             end > 0 && ok_wday() && ok_month()) {
    } else {
        return -1;
    }
    (void)wd;
    // Years below 70 are taken as 2000s and others as 1900s, and four-digit years are reduced.
    // Examples: 94 stays 94 (1994), 5 becomes 105 (2005), 1994 becomes 94.
    if (year > 1900)
        year -= 1900;
    else if (year < 70)
        year += 100;
    // Seconds up to 61 are accepted.
    if (mday < 1 || mday > 31 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 61 || year < 0 ||
        year > 100000)
        return -1;
    return tm_to_time(year, mn, mday, hour, min, sec);
}
