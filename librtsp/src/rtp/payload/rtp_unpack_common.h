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

// Adds to a counter that only the sink's thread writes: no locked
// read-modify-write is needed.
inline void bump(std::atomic<uint32_t>& counter, uint32_t n = 1)
{
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// What the sequence number of a video packet showed.
struct gap_t {
    bool gap;      // not the number after the last packet's (never for the first packet)
    bool new_run;  // the gap began a loss run (the instance was not in its loss state)
    bool dropped;  // a partly gathered unit was dropped
    uint32_t lost; // sequence numbers skipped; 0 for a packet older than the last
};

// Follows the sequence number of a video packet and counts it. On a gap the
// partly gathered unit is dropped (and counted) and the instance enters its
// loss state.
gap_t follow(rtp_unpacker_t* u, uint16_t seq);

// A fragment that continues a unit (RTP time stamp `ts`, NAL unit type
// `type`), refused in the loss state: the unit it belongs to is counted as
// lost once, at its first refused fragment; `end` closes it.
void skip_fragment(rtp_unpacker_t* u, bool end, uint32_t ts, int type);

// Refused fragments of the unit with this time stamp and type are taken as
// one already counted (the rest of a unit a gap cut off at the start of the
// stream).
inline void skip_counted(rtp_unpacker_t* u, uint32_t ts, int type)
{
    u->skip_known = 1;
    u->skip_ts = ts;
    u->skip_type = type;
}

// The first packet of a stream is a fragment that continues a unit (RTP time
// stamp `ts`, NAL unit type `type`) whose start came before the join: that
// unit is counted lost once, and its further fragments are refused as in the
// loss state until a unit starts. No loss run: nothing was lost on the way.
void join_inside(rtp_unpacker_t* u, bool end, uint32_t ts, int type);

// A unit starts: the loss state, if any, ends.
inline void leave_loss(rtp_unpacker_t* u)
{
    u->loss = 0;
    u->skip_known = 0;
}

} // namespace rtp_unpack
