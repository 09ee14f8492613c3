// SDP parser (RFC 4566 with the relaxations the encoders need) and the
// readers of the a=rtpmap and a=fmtp values (RFC 6184, RFC 7798, RFC 3640).
//
// sdp_t owns one copy of the text; every field is cut out of that copy in
// place, so the texts live as long as the object. An sdp_t belongs to the
// thread that parsed it.
#pragma once

#include "librtsp/src/common/rtsp_result.h"

#include <cstddef>

struct sdp_t;
struct sdp_media_t;

enum {
    SDP_M_MEDIA_AUDIO = 1001,
    SDP_M_MEDIA_VIDEO = 1002,
    SDP_M_MEDIA_TEXT = 1003,
    SDP_M_MEDIA_APPLICATION = 1004,
    SDP_M_MEDIA_MESSAGE = 1005,
};

sdp_t* sdp_parse(const char* text);
void sdp_destroy(sdp_t* sdp);

int sdp_media_type_from_name(const char* name);

int sdp_version(const sdp_t* sdp);
int sdp_origin_get(const sdp_t* sdp, const char** username, const char** session, const char** version,
                   const char** network, const char** addrtype, const char** address);
int sdp_origin_network_type(const sdp_t* sdp);
int sdp_origin_address_type(const sdp_t* sdp);
const char* sdp_session_name(const sdp_t* sdp);
const char* sdp_session_information(const sdp_t* sdp);
const char* sdp_uri(const sdp_t* sdp);
int sdp_email_count(const sdp_t* sdp);
const char* sdp_email_get(const sdp_t* sdp, int index);
int sdp_phone_count(const sdp_t* sdp);
const char* sdp_phone_get(const sdp_t* sdp, int index);
int sdp_connection_get(const sdp_t* sdp, const char** network, const char** addrtype, const char** address);
int sdp_connection_address(const sdp_t* sdp, char* buffer, size_t size);
int sdp_connection_network_type(const sdp_t* sdp);
int sdp_connection_address_type(const sdp_t* sdp);
int sdp_bandwidth_count(const sdp_t* sdp);
const char* sdp_bandwidth_type(const sdp_t* sdp, int index);
int sdp_bandwidth_value(const sdp_t* sdp, int index);
int sdp_timing_count(const sdp_t* sdp);

int sdp_attribute_count(const sdp_t* sdp);
int sdp_attribute_get(const sdp_t* sdp, int index, const char** name, const char** value);
const char* sdp_attribute_find(const sdp_t* sdp, const char* name);
typedef void (*sdp_attribute_cb)(void* param, const char* name, const char* value);
int sdp_attribute_list(const sdp_t* sdp, const char* name, sdp_attribute_cb cb, void* param);

int sdp_media_count(const sdp_t* sdp);
const sdp_media_t* sdp_get_media(const sdp_t* sdp, int media);
const char* sdp_media_type(const sdp_t* sdp, int media);
int sdp_media_port(const sdp_t* sdp, int media, int* port);
const char* sdp_media_proto(const sdp_t* sdp, int media);
int sdp_media_formats(const sdp_t* sdp, int media, int* formats, int room);
int sdp_media_connection_address(const sdp_t* sdp, int media, char* buffer, size_t size);
int sdp_media_connection_network_type(const sdp_t* sdp, int media);
int sdp_media_connection_address_type(const sdp_t* sdp, int media);
int sdp_media_bandwidth_count(const sdp_t* sdp, int media);
const char* sdp_media_bandwidth_type(const sdp_t* sdp, int media, int index);
int sdp_media_bandwidth_value(const sdp_t* sdp, int media, int index);
const char* sdp_media_attribute_find(const sdp_t* sdp, int media, const char* name);
int sdp_media_attribute_list(const sdp_t* sdp, int media, const char* name, sdp_attribute_cb cb, void* param);

// rtpmap: "<payload> <encoding>/<clock>[/<parameters>]". Outputs may be none;
// an encoding name or parameter text that does not fit its room fails.
int sdp_a_rtpmap(const char* value, int* payload, char* encoding, size_t encodingSize, int* rate, char* parameters,
                 size_t parametersSize);

struct sdp_a_fmtp_h264_t {
    int flags;
    char profile_level_id[7];
    int max_recv_level;
    int max_mbps;
    int max_smbps;
    int max_fs;
    int max_cpb;
    int max_dpb;
    int max_br;
    int redundant_pic_cap;
    char sprop_parameter_sets[512];
    char sprop_level_parameter_sets[128];
    int use_level_src_parameter_sets;
    int in_band_parameter_sets;
    int level_asymmetry_allowed;
    int packetization_mode;
    int sprop_interleaving_depth;
    int sprop_deint_buf_req;
    int deint_buf_cap;
    char sprop_init_buf_time[512];
    int sprop_max_don_diff;
    int max_rcmd_nalu_size;
    int sar_understood;
    int sar_supported;
};

struct sdp_a_fmtp_mpeg4_t {
    int flags;
    int streamType;
    char profile_level_id[7];
    char config[512];
    int mode;
    int objectType;
    int constantSize;
    int constantDuration;
    int maxDisplacement;
    int deinterleaveBufferSize;
    int sizeLength;
    int indexLength;
    int indexDeltaLength;
    int CTSDeltaLength;
    int DTSDeltaLength;
    int randomAccessIndication;
    int streamStateIndication;
    int auxiliaryDataSizeLength;
};

// H.265 (RFC 7798): the parameter sets, which a server may give here only
// and never in band. Keys are matched whole, without case; every other key
// (an encoder's option string of several kilobytes in sprop-sei among them)
// is skipped, however long its value.
enum { SDP_H265_SPROP_SIZE = 512 };
struct sdp_a_fmtp_h265_t {
    int flags; // 0x1 sprop-vps, 0x2 sprop-sps, 0x4 sprop-pps
    char sprop_vps[SDP_H265_SPROP_SIZE];
    char sprop_sps[SDP_H265_SPROP_SIZE];
    char sprop_pps[SDP_H265_SPROP_SIZE];
};

int sdp_a_fmtp_h264(const char* value, int* payload, sdp_a_fmtp_h264_t* fmtp);
int sdp_a_fmtp_mpeg4(const char* value, int* payload, sdp_a_fmtp_mpeg4_t* fmtp);
// RTSP_ERROR as the others, and for a parameter-set text that does not fit
// its field: a set is taken whole or not at all.
int sdp_a_fmtp_h265(const char* value, int* payload, sdp_a_fmtp_h265_t* fmtp);
