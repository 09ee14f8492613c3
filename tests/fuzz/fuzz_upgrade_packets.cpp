// Fuzz target of the upgrade receiver: the input is a sequence of packets as
// the channels hand them over, each a control byte (bits 0-1 the kind:
// firmware, picture or another; bits 2-3 the place: first, middle, last or
// first with a sequence number; bits 4-5 one of four channels), a length
// byte and that many data bytes. On a box with flash whose upload folder is
// the program's own. Besides the sanitizers' checks it traps when the
// upload file of a transfer under way does not hold exactly what its packets
// brought.
#include "core/main_log.h"
#include "platform/host_mtd.h"
#include "platform/host_root.h"
#include "system/image.h"
#include "system/upgrade.h"
#include "tests/fuzz/fuzz_root.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace {

const HOST_MTD_PART_S kLayout[] = {{"kernel", 0x10000, 0x1000}, {"param", 0x10000, 0x1000}};

void make_box()
{
    FUZZ_MakeRoot("fuzz-upgrade");
    if (HOST_MtdMake(kLayout, 2) != 0)
        abort();
    for (const char* dir : {"/tmp", "/tmp/upgrade", "/mnt", "/mnt/mtd"}) {
        if (HOST_MakeDir(dir, strcmp(dir, "/tmp/upgrade") == 0 ? 0700 : 0755) != 0 && errno != EEXIST)
            abort();
    }
    g_s32DebugMode = -1;
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    if (ImageInit() != 0)
        abort();
    strcpy(g_azModel, "K7400M");
}

long upload_size()
{
    struct stat st {};
    return HOST_Stat(UPGRADE_PACKET_FILE, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::once_flag once;
    std::call_once(once, make_box);
    // Each input starts with nobody's transfer: the first packet of channel 0
    // takes over whatever an earlier input left.
    const uint8_t restart[1] = {0};
    const UPGRADE_CHANNEL_S channel0{UPGRADE_CHANNEL_TCP, 0};
    const UpdatePacket_S reset{UPDATE_PACKET_MAGIC, UPDATE_FLAG_FIRST, 0, 1, restart};
    ImageRecvOn(&channel0, &reset, nullptr, UPDATE_KIND_FIRMWARE);
    long expected = 1;
    int32_t owner = 0;
    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t ctrl = data[at];
        const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* payload = data + at + 2;
        at += 2 + len;
        static const uint8_t kFlags[] = {UPDATE_FLAG_FIRST, UPDATE_FLAG_MIDDLE, UPDATE_FLAG_LAST, UPDATE_FLAG_FIRST};
        const int32_t kind = ctrl & 3;
        const int32_t place = (ctrl >> 2) & 3;
        const int32_t ch = (ctrl >> 4) & 3;
        const UpdatePacket_S packet{UPDATE_PACKET_MAGIC, kFlags[place], static_cast<uint16_t>(place == 3 ? 9 : 0),
                                    static_cast<uint32_t>(len), payload};
        const UPGRADE_CHANNEL_S channel{UPGRADE_CHANNEL_TCP, static_cast<uint64_t>(ch)};
        const int ret = ImageRecvOn(&channel, &packet, nullptr, kind);
        // A firmware transfer of one channel: the file holds what it took.
        if (kind != UPDATE_KIND_FIRMWARE || ret != 0 || packet.u8Flag == UPDATE_FLAG_LAST)
            continue;
        if (place == 0) {
            expected = static_cast<long>(len);
            owner = ch;
        } else if (ch == owner && expected >= 0) {
            expected += static_cast<long>(len);
        }
        if (ch == owner && expected >= 0 && upload_size() != expected)
            __builtin_trap();
    }
    return 0;
}
