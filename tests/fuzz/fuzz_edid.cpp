// Fuzzes what is made of a display's EDID: its parse, the physical address
// found in its HDMI vendor block and given the input's port number, and the
// checksums of the input's EDID built from it.
#include "platform/chipkit/gsv_kit.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t edid[GSVKIT_EDID_LEN];
    memset(edid, 0xFF, sizeof edid);
    memcpy(edid, data, size < sizeof edid ? size : sizeof edid);
    GSVKIT_EDID_INFO_S info;
    GsvKit_EdidInfoClear(&info);
    GsvKit_ParseEdid(&info, edid);
    uint8_t spa[2] = {0, 0};
    int offset = GsvKit_EdidFindSpa(edid, spa);
    if (offset != 0 && (offset < 132 || offset > 254))
        __builtin_trap(); // the address must lie inside the extension's data blocks
    GSVKIT_PORT_S port{};
    GsvKit_EdidSetSpa(&port, spa, 0);
    GsvKit_EdidFixChecksums(edid);
    uint8_t sum = 0;
    for (int i = 0; i < 128; ++i)
        sum = static_cast<uint8_t>(sum + edid[i]);
    if (sum != 0)
        __builtin_trap();
    return 0;
}
