// A 32 MiB firmware image sent to the upgrade TCP server on loopback and
// written to file-backed flash: the time from the first byte to the reply,
// split into receive, check and flash write.
//
// A box writes one image and then resets, so the program writes one: the
// receive time is that of the same image with a broken record CRC (refused
// at once after the last piece), the check time that of the image check on
// the received file alone, and the flash write the rest of the whole.
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_mtd.h"
#include "platform/host_root.h"
#include "system/image.h"
#include "system/upgrade_server.h"
#include "tools/image_maker.h"
#include "tools/upload_peer.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPart = 0x1000000;    // 16 MiB partitions
constexpr size_t kData = kPart - 0x8000; // two of these and the tail make 32 MiB
const HOST_MTD_PART_S kLayout[] = {{"kernel", kPart, 0x10000}, {"rootfs", kPart, 0x10000}, {"param", 0x10000, 0x10000}};

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A free TCP port of the loopback interface, as the box's listener gets it.
uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// The box: a run root with the flash, the parameter record, the upload
// folder and the upgrade server; the image for it.
struct Box {
    std::string root;
    uint16_t port = 0;
    std::vector<uint8_t> image;
    bool ok = false;

    Box()
    {
        const char* base = getenv("TMPDIR");
        root = std::string(base && *base ? base : "/tmp") + "/rx-upgrade-bench-XXXXXX";
        if (mkdtemp(&root[0]) == nullptr)
            return;
        setenv("RX_ROOT", root.c_str(), 1);
        std::string why;
        g_s32DebugMode = -1;
        if (HOST_Init(&why) != 0 || HOST_MtdMake(kLayout, 3) != 0 || ImageInit() != 0)
            return;
        ImageInfo_S info{};
        info.ii_magic = IMAGE_MAGIC;
        ImageSetText(info.ii_name, "VKX-K7500HYRX");
        ImageSetText(info.ii_name_hybrid, "VKX-K7500HYRX");
        uint8_t rec[IMAGE_INFO_SIZE];
        ImageInfo_Encode(info, rec);
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
            if (ImageParamWrite(rec, sizeof rec) != 0)
                return;
        }
        strcpy(g_azModel, "PWZ-K7600");
        HOST_MakeDir("/tmp", 0755);
        HOST_MakeDir("/tmp/upgrade", 0700);
        IMAGE_MAKER_S maker;
        maker.model = "PWZ-K7600";
        std::vector<uint8_t> data(kData);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        maker.parts = {{"kernel", data}, {"rootfs", data}};
        image = ImageMaker_Build(maker);
        port = free_port();
        ok = !image.empty() && port != 0 && MAIN_TcpServer_start(port) == 0;
    }
    ~Box()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        if (ec)
            fprintf(stderr, "cannot remove %s: %s\n", root.c_str(), ec.message().c_str());
    }

    // Sends `file`; the seconds until the reply, or -1 when it is not `want`.
    double send(const std::vector<uint8_t>& file, const char* want) const
    {
        std::string reply;
        const Clock::time_point start = Clock::now();
        Upload_Send("127.0.0.1", port, UPLOAD_FIRMWARE, file.data(), file.size(), 600000, &reply);
        const double s = seconds_since(start);
        return reply == want ? s : -1;
    }
};

void BM_Upgrade32MiBOverTcp(benchmark::State& state)
{
    Box box;
    if (!box.ok) {
        state.SkipWithError("the box could not be made");
        return;
    }
    for (auto _ : state) {
        // Receive: the same bytes, refused by the record CRC once they are in.
        std::vector<uint8_t> broken = box.image;
        broken[ImageMaker_RecordAt(broken.size()) + II_SIZE] ^= 1;
        const double receive = box.send(broken, "Firmware upgrade failed!");
        // Check: the image check on the received file.
        {
            HOST_FILE_PTR fp(HOST_FOpen("/tmp/upgrade/bench.bin", "wb"));
            if (fp == nullptr || fwrite(box.image.data(), 1, box.image.size(), fp.get()) != box.image.size()) {
                state.SkipWithError("cannot write the check's file");
                return;
            }
        }
        const Clock::time_point checkStart = Clock::now();
        const int checked = check_upgrade_file("/tmp/upgrade/bench.bin");
        const double check = seconds_since(checkStart);
        HOST_RemoveFile("/tmp/upgrade/bench.bin");
        // The whole: received, checked, written, read back.
        const double total = box.send(box.image, "Firmware upgrade finish!");
        if (receive < 0 || checked != 0 || total < 0) {
            state.SkipWithError("an upload did not end as it should");
            return;
        }
        state.SetIterationTime(total);
        state.counters["receive_s"] = receive;
        state.counters["check_s"] = check;
        state.counters["write_s"] = total - receive - check;
        state.counters["total_s"] = total;
    }
    state.SetBytesProcessed(static_cast<int64_t>(box.image.size()));
}
// One write per process: the box resets after it.
BENCHMARK(BM_Upgrade32MiBOverTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
