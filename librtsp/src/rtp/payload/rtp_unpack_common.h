// Shared pieces of the depacketisers: creation with the first buffer and
// growth of the frame buffer in fixed steps up to a cap per unit.
#pragma once

#include "librtsp/src/rtp/rtp_packet.h"
#include "librtsp/src/rtp/rtp_unpacker.h"

namespace rtp_unpack {

// An instance with its first buffer of `first` bytes (none for 0).
rtp_unpacker_t* create(const rtp_unpacker_func_t* func, void* param, int first);
void destroy(void* unpacker);

// Makes room for `need` bytes in steps of `step`. RTSP_OK, or RTSP_ERROR when the unit is
// beyond `cap` (the partial unit is dropped and counted) or growth failed.
int reserve(rtp_unpacker_t* u, int need, int step, int cap, int restart);

// The instance behind `unpacker` with the packet's header read into `pkt` and
// its sequence number recorded; none when the packet is refused.
rtp_unpacker_t* read(void* unpacker, const void* packet, int bytes, rtp_packet_t* pkt);

// Forgets a partial unit, counting it as dropped.
void drop(rtp_unpacker_t* u, int restart);

} // namespace rtp_unpack
