// SETUP of the kept media, one after the other, and the description of the
// set-up media handed to setup_done. The answers' Session headers also give
// the time-out the playing session is kept alive by; a multicast answer
// gives the group and ports that the user joins.
#include "librtsp/src/rtsp/client/rtsp_client_internal.h"

#include "librtsp/src/common/copy_text.h"
#include "librtsp/src/rtsp/rtsp_parser.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

void describe_medium(const rtsp_media_t* m, int number, rtsp_stream_desc_t* d)
{
    memset(d, 0, sizeof(*d));
    d->kind = number;
    static const struct {
        const char* name;
        int kind;
        int payload;
    } kCodes[] = {{"H264", RTSP_MEDIA_VIDEO, 96},         {"H265", RTSP_MEDIA_VIDEO, 98},
                  {"PCMU", RTSP_MEDIA_AUDIO, 0},          {"PCMA", RTSP_MEDIA_AUDIO, 8},
                  {"G726-32", RTSP_MEDIA_AUDIO, 23},      {"WAV", RTSP_MEDIA_AUDIO, 108},
                  {"MPEG4-GENERIC", RTSP_MEDIA_AUDIO, 97}};
    for (int i = 0; i < m->format_count; i++) {
        for (const auto& c : kCodes) {
            if (strcasecmp(m->formats[i].encoding, c.name) == 0) {
                d->kind = c.kind;
                d->payload = c.payload;
                d->rate = m->formats[i].rate;
                d->sprop = c.kind == RTSP_MEDIA_VIDEO ? m->formats[i].sprop : nullptr;
            }
        }
    }
    const rtsp_header_transport_t* t = &m->transport;
    d->transport = t->transport == RTSP_TRANSPORT_RTP_UDP ? 1 : 2;
    d->multicast = t->multicast;
    if (!t->multicast) {
        d->client_rtp = t->client_port[0];
        d->client_rtcp = t->client_port[1];
    } else {
        d->ttl = t->ttl;
    }
    d->server_rtp = t->port[0];
    d->server_rtcp = t->port[1];
    d->destination = t->destination;
    d->source = t->source;
    d->rtp_channel = t->interleaved[0];
    d->rtcp_channel = t->interleaved[1];
}

int setup_done(rtsp_client_t* client)
{
    rtsp_stream_desc_t desc[2];
    assert(client->media_count <= 2);
    int count = client->media_count;
    for (int i = 0; i < count; i++)
        describe_medium(rtsp_client_media(client, i), i + 1, &desc[i]);
    if (!client->hooks.setup_done)
        return RTSP_OK;
    return client->hooks.setup_done(client->param, desc, count) == RTSP_OK ? RTSP_OK : RTSP_ERROR;
}

// A multicast answer names the group and the ports the stream is sent to.
// Where it names no group, the SDP's is taken (the medium's c= line, kept
// only when it is a multicast group); where it names no ports, the pair
// offered, which the server then took as it stood.
void multicast_defaults(const rtsp_media_t* m, const rtsp_header_transport_t* offered, rtsp_header_transport_t* answer)
{
    if (!answer->multicast)
        return;
    if (!answer->destination[0] && m->group[0]) {
        static_assert(sizeof(answer->destination) >= sizeof(m->group), "a group fits the destination");
        memcpy(answer->destination, m->group, sizeof(m->group));
    }
    if (answer->port[0] == 0 && answer->port[1] == 0)
        memcpy(answer->port, offered->port, sizeof(answer->port));
}

// A unicast answer must name the client ports that were offered, or none,
// which keeps them: the user receives on the ports it offered, and ports of
// the server's choosing could be any of the box's, another service's too.
bool client_ports_kept(const rtsp_header_transport_t* offered, rtsp_header_transport_t* answer)
{
    if (offered->transport != RTSP_TRANSPORT_RTP_UDP || offered->multicast)
        return true;
    if (answer->client_port[0] == 0 && answer->client_port[1] == 0) {
        memcpy(answer->client_port, offered->client_port, sizeof(answer->client_port));
        return true;
    }
    if (answer->client_port[0] == offered->client_port[0] && answer->client_port[1] == offered->client_port[1])
        return true;
    printf("[SETUP] client_port %u-%u differs from %u-%u offered\n", answer->client_port[0], answer->client_port[1],
           offered->client_port[0], offered->client_port[1]);
    return false;
}

int setup_fail(rtsp_client_t* client)
{
    rtsp_client_report(client, RTSP_ERROR_SETUP);
    return RTSP_ERROR;
}

int setup_onreply(rtsp_client_t* client, int code, rtsp_parser_t* parser)
{
    rtsp_client_answer(client, parser);
    if (client->status != RTSP_SETUP) {
        printf("[SETUP] status err!\n");
        return setup_fail(client);
    }
    if (client->progress >= client->media_count) {
        printf("[SETUP] progress>media_count\n");
        return setup_fail(client);
    }
    if (code != RTSP_OK || !parser || rtsp_get_status_code(parser) != 200)
        return setup_fail(client);
    rtsp_media_t* m = rtsp_client_media(client, client->progress);
    const rtsp_header_transport_t offered = m->transport;
    const char* session = rtsp_get_header_by_name(parser, "Session");
    const char* transport = rtsp_get_header_by_name(parser, "Transport");
    if (!session) {
        printf("[%s]session %p!!!!!\n", "rtsp_client_media_setup_onreply", static_cast<const void*>(session));
        return setup_fail(client);
    }
    if (!transport || rtsp_header_transport(transport, &m->transport) != RTSP_OK) {
        printf("[%s]session %p,transport %p!!!!!\n", "rtsp_client_media_setup_onreply",
               static_cast<const void*>(session), static_cast<const void*>(transport));
        return setup_fail(client);
    }
    if (!client_ports_kept(&offered, &m->transport))
        return setup_fail(client);
    if (offered.multicast)
        multicast_defaults(m, &offered, &m->transport);
    const int timeout = rtsp_header_session_timeout(session);
    if (timeout > 0 && (client->timeout_s == 0 || timeout < client->timeout_s))
        client->timeout_s = timeout;
    size_t n = strcspn(session, ";");
    while (n > 0 && (session[n - 1] == ' ' || session[n - 1] == '\t'))
        n--;
    char value[RTSP_SESSION_MAX + 1];
    if (!rtsp_copy_text(value, sizeof(value), session, n)) {
        printf("session length > %d\n", RTSP_SESSION_MAX);
        return setup_fail(client);
    }
    if (client->aggregate && client->progress > 0 && strcmp(value, client->media[0].session) != 0)
        return setup_fail(client);
    if (!client->aggregate && client->progress > 0 && strcmp(value, client->session) != 0) {
        printf("first session %s\n", client->session);
        printf("second session %s\n", value);
        if (client->hooks.report_error)
            client->hooks.report_error(client->param, RTSP_ERROR_SETUP);
    }
    static_assert(sizeof(m->session) == sizeof(value) && sizeof(client->session) == sizeof(value),
                  "a session that fits `value` fits the medium and the client");
    memcpy(m->session, value, n + 1);
    if (client->progress == 0)
        memcpy(client->session, value, n + 1);
    client->progress++;
    if (client->progress >= client->media_count)
        return setup_done(client) == RTSP_OK ? RTSP_OK : setup_fail(client);
    // The parser belongs to the next exchange from here on.
    int r = rtsp_client_setup(client);
    return r == RTSP_OK ? RTSP_OK : setup_fail(client);
}

} // namespace

int rtsp_client_setup(rtsp_client_t* client)
{
    rtsp_media_t* m = rtsp_client_media(client, client->progress);
    if (!m)
        return RTSP_ERROR;
    char session[RTSP_SESSION_MAX + 16] = "";
    if (client->progress > 0 && client->session[0])
        snprintf(session, sizeof(session), "Session: %s\r\n", client->session);
    char auth[RTSP_AUTH_LINE_SIZE];
    if (!rtsp_client_auth_line(client, "SETUP", m->uri, auth, sizeof(auth)))
        return RTSP_ERROR;
    const rtsp_header_transport_t* t = &m->transport;
    char transport[128];
    // A multicast request names the port pair and never a destination: a
    // destination of the client's choosing could aim the stream at a third
    // party (RFC 2326 12.39), and careful servers refuse it (403). The group
    // is the server's to name in its answer.
    if (t->transport == RTSP_TRANSPORT_RTP_UDP && t->multicast)
        snprintf(transport, sizeof(transport), "RTP/AVP;multicast;port=%u-%u", t->port[0], t->port[1]);
    else if (t->transport == RTSP_TRANSPORT_RTP_TCP)
        snprintf(transport, sizeof(transport), "RTP/AVP/TCP;interleaved=%u-%u",
                 static_cast<unsigned>(t->interleaved[0]), static_cast<unsigned>(t->interleaved[1]));
    else
        snprintf(transport, sizeof(transport), "RTP/AVP;unicast;client_port=%u-%u", t->client_port[0],
                 t->client_port[1]);
    return rtsp_client_request(client, m->uri, setup_onreply,
                               "SETUP %s RTSP/1.0\r\nCSeq: %u\r\n%s%sTransport: %s\r\nUser-Agent: %s\r\n\r\n", m->uri,
                               client->cseq++, session, auth, transport, RTSP_USER_AGENT);
}
