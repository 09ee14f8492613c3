// Readers of the a=rtpmap and a=fmtp values. Stateless; every text is copied
// with its room checked, and a value that does not fit fails the read.
#include "librtsp/src/rtsp/sdp.h"

#include "librtsp/src/common/copy_text.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// One fmtp key: its name, the field it fills and how.
enum field_kind { kInt, kText, kMode };

// One entry of a key table: `flag` is ORed into the record's flags when the key is read (0 sets no
// bit), `offset` places the field inside the record, and `size` is used only by kText entries.
struct fmtp_key_t {
    const char* name;
    int flag;
    field_kind kind;
    size_t offset;
    size_t size; // room of a text field
};

// How a key is matched with the names of a table.
enum key_match_t {
    // The first character as written, then the rest over the key's own
    // length without case: a prefix of a longer name matches that name.
    kPrefix,
    // The whole name without case.
    kWhole,
};

// Example with kPrefix: the key "packetization" (13 characters) matches "packetization-mode", but
// "Packetization" matches nothing, because the first character is compared with its case.
bool key_matches(const char* name, const char* key, size_t keyLen, key_match_t match)
{
    if (match == kWhole)
        return keyLen == strlen(name) && strncasecmp(name, key, keyLen) == 0;
    return name[0] == key[0] && keyLen <= strlen(name) && strncasecmp(name, key, keyLen) == 0;
}

// Walks "key=value;key=value" behind the payload number and fills the fields
// of the keys it knows; unknown keys are skipped.
int parse_fmtp(const char* value, int* payload, void* record, int* flags, const fmtp_key_t* keys, size_t nkeys,
               key_match_t how = kPrefix)
{
    if (!value)
        return RTSP_ERROR;
    // The payload is written before any check that follows, so a value that then fails still sets
    // it.
    if (payload)
        *payload = atoi(value);
    // A value with no space after its payload number, such as "96", fails. Flags are cleared only
    // once the key list is known to begin.
    const char* p = strchr(value, ' ');
    if (!p)
        return RTSP_ERROR;
    *flags = 0;
    p++;
    while (*p) {
        // A pair without '=' fails the whole read, but fields filled from earlier pairs keep their
        // values.
        const char* eq = strchr(p, '=');
        if (!eq)
            return RTSP_ERROR;
        while (*p == ' ' || *p == '\t')
            p++;
        // Spaces are skipped only in front of a key, not behind it. "mode =x" gives the key "mode
        // " (5 characters), which matches no name, and "=x" gives an empty key, which is skipped.
        size_t keyLen = eq > p ? static_cast<size_t>(eq - p) : 0;
        const char* v = eq + 1;
        // The value runs to the next ';' or to the end, and it may be empty.
        size_t vn = strcspn(v, ";");
        const fmtp_key_t* match = nullptr;
        // The first entry in table order that matches wins. With kPrefix, the key "constant"
        // therefore fills constantSize.
        for (size_t i = 0; keyLen && i < nkeys && !match; i++) {
            if (key_matches(keys[i].name, p, keyLen, how))
                match = &keys[i];
        }
        if (match) {
            char* base = static_cast<char*>(record) + match->offset;
            if (match->kind == kText) {
                // A copy that rtsp_copy_text refuses fails the whole read.
                if (!rtsp_copy_text(base, match->size, v, vn))
                    return RTSP_ERROR;
            } else if (match->kind == kMode) {
                // The value may be a prefix of a mode name, compared without case, and gives that
                // mode's 1-based index. For example, "AAC" gives 4 (AAC-lbr), "aac-hbr" gives 5,
                // and anything else gives 0.
                static const char* const kModes[] = {"generic", "CELP-cbr", "CELP-vbr", "AAC-lbr", "AAC-hbr"};
                int mode = 0;
                for (int i = 0; i < 5 && !mode; i++) {
                    if (vn > 0 && vn <= strlen(kModes[i]) && strncasecmp(kModes[i], v, vn) == 0)
                        mode = i + 1;
                }
                memcpy(base, &mode, sizeof(int));
            } else {
                // atoi gives 0 for a value that is not a number, and the key's flag is set all the
                // same.
                int n = atoi(v);
                memcpy(base, &n, sizeof(int));
            }
            *flags |= match->flag;
        }
        // Only one ';' is passed over. With "a=1;;b=2", the next key is ";b", which matches no
        // name.
        p = v + vn;
        if (*p == ';')
            p++;
    }
    return RTSP_OK;
}

// A key of a record: a number, or a text that fits its field as declared.
#define FMTP_INT(record, name, flag, field)                                                                            \
    {                                                                                                                  \
        name, flag, kInt, offsetof(record, field), 0                                                                   \
    }
// The room is the declared size of the field. For profile_level_id that is 7.
#define FMTP_TEXT(record, name, flag, field)                                                                           \
    {                                                                                                                  \
        name, flag, kText, offsetof(record, field), sizeof(record::field)                                              \
    }
#define H264_INT(name, flag, field) FMTP_INT(sdp_a_fmtp_h264_t, name, flag, field)
#define H264_TEXT(name, flag, field) FMTP_TEXT(sdp_a_fmtp_h264_t, name, flag, field)
#define MP4_INT(name, flag, field) FMTP_INT(sdp_a_fmtp_mpeg4_t, name, flag, field)
#define MP4_TEXT(name, flag, field) FMTP_TEXT(sdp_a_fmtp_mpeg4_t, name, flag, field)

// In the order the keys are tried within one first character.
const fmtp_key_t kH264Keys[] = {
    H264_INT("deint-buf-cap", 0x20000, deint_buf_cap),
    H264_INT("in-band-parameter-sets", 0x1000, in_band_parameter_sets),
    H264_INT("level-asymmetry-allowed", 0x2000, level_asymmetry_allowed),
    H264_INT("max-recv-level", 0x2, max_recv_level),
    H264_INT("max-mbps", 0x4, max_mbps),
    H264_INT("max-smbps", 0x8, max_smbps),
    H264_INT("max-fs", 0x10, max_fs),
    H264_INT("max-cpb", 0x20, max_cpb),
    H264_INT("max-dpb", 0x40, max_dpb),
    H264_INT("max-br", 0x80, max_br),
    H264_INT("max-rcmd-nalu-size", 0x100000, max_rcmd_nalu_size),
    H264_TEXT("profile-level-id", 0x1, profile_level_id),
    H264_INT("packetization-mode", 0x4000, packetization_mode),
    H264_INT("redundant-pic-cap", 0x100, redundant_pic_cap),
    H264_TEXT("sprop-parameter-sets", 0x200, sprop_parameter_sets),
    H264_TEXT("sprop-level-parameter-sets", 0x400, sprop_level_parameter_sets),
    H264_INT("sprop-deint-buf-req", 0x10000, sprop_deint_buf_req),
    H264_INT("sprop-interleaving-depth", 0x8000, sprop_interleaving_depth),
    H264_INT("sprop-max-don-diff", 0x80000, sprop_max_don_diff),
    H264_TEXT("sprop-init-buf-time", 0x40000, sprop_init_buf_time),
    H264_INT("sar-understood", 0x200000, sar_understood),
    H264_INT("sar-supported", 0x400000, sar_supported),
    H264_INT("use-level-src-parameter-sets", 0x800, use_level_src_parameter_sets),
};

// "config", "mode", "profile-level-id" and "streamType" have flag 0, so the flags cannot tell
// whether those fields were read. The key "ctsDeltaLength" matches nothing, because its first
// character differs in case from "CTSDeltaLength".
const fmtp_key_t kMpeg4Keys[] = {
    MP4_INT("CTSDeltaLength", 0x100, CTSDeltaLength),
    MP4_INT("DTSDeltaLength", 0x200, DTSDeltaLength),
    MP4_INT("auxiliaryDataSizeLength", 0x1000, auxiliaryDataSizeLength),
    MP4_TEXT("config", 0, config),
    MP4_INT("constantSize", 0x2, constantSize),
    MP4_INT("constantDuration", 0x4, constantDuration),
    MP4_INT("deinterleaveBufferSize", 0x10, deinterleaveBufferSize),
    MP4_INT("indexLength", 0x40, indexLength),
    MP4_INT("indexDeltaLength", 0x80, indexDeltaLength),
    {"mode", 0, kMode, offsetof(sdp_a_fmtp_mpeg4_t, mode), 0},
    MP4_INT("maxDisplacement", 0x8, maxDisplacement),
    MP4_INT("objectType", 0x1, objectType),
    MP4_TEXT("profile-level-id", 0, profile_level_id),
    MP4_INT("randomAccessIndication", 0x400, randomAccessIndication),
    MP4_INT("streamType", 0, streamType),
    MP4_INT("sizeLength", 0x20, sizeLength),
    MP4_INT("streamStateIndication", 0x800, streamStateIndication),
};

#define H265_TEXT(name, flag, field) FMTP_TEXT(sdp_a_fmtp_h265_t, name, flag, field)

// These keys are matched whole, so "sprop-v" or "sprop-vps-x" match nothing.
const fmtp_key_t kH265Keys[] = {
    H265_TEXT("sprop-vps", 0x1, sprop_vps),
    H265_TEXT("sprop-sps", 0x2, sprop_sps),
    H265_TEXT("sprop-pps", 0x4, sprop_pps),
};

} // namespace

// Example: "97 MPEG4-GENERIC/44100/2" gives payload 97, encoding "MPEG4-GENERIC", rate 44100 (atoi
// stops at the second '/') and parameters "2". "96 H264/90000" gives empty parameters.
int sdp_a_rtpmap(const char* value, int* payload, char* encoding, size_t encodingSize, int* rate, char* parameters,
                 size_t parametersSize)
{
    if (!value)
        return RTSP_ERROR;
    const char* sp = strchr(value, ' ');
    if (!sp)
        return RTSP_ERROR;
    if (payload)
        *payload = atoi(value);
    const char* slash = strchr(sp + 1, '/');
    if (!slash)
        return RTSP_ERROR;
    if (encoding && !rtsp_copy_text(encoding, encodingSize, sp + 1, static_cast<size_t>(slash - sp - 1)))
        return RTSP_ERROR;
    if (rate)
        *rate = atoi(slash + 1);
    const char* second = strchr(slash + 1, '/');
    const char* params = second ? second + 1 : "";
    if (parameters && !rtsp_copy_text(parameters, parametersSize, params))
        return RTSP_ERROR;
    return RTSP_OK;
}

int sdp_a_fmtp_h264(const char* value, int* payload, sdp_a_fmtp_h264_t* fmtp)
{
    if (!fmtp)
        return RTSP_ERROR;
    // The length check runs only after a successful read with flag 0x1 set, so a value such as
    // "42e0" fails here, with the other fields already filled.
    int r = parse_fmtp(value, payload, fmtp, &fmtp->flags, kH264Keys, sizeof(kH264Keys) / sizeof(kH264Keys[0]));
    // profile-level-id is exactly six hexadecimal characters.
    if (r == RTSP_OK && (fmtp->flags & 0x1) && strlen(fmtp->profile_level_id) != 6)
        return RTSP_ERROR;
    return r;
}

int sdp_a_fmtp_mpeg4(const char* value, int* payload, sdp_a_fmtp_mpeg4_t* fmtp)
{
    if (!fmtp)
        return RTSP_ERROR;
    // Keys are matched by prefix, with their first character compared with its case.
    return parse_fmtp(value, payload, fmtp, &fmtp->flags, kMpeg4Keys, sizeof(kMpeg4Keys) / sizeof(kMpeg4Keys[0]));
}

int sdp_a_fmtp_h265(const char* value, int* payload, sdp_a_fmtp_h265_t* fmtp)
{
    if (!fmtp)
        return RTSP_ERROR;
    // Each sprop key that is read sets its own bit, 0x1 to 0x4, and keys are matched whole and
    // without case.
    return parse_fmtp(value, payload, fmtp, &fmtp->flags, kH265Keys, sizeof(kH265Keys) / sizeof(kH265Keys[0]),
                      kWhole);
}
