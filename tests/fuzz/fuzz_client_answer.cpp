// libFuzzer target: one datagram on the control-protocol client's port as the
// receive thread and a waiting query read it: base64, the ack head, and the
// bodies of the "stream get" and "ip get" answers.
//
// Inputs as tests/fuzz/fuzz_datagram.h takes them.
#include "Protocol/protocol_client.h"
#include "core/main_log.h"
#include "tests/fuzz/fuzz_datagram.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_s32DebugMode = 2; // silent
    static char s_recv[PROTOCOL_CLIENT_BUF_LEN];
    static char s_text[PROTOCOL_CLIENT_BUF_LEN];
    // As the receive thread takes it: at most 8191 bytes, a zero after them.
    if (!FUZZ_DatagramText(data, size, s_recv, sizeof s_recv, s_text, sizeof s_text))
        return 0;
    PROTOCOL_ACK_HEAD_S ack{};
    if (Protocol_client_ackHeadParse(&ack, s_text) != 0)
        return 0;
    MAIN_STREAM_INFO_S info{};
    reponse_streaminfo_parse(s_text, &info);
    if (info.count < 0 || info.count > MAIN_STREAM_MAX || info.deviceid[sizeof info.deviceid - 1] != '\0')
        __builtin_trap();
    for (const MAIN_STREAM_ENTRY_S& entry : info.stream)
        if (entry.url[sizeof entry.url - 1] != '\0' || entry.alias[sizeof entry.alias - 1] != '\0')
            __builtin_trap();
    char ip[32] = {0};
    int32_t id = 0;
    reponse_ipinfo_parse(s_text, ip, &id);
    if (ip[sizeof ip - 1] != '\0')
        __builtin_trap();
    return 0;
}
