// Fuzzes the SDP parser and what the client takes from a description: the
// media choice with rtpmap and fmtp values (H.265's parameter sets among
// them, beside fmtp lines of several kilobytes), the multicast group and
// port it names, and the header readers that share its text forms (the
// Session header's time-out among them).
#include "librtsp/src/rtsp/client/rtsp_client_internal.h"
#include "librtsp/src/rtsp/rtsp_header.h"
#include "librtsp/src/rtsp/sdp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    sdp_t* sdp = sdp_parse(text.c_str());
    if (sdp) {
        static rtsp_client_t client;
        memset(&client, 0, sizeof(client));
        strcpy(client.url, "rtsp://127.0.0.1/live");
        rtsp_client_sdp(&client, sdp);
        free(client.media_extra);
        char addr[64];
        for (int i = 0; i < sdp_media_count(sdp) + 1; i++) {
            int formats[4];
            sdp_media_formats(sdp, i, formats, 4);
            sdp_media_connection_address(sdp, i, addr, sizeof(addr));
            int port;
            sdp_media_port(sdp, i, &port);
        }
        sdp_connection_address(sdp, addr, sizeof(addr));
        sdp_destroy(sdp);
    }
    int pt, rate;
    char enc[32], params[16];
    sdp_a_rtpmap(text.c_str(), &pt, enc, sizeof(enc), &rate, params, sizeof(params));
    sdp_a_fmtp_h264_t h264;
    sdp_a_fmtp_h264(text.c_str(), &pt, &h264);
    sdp_a_fmtp_mpeg4_t mpeg4;
    sdp_a_fmtp_mpeg4(text.c_str(), &pt, &mpeg4);
    static sdp_a_fmtp_h265_t h265;
    sdp_a_fmtp_h265(text.c_str(), &pt, &h265);
    rtsp_header_session_timeout(text.c_str());
    rtsp_header_transport_t t;
    rtsp_header_transport(text.c_str(), &t);
    rtsp_header_range_t r{};
    rtsp_header_range(text.c_str(), &r);
    rtsp_header_rtp_info_t info{};
    rtsp_header_rtp_info(text.c_str(), &info);
    return 0;
}
