// The requests of the running session: PLAY (aggregate, or per medium after
// 459), the keep-alive and TEARDOWN.
//
// The keep-alive is GET_PARAMETER with the session's Session header and no
// body, the liveness request of RFC 2326 10.8: servers in wide use renew a
// session on it and not on OPTIONS, which they answer all the same. A server
// that answers it with an error (4xx, 5xx: 405, 501 and 551 refuse the
// method, 451 and 400 the empty body) but 454 gets OPTIONS with the Session
// header (RFC 2326 12.37) in the same round and for the rest of the session.
// Only 454 Session Not Found loses the session; an error answer to OPTIONS,
// a late answer or none at all is told to the caller, whose session goes on
// for as long as its media flows. It goes to a server that announced a
// time-out only, at half of it, so that one late or lost round still leaves
// the session alive.
#include "librtsp/src/rtsp/client/rtsp_client_internal.h"

#include "librtsp/src/rtsp/rtsp_parser.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxRtpInfo = 5;

int play_onreply(rtsp_client_t* client, int code, rtsp_parser_t* parser);

int send_play(rtsp_client_t* client, const char* uri, const char* session)
{
    char auth[RTSP_AUTH_LINE_SIZE];
    if (!rtsp_client_auth_line(client, "PLAY", uri, auth, sizeof(auth)))
        return RTSP_ERROR;
    return rtsp_client_request(client, uri, play_onreply,
                               "PLAY %s RTSP/1.0\r\nCSeq: %u\r\nSession: %s\r\n%s%s%sUser-Agent: %s\r\n\r\n", uri,
                               client->cseq++, session, auth, client->range, client->speed, RTSP_USER_AGENT);
}

int send_media_play(rtsp_client_t* client)
{
    rtsp_media_t* m = rtsp_client_media(client, client->progress);
    return m ? send_play(client, m->uri, m->session) : RTSP_ERROR;
}

int play_fail(rtsp_client_t* client)
{
    rtsp_client_report(client, RTSP_ERROR_PLAY);
    return RTSP_ERROR;
}

int play_ok(rtsp_client_t* client, rtsp_parser_t* parser)
{
    double scale = 0;
    const double* pscale = nullptr;
    const char* v = rtsp_get_header_by_name(parser, "Scale");
    if (v) {
        scale = atof(v);
        pscale = &scale;
    }
    uint64_t start = 0, end = 0;
    const uint64_t* pstart = nullptr;
    const uint64_t* pend = nullptr;
    v = rtsp_get_header_by_name(parser, "Range");
    rtsp_header_range_t range{};
    if (v && rtsp_header_range(v, &range) == RTSP_OK && range.from_value == RTSP_RANGE_TIME_NORMAL) {
        start = range.from;
        pstart = &start;
        if (range.to_value == RTSP_RANGE_TIME_NORMAL) {
            end = range.to;
            pend = &end;
        }
    }
    rtsp_header_rtp_info_t info[kMaxRtpInfo];
    rtsp_rtpinfo_entry_t entries[kMaxRtpInfo];
    int count = 0;
    v = rtsp_get_header_by_name(parser, "RTP-Info");
    while (v && *v && count < kMaxRtpInfo) {
        memset(&info[count], 0, sizeof(info[count]));
        rtsp_header_rtp_info(v, &info[count]);
        entries[count].url = info[count].url;
        entries[count].seq = static_cast<uint32_t>(info[count].seq);
        entries[count].rtptime = static_cast<uint32_t>(info[count].rtptime);
        count++;
        v = strchr(v, ',');
        if (v)
            v++;
    }
    if (client->hooks.play_done &&
        client->hooks.play_done(client->param, pstart, pend, pscale, count ? entries : nullptr, count) != RTSP_OK)
        return play_fail(client);
    return RTSP_OK;
}

int play_onreply(rtsp_client_t* client, int code, rtsp_parser_t* parser)
{
    rtsp_client_answer(client, parser);
    if (client->status != RTSP_PLAY || client->progress >= client->media_count)
        return play_fail(client);
    if (code != RTSP_OK || !parser)
        return play_fail(client);
    int status = rtsp_get_status_code(parser);
    if (status == 200) {
        if (client->play_per_media && client->progress + 1 < client->media_count) {
            client->progress++;
            return send_media_play(client) == RTSP_OK ? RTSP_OK : play_fail(client);
        }
        return play_ok(client, parser);
    }
    if (status == 459 && !client->play_per_media && !client->aggregate) {
        client->play_per_media = 1;
        client->progress = 0;
        return send_media_play(client) == RTSP_OK ? RTSP_OK : play_fail(client);
    }
    return play_fail(client);
}

int send_keepalive(rtsp_client_t* client);

constexpr int kSessionNotFound = 454;

bool error_status(int status)
{
    return status >= 400 && status <= 599;
}

// Notes what the round came to in keepalive_result; the transport's result
// is not looked at.
int keepalive_onreply(rtsp_client_t* client, int code, rtsp_parser_t* parser)
{
    rtsp_client_answer(client, parser);
    if (code != RTSP_OK || !parser) {
        client->keepalive_result = RTSP_KEEPALIVE_UNANSWERED;
        return RTSP_ERROR;
    }
    const int status = rtsp_get_status_code(parser);
    if (status == 200) {
        client->keepalive_result = RTSP_OK;
        return RTSP_OK;
    }
    if (status == kSessionNotFound) {
        client->keepalive_result = RTSP_ERROR;
        rtsp_client_report(client, RTSP_ERROR_KEEPALIVE);
        return RTSP_ERROR;
    }
    if (!client->keepalive_options && error_status(status)) {
        client->keepalive_options = 1;
        // An OPTIONS that cannot be sent leaves the round unanswered.
        client->keepalive_result = RTSP_KEEPALIVE_UNANSWERED;
        return send_keepalive(client);
    }
    client->keepalive_result = RTSP_KEEPALIVE_REFUSED;
    return RTSP_ERROR;
}

int send_keepalive(rtsp_client_t* client)
{
    const char* method = rtsp_client_keepalive_method(client);
    char auth[RTSP_AUTH_LINE_SIZE];
    if (!rtsp_client_auth_line(client, method, client->aggregate_uri, auth, sizeof(auth)))
        return RTSP_ERROR;
    return rtsp_client_request(client, client->aggregate_uri, keepalive_onreply,
                               "%s %s RTSP/1.0\r\nCSeq: %u\r\nSession: %s\r\n%sUser-Agent: %s\r\n\r\n", method,
                               client->aggregate_uri, client->cseq++, client->session, auth, RTSP_USER_AGENT);
}

int teardown_onreply(rtsp_client_t* client, int code, rtsp_parser_t* parser)
{
    rtsp_client_answer(client, parser);
    if (code != RTSP_OK || !parser) {
        rtsp_client_report(client, RTSP_ERROR_TEARDOWN);
        return RTSP_ERROR;
    }
    if (rtsp_get_status_code(parser) != 200) {
        rtsp_client_report(client, RTSP_ERROR_TEARDOWN);
        return RTSP_OK;
    }
    if (client->hooks.teardown_done && client->hooks.teardown_done(client->param, RTSP_OK, parser) != RTSP_OK)
        return RTSP_ERROR;
    return RTSP_OK;
}

} // namespace

int rtsp_client_play(rtsp_client_t* client, const uint64_t* startMs, const float* speed)
{
    if (!client)
        return RTSP_ERROR;
    if (client->status == RTSP_PLAY)
        return RTSP_OK;
    if (client->status != RTSP_SETUP) {
        printf("ctx->status(%d) err!\n", client->status);
        return RTSP_ERROR;
    }
    client->status = RTSP_PLAY;
    client->progress = 0;
    client->play_per_media = 0;
    client->reported = 0;
    if (startMs)
        snprintf(client->range, sizeof(client->range), "Range: npt=%" PRIu64 ".%03u-\r\n", *startMs / 1000,
                 static_cast<unsigned>(*startMs % 1000));
    else
        snprintf(client->range, sizeof(client->range), "Range: npt=0.000-\r\n");
    client->speed[0] = '\0';
    if (speed) {
        int n = snprintf(client->speed, sizeof(client->speed), "Speed: %f\r\n", static_cast<double>(*speed));
        if (n < 0 || static_cast<size_t>(n) >= sizeof(client->speed))
            return RTSP_ERROR;
    }
    printf("rtsp_client_play\n");
    return send_play(client, client->aggregate_uri, client->session);
}

int rtsp_client_keepalive_ms(const rtsp_client_t* client)
{
    return client ? client->timeout_s * 1000 / 2 : 0;
}

const char* rtsp_client_keepalive_method(const rtsp_client_t* client)
{
    return client && client->keepalive_options ? "OPTIONS" : "GET_PARAMETER";
}

int rtsp_client_keepalive(rtsp_client_t* client)
{
    if (!client || client->status != RTSP_PLAY)
        return RTSP_ERROR;
    client->reported = 0;
    // A request that could not be made or sent has no answer.
    client->keepalive_result = RTSP_KEEPALIVE_UNANSWERED;
    send_keepalive(client);
    return client->keepalive_result;
}

int rtsp_client_close(rtsp_client_t* client)
{
    if (!client)
        return RTSP_ERROR;
    if (client->status == RTSP_TEARDWON)
        return RTSP_OK;
    client->status = RTSP_TEARDWON;
    client->progress = 0;
    client->reported = 0;
    char auth[RTSP_AUTH_LINE_SIZE];
    if (!rtsp_client_auth_line(client, "TEARDOWN", client->aggregate_uri, auth, sizeof(auth)))
        return RTSP_ERROR;
    return rtsp_client_request(client, client->aggregate_uri, teardown_onreply,
                               "TEARDOWN %s RTSP/1.0\r\nCSeq: %u\r\nSession: %s\r\n%sUser-Agent: %s\r\n\r\n",
                               client->aggregate_uri, client->cseq++, client->session, auth, RTSP_USER_AGENT);
}
