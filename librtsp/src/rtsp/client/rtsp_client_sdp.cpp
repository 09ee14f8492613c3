// Taking the media of a DESCRIBE answer: control URIs, formats with their
// rtpmap and fmtp values, the multicast group and port a medium is sent to,
// and the choice of at most one video and one audio medium with the slot
// order the encoders' sessions are set up in.
#include "librtsp/src/rtsp/client/rtsp_client_internal.h"

#include "librtsp/src/common/url.h"
#include "librtsp/src/rtsp/sdp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

enum { kNotRecognised = 0, kVideo = 1, kAudio = 2 };

int classify(const char* encoding)
{
    static const char* const kVideoNames[] = {"H264", "H265"};
    static const char* const kAudioNames[] = {"PCMU", "PCMA", "G726-32", "WAV", "MPEG4-GENERIC"};
    for (const char* n : kVideoNames) {
        if (strcasecmp(encoding, n) == 0)
            return kVideo;
    }
    for (const char* n : kAudioNames) {
        if (strcasecmp(encoding, n) == 0)
            return kAudio;
    }
    return kNotRecognised;
}

// "" for an absent, empty or "*" control value.
const char* control_of(const char* value)
{
    if (!value || !*value || strcmp(value, "*") == 0)
        return "";
    return value;
}

rtsp_format_t* format_for(rtsp_media_t* m, int payload)
{
    for (int i = 0; i < m->format_count; i++) {
        if (m->formats[i].payload == payload)
            return &m->formats[i];
    }
    return nullptr;
}

// H.265's three parameter-set lists joined, VPS first: the order in which
// they go in front of the first picture. A value that cannot be read leaves
// the format without parameter sets rather than with part of them.
void h265_parameter_sets(rtsp_format_t* f, const char* value)
{
    sdp_a_fmtp_h265_t h265;
    int payload = 0;
    if (sdp_a_fmtp_h265(value, &payload, &h265) != RTSP_OK)
        return;
    const char* lists[] = {(h265.flags & 0x1) ? h265.sprop_vps : "", (h265.flags & 0x2) ? h265.sprop_sps : "",
                           (h265.flags & 0x4) ? h265.sprop_pps : ""};
    size_t at = 0;
    f->sprop[0] = '\0';
    for (const char* list : lists) {
        if (!*list)
            continue;
        // Each list fits its field, so all three with their commas fit.
        int n = snprintf(f->sprop + at, sizeof(f->sprop) - at, "%s%s", at ? "," : "", list);
        static_assert(sizeof(f->sprop) >= 3 * SDP_H265_SPROP_SIZE, "three lists and their commas fit");
        at += static_cast<size_t>(n);
    }
}

// The group and port the SDP names for medium `i`.
void multicast_target(rtsp_media_t* m, const sdp_t* sdp, int i)
{
    if (sdp_media_connection_address(sdp, i, m->group, sizeof(m->group)) != RTSP_OK || !rtsp_ipv4_group(m->group))
        m->group[0] = '\0';
    int port = 0;
    if (sdp_media_port(sdp, i, &port) == RTSP_OK && port > 0 && port < 65535)
        m->sdp_port = port;
}

void on_attribute(void* param, const char* name, const char* value)
{
    auto* m = static_cast<rtsp_media_t*>(param);
    if (strcmp(name, "rtpmap") == 0) {
        if (strlen(value) >= 32)
            return;
        int payload = 0, rate = 0;
        char encoding[32];
        if (sdp_a_rtpmap(value, &payload, encoding, sizeof(encoding), &rate, nullptr, 0) != RTSP_OK)
            return;
        rtsp_format_t* f = format_for(m, payload);
        if (f) {
            f->rate = rate;
            snprintf(f->encoding, sizeof(f->encoding), "%s", encoding);
        }
    } else if (strcmp(name, "fmtp") == 0) {
        rtsp_format_t* f = format_for(m, atoi(value));
        if (!f)
            return;
        if (strcmp(f->encoding, "H264") == 0) {
            sdp_a_fmtp_h264_t h264{};
            int payload = 0;
            if (sdp_a_fmtp_h264(value, &payload, &h264) == RTSP_OK && (h264.flags & 0x200))
                snprintf(f->sprop, sizeof(f->sprop), "%s", h264.sprop_parameter_sets);
        } else if (strcmp(f->encoding, "H265") == 0) {
            h265_parameter_sets(f, value);
        } else if (strcmp(f->encoding, "mpeg4-generic") == 0) {
            sdp_a_fmtp_mpeg4_t mpeg4{};
            int payload = 0;
            sdp_a_fmtp_mpeg4(value, &payload, &mpeg4);
        }
    }
}

// The session-level control made absolute against the first usable base.
void aggregate_uri(rtsp_client_t* client, const sdp_t* sdp)
{
    const char* control = sdp_attribute_find(sdp, "control");
    client->aggregate = control && *control ? 1 : 0;
    snprintf(client->aggregate_uri, sizeof(client->aggregate_uri), "%s", control_of(control));
    if (strlen(control_of(control)) >= sizeof(client->aggregate_uri))
        client->aggregate_uri[0] = '\0';
    const char* bases[] = {client->content_base, client->content_location, client->url};
    for (const char* base : bases) {
        if (uri_has_scheme(client->aggregate_uri))
            break;
        if (!*base)
            continue;
        char joined[URI_JOIN_SIZE];
        if (!client->aggregate_uri[0]) {
            snprintf(client->aggregate_uri, sizeof(client->aggregate_uri), "%s", base);
        } else if (uri_join(joined, base, client->aggregate_uri)) {
            memcpy(client->aggregate_uri, joined, sizeof(joined));
        } else {
            client->aggregate_uri[0] = '\0'; // too long: the next base stands alone
        }
    }
}

} // namespace

int rtsp_client_sdp(rtsp_client_t* client, const sdp_t* sdp)
{
    int count = sdp_media_count(sdp);
    free(client->media_extra);
    client->media_extra = nullptr;
    client->media_count = 0;
    if (count > RTSP_INLINE_MEDIA) {
        client->media_extra =
            static_cast<rtsp_media_t*>(calloc(static_cast<size_t>(count - RTSP_INLINE_MEDIA), sizeof(rtsp_media_t)));
        if (!client->media_extra)
            return RTSP_ERROR;
    }
    memset(client->media, 0, sizeof(client->media));
    client->media_count = count;
    aggregate_uri(client, sdp);

    int chosen = 0;
    bool video = false, audio = false;
    for (int i = 0; i < count; i++) {
        rtsp_media_t* m = rtsp_client_media(client, i);
        const char* control = control_of(sdp_media_attribute_find(sdp, i, "control"));
        // An absolute control URL stands as it is; a relative one follows the
        // aggregate URI directly, as the encoders write it.
        int n = uri_has_scheme(control) ? snprintf(m->uri, sizeof(m->uri), "%s", control)
                                        : snprintf(m->uri, sizeof(m->uri), "%s%s", client->aggregate_uri, control);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(m->uri))
            return RTSP_ERROR;
        int formats[RTSP_MAX_FORMATS];
        int nf = sdp_media_formats(sdp, i, formats, RTSP_MAX_FORMATS);
        m->format_count = nf < RTSP_MAX_FORMATS ? (nf < 0 ? 0 : nf) : RTSP_MAX_FORMATS;
        for (int k = 0; k < m->format_count; k++)
            m->formats[k].payload = formats[k];
        sdp_media_attribute_list(sdp, i, nullptr, on_attribute, m);
        multicast_target(m, sdp, i);
        for (int k = 0; k < m->format_count; k++) {
            int kind = classify(m->formats[k].encoding);
            if (kind != kNotRecognised)
                chosen = i;
            video = video || kind == kVideo;
            audio = audio || kind == kAudio;
        }
    }
    if (video) {
        rtsp_media_t first = client->media[0];
        if (chosen != 0)
            client->media[0] = *rtsp_client_media(client, chosen);
        if (audio) {
            client->media[1] = first;
            client->media_count = 2;
        } else {
            client->media_count = 1;
        }
    } else if (audio) {
        client->media_count = 1;
    } else {
        client->media_count = 0;
    }
    return RTSP_OK;
}
