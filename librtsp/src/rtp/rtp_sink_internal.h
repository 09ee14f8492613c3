// What the two receive sinks share: one medium with its depacketiser and
// frame buffer, the buffer hooks, and the process-wide timing settings.
#pragma once

#include "librtsp/src/rtp/rtp_sink.h"
#include "librtsp/src/rtp/rtp_unpacker.h"

#include <cstdio>
#include <cstdlib>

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

// The state word of a started sink (1 play, 2 pause); -1 (printed) when the
// sink was not made or not started. Both sinks keep `initialised`, `run` and
// `state` under these names.
template <typename Sink> int sink_set_state(void* sink, int state)
{
    auto* s = static_cast<Sink*>(sink);
    if (!s || !s->initialised) {
        printf("not init!\n");
        return RTSP_ERROR;
    }
    if (!s->run) {
        printf("not start!\n");
        return RTSP_ERROR;
    }
    s->state = state;
    return RTSP_OK;
}

// Stops a sink with its own stop operation, then frees its media and itself.
template <typename Sink> void sink_destroy(void* sink, int (*stop)(void*))
{
    auto* s = static_cast<Sink*>(sink);
    if (!s)
        return;
    stop(s);
    sink_media_release(&s->video);
    sink_media_release(&s->audio);
    free(s);
}
