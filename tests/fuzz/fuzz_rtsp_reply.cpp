// Fuzzes the RTSP reply parser with the answer cut into pieces at the places
// the first byte chooses, interleaved frames in front included.
#include "librtsp/src/rtsp/rtsp_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: piece length (low 6 bits) and parser mode (bit 7 a
    // request, else bit 6 an answer or a request, else an answer).
    size_t step = (data[0] % 64) + 1;
    int mode = data[0] & 0x80 ? RTSP_PARSER_REQUEST : data[0] & 0x40 ? RTSP_PARSER_MESSAGE : RTSP_PARSER_RESPONSE;
    data++;
    size--;
    rtsp_parser_t* p = rtsp_parser_create(mode);
    if (!p)
        return 0;
    for (size_t off = 0; off < size;) {
        size_t n = size - off < step ? size - off : step;
        size_t count = n;
        int r = rtsp_parser_input(p, data + off, &count);
        off += n;
        if (r != RTSP_PARSER_MORE) {
            if (r == RTSP_OK) {
                // Walk what the client reads of a complete answer.
                rtsp_get_status_code(p);
                rtsp_get_reason(p);
                const char* v = rtsp_get_header_by_name(p, "Session");
                if (v)
                    (void)strlen(v);
                const void* body = rtsp_get_content(p);
                int len = rtsp_get_content_length(p);
                if (body && len > 0)
                    (void)strlen(static_cast<const char*>(body));
                for (int i = 0; i < rtsp_get_header_count(p); i++) {
                    const char *name, *value;
                    rtsp_get_header(p, i, &name, &value);
                    (void)strlen(name);
                    (void)strlen(value);
                }
            }
            rtsp_parser_clear(p);
        }
    }
    rtsp_parser_destroy(p);
    return 0;
}
