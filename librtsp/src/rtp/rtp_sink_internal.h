// What the two receive sinks share: one medium with its depacketiser and
// frame buffer, the buffer hooks, and the process-wide timing settings.
#pragma once

#include "librtsp/src/rtp/rtp_sink.h"
#include "librtsp/src/rtp/rtp_unpacker.h"

struct sink_media_t {
    int payload;
    int rtp;  // socket (UDP) or channel (TCP)
    int rtcp; // socket (UDP) or channel (TCP)
    int port[2];
    void* unpacker;
    const rtp_unpacker_ops_t* ops;
    uint8_t* block; // frame buffer block; video frames start 5 bytes in
    int size;
    const rtp_sink_callback_t* callbacks;
    void* app;
    bool video;
};

// Sets up the medium and its depacketiser; false (with the message printed)
// for an unsupported payload type or a depacketiser that cannot be made.
bool sink_media_init(sink_media_t* m, bool video, int payload, const rtp_sink_callback_t* callbacks, void* app);
void sink_media_release(sink_media_t* m);
// Hands one RTP packet to the medium's depacketiser; its result.
int sink_media_input(sink_media_t* m, const void* packet, int bytes);

uint64_t sink_now_ms();
int sink_wait_ms();
bool sink_realtime();
void sink_sleep_ms(int ms);
