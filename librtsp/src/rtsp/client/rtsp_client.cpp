// RTSP client core: creation, DESCRIBE and its answer, request formatting.
//
// Requests nest: DESCRIBE's answer handler sends the first SETUP from inside
// the transport's receive loop, each SETUP answer sends the next, and a 401
// answer sends one authenticated DESCRIBE. The depth is bounded by the two
// kept media and the single authenticated retry. Every reply handler first
// notes the answer's status, which the user can read after a refusal.
#include "librtsp/src/rtsp/client/rtsp_client_internal.h"

#include "librtsp/src/common/copy_text.h"
#include "librtsp/src/rtsp/rtsp_parser.h"
#include "librtsp/src/rtsp/sdp.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

rtsp_media_t* rtsp_client_media(rtsp_client_t* client, int index)
{
    if (index < 0 || index >= client->media_count)
        return nullptr;
    return index < RTSP_INLINE_MEDIA ? &client->media[index] : &client->media_extra[index - RTSP_INLINE_MEDIA];
}

void rtsp_client_answer(rtsp_client_t* client, const rtsp_parser_t* parser)
{
    if (!parser)
        return;
    client->answer_status = rtsp_get_status_code(parser);
    const char* reason = rtsp_get_reason(parser);
    snprintf(client->answer_reason, sizeof(client->answer_reason), "%s", reason ? reason : "");
}

int rtsp_client_last_answer(const rtsp_client_t* client, char* reason, size_t size)
{
    if (!client)
        return 0;
    if (reason && size > 0)
        snprintf(reason, size, "%s", client->answer_reason);
    return client->answer_status;
}

void rtsp_client_report(rtsp_client_t* client, int code)
{
    if (client->reported)
        return;
    client->reported = 1;
    if (client->hooks.report_error)
        client->hooks.report_error(client->param, code);
}

int rtsp_client_request(rtsp_client_t* client, const char* uri, rtsp_reply_handler_t handler, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(client->req, sizeof(client->req), fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(client->req))
        return RTSP_ERROR;
    return client->hooks.send_request(client->transport, uri, client->req, static_cast<size_t>(n), client, handler);
}

bool rtsp_client_auth_line(rtsp_client_t* client, const char* method, const char* uri, char* out, size_t size)
{
    out[0] = '\0';
    if (!client->auth_known)
        return true;
    char value[512];
    if (rtsp_client_authorization(client, method, uri, value, sizeof(value)) != RTSP_OK)
        return false;
    int n = snprintf(out, size, "Authorization: %s\r\n", value);
    return n > 0 && static_cast<size_t>(n) < size;
}

rtsp_client_t* rtsp_client_create(const rtsp_client_hooks_t* hooks, void* transport, void* param)
{
    if (!hooks)
        return nullptr;
    auto* c = static_cast<rtsp_client_t*>(calloc(1, sizeof(rtsp_client_t)));
    if (!c)
        return nullptr;
    c->hooks = *hooks;
    c->transport = transport;
    c->param = param;
    c->cseq = 1;
    c->status = RTSP_INIT;
    // The process-wide generator is not seeded here: the library draws its
    // ports from a generator of its own, and reseeding rand() would disturb
    // every other user of it in the process.
    return c;
}

int rtsp_client_media_count(rtsp_client_t* client)
{
    return client ? client->media_count : 0;
}

namespace {

int describe_onreply(rtsp_client_t* client, int code, rtsp_parser_t* parser);

// Chooses the transport of every kept medium, then sends the first SETUP.
int start_setup(rtsp_client_t* client)
{
    // At most one video and one audio medium are kept; with the single
    // authenticated retry this bounds the nesting of the requests.
    assert(client->media_count >= 1 && client->media_count <= 2);
    for (int i = 0; i < client->media_count; i++) {
        rtsp_media_t* m = rtsp_client_media(client, i);
        rtsp_rtpport_t port{};
        int r =
            client->hooks.choose_transport ? client->hooks.choose_transport(client->param, i + 1, &port) : RTSP_ERROR;
        if (r != RTSP_OK)
            return r;
        rtsp_header_transport_t* t = &m->transport;
        memset(t, 0, sizeof(*t));
        if (port.transport == RTSP_RTPPORT_UDP && port.multicast == 1) {
            t->transport = RTSP_TRANSPORT_RTP_UDP;
            t->multicast = 1;
            t->port[0] = static_cast<uint16_t>(port.rtp_port);
            t->port[1] = static_cast<uint16_t>(port.rtcp_port);
            // The port pair the SDP names, where it names one: a server sends
            // the group where it announced it and may refuse another pair.
            // The group itself is never asked for (see rtsp_client_setup).
            if (m->sdp_port) {
                t->port[0] = static_cast<uint16_t>(m->sdp_port);
                t->port[1] = static_cast<uint16_t>(m->sdp_port + 1);
            }
        } else if (port.transport == RTSP_RTPPORT_UDP && port.multicast == 0) {
            t->transport = RTSP_TRANSPORT_RTP_UDP;
            t->client_port[0] = static_cast<uint16_t>(port.rtp_port);
            t->client_port[1] = static_cast<uint16_t>(port.rtcp_port);
        } else if (port.transport == RTSP_RTPPORT_TCP && port.multicast == 0) {
            t->transport = RTSP_TRANSPORT_RTP_TCP;
            t->interleaved[0] = port.rtp_channel;
            t->interleaved[1] = port.rtcp_channel;
        } else {
            printf("Not supported!m\n");
            return RTSP_ERROR;
        }
    }
    client->status = RTSP_SETUP;
    client->progress = 0;
    int r = rtsp_client_setup(client);
    if (r != RTSP_OK)
        rtsp_client_report(client, RTSP_ERROR_DESCRIBE);
    return r;
}

int describe_ok(rtsp_client_t* client, rtsp_parser_t* parser)
{
    const char* base = rtsp_get_header_by_name(parser, "Content-Base");
    if (base && !rtsp_copy_text(client->content_base, sizeof(client->content_base), base))
        client->content_base[0] = '\0';
    const char* location = rtsp_get_header_by_name(parser, "Content-Location");
    if (location && !rtsp_copy_text(client->content_location, sizeof(client->content_location), location))
        client->content_location[0] = '\0';
    const char* type = rtsp_get_header_by_name(parser, "Content-Type");
    if (type && strcasecmp(type, "application/sdp") != 0) {
        rtsp_client_report(client, RTSP_ERROR_DESCRIBE);
        return RTSP_ERROR;
    }
    sdp_t* sdp = sdp_parse(static_cast<const char*>(rtsp_get_content(parser)));
    if (!sdp) {
        rtsp_client_report(client, RTSP_ERROR_DESCRIBE);
        return RTSP_ERROR;
    }
    int r = rtsp_client_sdp(client, sdp);
    sdp_destroy(sdp);
    if (r != RTSP_OK || client->media_count == 0) {
        rtsp_client_report(client, RTSP_ERROR_DESCRIBE);
        return RTSP_ERROR;
    }
    // The parser is reused by the nested requests from here on.
    return start_setup(client);
}

int describe_onreply(rtsp_client_t* client, int code, rtsp_parser_t* parser)
{
    rtsp_client_answer(client, parser);
    if (client->status != RTSP_DESCRIBE) {
        printf("[DESCRIBE] status(%d) err!\n", client->status);
        return RTSP_ERROR;
    }
    if (code != RTSP_OK || !parser) {
        rtsp_client_report(client, RTSP_ERROR_DESCRIBE);
        return RTSP_ERROR;
    }
    int status = rtsp_get_status_code(parser);
    if (status == 200)
        return describe_ok(client, parser);
    if (status == 401 && client->auth_tries == 0 && rtsp_client_www_authenticate(client, parser) == RTSP_OK &&
        client->hooks.get_credentials) {
        memset(client->user, 0, sizeof(client->user));
        memset(client->password, 0, sizeof(client->password));
        if (client->hooks.get_credentials(client->param, client->user, client->password) == RTSP_OK) {
            client->user[sizeof(client->user) - 1] = '\0';
            client->password[sizeof(client->password) - 1] = '\0';
            client->auth_tries++;
            int r = rtsp_client_describe(client);
            if (r != RTSP_OK)
                rtsp_client_report(client, RTSP_ERROR_DESCRIBE);
            return r;
        }
    }
    rtsp_client_report(client, RTSP_ERROR_DESCRIBE);
    return RTSP_ERROR;
}

} // namespace

int rtsp_client_describe(rtsp_client_t* client)
{
    client->status = RTSP_DESCRIBE;
    client->progress = 0;
    char auth[RTSP_AUTH_LINE_SIZE];
    if (!rtsp_client_auth_line(client, "DESCRIBE", client->url, auth, sizeof(auth)))
        return RTSP_ERROR;
    return rtsp_client_request(
        client, client->url, describe_onreply,
        "DESCRIBE %s RTSP/1.0\r\nCSeq: %u\r\n%sUser-Agent: %s\r\nAccept: application/sdp\r\n\r\n", client->url,
        client->cseq++, auth, RTSP_USER_AGENT);
}

int rtsp_client_open(rtsp_client_t* client, const char* url)
{
    if (!client || !url || !client->hooks.send_request)
        return RTSP_ERROR;
    if (!rtsp_copy_text(client->url, sizeof(client->url), url))
        return RTSP_ERROR;
    client->reported = 0;
    client->auth_tries = 0;
    return rtsp_client_describe(client);
}

int rtsp_client_destroy(rtsp_client_t* client)
{
    if (!client)
        return RTSP_OK;
    rtsp_client_close(client);
    free(client->media_extra);
    free(client);
    return RTSP_OK;
}
