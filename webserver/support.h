// Server support of the web server: one-shot and periodic timers, the
// descriptor watcher over poll(), the cache of read-only file maps, the path
// pattern matcher and the HTTP date parser.
//
// No thread of their own and no locks: only the server thread ("webdmain")
// calls them, and what they own (timer records, watcher tables, maps) lives
// from the server's start to its shut-down. pattern_match and
// http_date_parse keep no state and may be called from anywhere.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>

// ---- Timers ----
union ClientData {
    void* p;
    int i;
    long l;
};
extern const ClientData JunkClientData;

using TimerProc = void(ClientData client_data, struct timeval* nowP);

struct Timer {
    TimerProc* timer_proc;
    ClientData client_data;
    long msecs;
    int periodic;
    struct timeval time;
    Timer* prev;
    Timer* next;
    int hash;
};

void tmr_setup(void);
// `nowP` null: the server clock's now.
Timer* tmr_create(struct timeval* nowP, TimerProc* timer_proc, ClientData client_data, long msecs, int periodic);
long tmr_next_ms(struct timeval* nowP);
struct timeval* tmr_next_timeval(struct timeval* nowP);
void tmr_fire_due(struct timeval* nowP);
void tmr_restart(struct timeval* nowP, Timer* timer);
void tmr_drop(Timer* timer);
void tmr_free_spares(void);
void tmr_shutdown(void);
void tmr_log_stats(long secs);
// Counts, for the statistics and tests.
int tmr_active_count(void);

// The server clock (wall time, or the manual clock of the test seam).
void webd_gettimeofday(struct timeval* tv);

// ---- Descriptor watcher ----
enum { FDW_READ = 0, FDW_WRITE = 1 };

int fdpoll_setup(void);
void fdpoll_teardown(void);
void fdpoll_add_fd(int fd, void* client_data, int rw);
void fdpoll_del_fd(int fd);
int fdpoll_wait(long timeout_msecs);
int fdpoll_check_fd(int fd);
// The same for a descriptor that may not be watched now (0 then, quietly).
int fdpoll_check_fd_watched(int fd);
// Client data of the next ready descriptor; null for one without data;
// FDPOLL_END at the end.
void* fdpoll_next_ready(void);
void fdpoll_log_stats(long secs);
extern void* const FDPOLL_END;

// ---- Map cache ----
void* mapcache_acquire(const char* filename, struct stat* sbP, struct timeval* nowP);
void mapcache_unmap(void* addr, struct stat* sbP, struct timeval* nowP);
void mapcache_expire(struct timeval* nowP);
void mapcache_free_all(void);
void mapcache_log_stats(long secs);
// The reference count of the map at `addr` (-1 when none), for tests.
int mapcache_refcount(void* addr);

// ---- Pattern match and dates ----
// 1 when `text` matches one of the "|"-separated alternatives of `pattern`
// ("?" one character, "*" a run without "/", "**" any run).
int pattern_match(const char* pattern, const char* text);
// Seconds since 1970 of an HTTP date text, or -1.
time_t http_date_parse(const char* str);
