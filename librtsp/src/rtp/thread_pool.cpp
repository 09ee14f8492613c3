// Worker pool. The pool mutex (recursive) guards counts and lists; the
// wake-up event has its own mutex and a condition variable on the monotonic
// clock; a worker never holds both. A worker that ends because it is surplus
// detaches itself; the workers still present at destroy are joined there, so
// no thread outlives the pool.
//
// The event is one flag, cleared by the first worker that wakes; a wait
// therefore also ends when the pool stops running, or the destroy's wake-up
// would reach only one of several idle workers and leave the others asleep
// for their whole 60-s wait. The running flag is atomic because the wait
// reads it under the event's mutex, not the pool's.
#include "librtsp/src/rtp/thread_pool.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

namespace {

struct task_t {
    task_t* next;
    thread_pool_func_t func;
    void* argument;
};

struct worker_t {
    worker_t* next;
    thread_pool_t* pool;
    pthread_t thread;
};

} // namespace

struct thread_pool_t {
    std::atomic<int> running;
    int minimum;
    int keep;
    int count;
    int maximum;
    int idle;
    int queued;
    task_t* tasks;
    task_t* recycled;
    worker_t* workers;
    pthread_mutex_t mutex;
    int event;
    pthread_cond_t cond;
    pthread_mutex_t event_mutex;
};

namespace {

void signal_event(thread_pool_t* pool, bool all)
{
    pthread_mutex_lock(&pool->event_mutex);
    pool->event = 1;
    if (all)
        pthread_cond_broadcast(&pool->cond);
    else
        pthread_cond_signal(&pool->cond);
    pthread_mutex_unlock(&pool->event_mutex);
}

void wait_event(thread_pool_t* pool, int seconds)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&pool->event_mutex);
    while (!pool->event && pool->running) {
        if (pthread_cond_timedwait(&pool->cond, &pool->event_mutex, &deadline) == ETIMEDOUT)
            break;
    }
    pool->event = 0;
    pthread_mutex_unlock(&pool->event_mutex);
}

void remove_worker(thread_pool_t* pool, worker_t* w)
{
    for (worker_t** p = &pool->workers; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            return;
        }
    }
}

void* worker_main(void* arg)
{
    auto* w = static_cast<worker_t*>(arg);
    thread_pool_t* pool = w->pool;
    pthread_setname_np(pthread_self(), "pool_worker");
    pthread_mutex_lock(&pool->mutex);
    for (;;) {
        if (!pool->running)
            break;
        while (pool->tasks && pool->running) {
            task_t* t = pool->tasks;
            pool->tasks = t->next;
            pool->idle--;
            pool->queued--;
            pthread_mutex_unlock(&pool->mutex);
            t->func(t->argument);
            pthread_mutex_lock(&pool->mutex);
            pool->idle++;
            t->next = pool->recycled;
            pool->recycled = t;
        }
        if (!pool->running)
            break;
        if (pool->idle > pool->minimum) {
            // Surplus: end now and reclaim this thread without a join.
            pool->count--;
            pool->idle--;
            remove_worker(pool, w);
            pthread_detach(pthread_self());
            free(w);
            pthread_mutex_unlock(&pool->mutex);
            return nullptr;
        }
        pthread_mutex_unlock(&pool->mutex);
        wait_event(pool, 60);
        pthread_mutex_lock(&pool->mutex);
    }
    // Stopped by destroy, which joins this thread and frees its record.
    pool->count--;
    pool->idle--;
    pthread_mutex_unlock(&pool->mutex);
    return nullptr;
}

// Starts up to n workers; stops at the first failure.
void start_workers(thread_pool_t* pool, int n)
{
    for (int i = 0; i < n; i++) {
        auto* w = static_cast<worker_t*>(calloc(1, sizeof(worker_t)));
        if (!w)
            return;
        w->pool = pool;
        // The record is listed before the thread runs: the thread may end and
        // unlist itself at once.
        w->next = pool->workers;
        pool->workers = w;
        pool->count++;
        pool->idle++;
        if (pthread_create(&w->thread, nullptr, worker_main, w) != 0) {
            pool->workers = w->next;
            pool->count--;
            pool->idle--;
            free(w);
            return;
        }
    }
}

} // namespace

thread_pool_t* thread_pool_create(int minimum, int keep, int maximum)
{
    auto* pool = static_cast<thread_pool_t*>(calloc(1, sizeof(thread_pool_t)));
    if (!pool)
        return nullptr;
    pool->running = 1;
    pool->minimum = minimum;
    pool->keep = keep;
    pool->maximum = maximum;
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    int r = pthread_mutex_init(&pool->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    if (r != 0) {
        free(pool);
        return nullptr;
    }
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    r = pthread_cond_init(&pool->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (r != 0 || pthread_mutex_init(&pool->event_mutex, nullptr) != 0) {
        if (r == 0)
            pthread_cond_destroy(&pool->cond);
        pthread_mutex_destroy(&pool->mutex);
        free(pool);
        return nullptr;
    }
    pthread_mutex_lock(&pool->mutex);
    start_workers(pool, minimum);
    pthread_mutex_unlock(&pool->mutex);
    return pool;
}

int thread_pool_push(thread_pool_t* pool, thread_pool_func_t func, void* argument)
{
    if (!pool || !func)
        return RTSP_ERROR;
    pthread_mutex_lock(&pool->mutex);
    task_t* t = pool->recycled;
    if (t) {
        pool->recycled = t->next;
    } else {
        t = static_cast<task_t*>(malloc(sizeof(task_t)));
        if (!t) {
            pthread_mutex_unlock(&pool->mutex);
            return RTSP_ERROR;
        }
    }
    t->func = func;
    t->argument = argument;
    t->next = pool->tasks;
    pool->tasks = t;
    pool->queued++;
    if (pool->idle == 0 && pool->count < pool->maximum)
        start_workers(pool, 1);
    pthread_mutex_unlock(&pool->mutex);
    signal_event(pool, false);
    return RTSP_OK;
}

int thread_pool_get_threads(thread_pool_t* pool)
{
    if (!pool)
        return 0;
    pthread_mutex_lock(&pool->mutex);
    int n = pool->count;
    pthread_mutex_unlock(&pool->mutex);
    return n;
}

void thread_pool_destroy(thread_pool_t* pool)
{
    if (!pool)
        return;
    pthread_mutex_lock(&pool->mutex);
    pool->running = 0;
    worker_t* workers = pool->workers;
    pool->workers = nullptr;
    pthread_mutex_unlock(&pool->mutex);
    signal_event(pool, true);
    while (workers) {
        worker_t* next = workers->next;
        pthread_join(workers->thread, nullptr);
        free(workers);
        workers = next;
    }
    task_t* lists[2] = {pool->tasks, pool->recycled};
    for (task_t* t : lists) {
        while (t) {
            task_t* next = t->next;
            free(t);
            t = next;
        }
    }
    pthread_cond_destroy(&pool->cond);
    pthread_mutex_destroy(&pool->event_mutex);
    pthread_mutex_destroy(&pool->mutex);
    free(pool);
}
