// A small worker pool (threads named "pool_worker"). Tasks are taken from the
// head of the list, so the last one pushed runs first. Workers above the
// minimum end as soon as they find no task; the rest wait up to 60 s for work
// and end when the pool is destroyed, which joins them.
#pragma once

#include "librtsp/src/common/rtsp_result.h"

struct thread_pool_t;

typedef void (*thread_pool_func_t)(void* argument);

thread_pool_t* thread_pool_create(int minimum, int keep, int maximum);
int thread_pool_push(thread_pool_t* pool, thread_pool_func_t func, void* argument);
void thread_pool_destroy(thread_pool_t* pool);
int thread_pool_get_threads(thread_pool_t* pool);
