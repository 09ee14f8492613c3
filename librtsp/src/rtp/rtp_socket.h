// UDP port pairs for RTP and RTCP: an even port from 30000 to 59998 for RTP,
// the next odd one for RTCP, both with a 5 MiB receive buffer. The pair is
// bound for this socket alone, so a port that is held is never chosen twice.
// A receive buffer granted short of the ask (the kernel's limit) is printed
// once a process with the figure.
#pragma once

#include "librtsp/src/common/rtsp_result.h"

#include <cstdint>

// RTSP_OK with both sockets bound, or RTSP_ERROR when no pair could be bound within a
// bounded number of tries.
int rtp_socket_create(const char* local, int sockets[2], uint16_t ports[2]);
// A UDP socket bound to the port on the local address (wildcard for none), or
// -1. No other socket can bind the port beside it.
int rtp_socket_bind(const char* local, uint16_t port);
int rtp_socket_close(int socket);

int rtp_socket_set_base_port(uint16_t port);
int rtp_socket_next_ports(uint16_t ports[2]);
int rtp_socket_set_multicast(const char* address, int value);
int rtp_socket_get_multicast(char* address, int size, int* value);
int rtp_socket_alloc_pair(int sockets[2], uint16_t ports[2]);

enum { RTP_SOCKET_RCVBUF = 5 * 1024 * 1024 };
