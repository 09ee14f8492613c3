// Small socket helpers of the RTSP library.
#pragma once

#include <cstddef>

// poll() for readability, repeated on EINTR: >0 ready, 0 time-out, -1 error.
int socket_wait_read(int socket, int timeoutMs);

// Reads exactly `count` bytes, waiting up to `timeoutMs` before each read.
// Returns count, -110 when a wait timed out, the negative wait result on a
// wait error, or the read's result when a read gives 0 or less.
int socket_recv_all(int socket, void* buffer, size_t count, int timeoutMs);
