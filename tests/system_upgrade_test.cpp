// The upgrade receiver and writer on a box with flash stand-ins: firmware
// images from the image maker sent as packets and written to the partitions,
// broken ones refused before anything stops, flash faults after the stop,
// pictures installed in one step, one transfer at a time, the upload folder
// and the "Upgrade" thread. The idle rule runs on an injected clock; the
// flush before a reset is observed through its seam.
#include "core/box_end.h"
#include "core/firmware_write.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/watchdog.h"
#include "platform/host_dev.h"
#include "platform/host_mtd.h"
#include "platform/host_root.h"
#include "system/image.h"
#include "system/upgrade.h"
#include "tests/support/flash_box.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tools/image_maker.h"
#include "web/web_bridge.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t len, uint8_t seed)
{
    Bytes data(len);
    for (size_t i = 0; i < len; ++i)
        data[i] = static_cast<uint8_t>(seed ^ (i * 13));
    return data;
}

IMAGE_MAKER_S good_image()
{
    IMAGE_MAKER_S image;
    image.model = "K7400M";
    image.parts = {{"kernel", pattern(0x5000, 1)}, {"app", pattern(0x300, 2)}};
    return image;
}

std::atomic<int64_t> s_nowMs{1000};
int64_t fake_now()
{
    return s_nowMs.load();
}

// What the box looked like when it flushed its disks before a reset.
struct SyncSeen {
    int count = 0;
    int timeout = 0;
    bool marker = false;
    std::string resets;
};
SyncSeen s_sync;
void seen_sync()
{
    ++s_sync.count;
    s_sync.timeout = HOST_WdtState().s32Timeout;
    struct stat st {};
    s_sync.marker = stat((HOST_Root() + "/root/update").c_str(), &st) == 0;
    s_sync.resets = HOST_BoardResets();
}

std::atomic<int> s_stops{0};
int counting_stop()
{
    ++s_stops;
    return MAIN_StopAll();
}

UpdatePacket_S packet(uint8_t u8Flag, const Bytes& data, uint16_t u16Seq = 0)
{
    return UpdatePacket_S{UPDATE_PACKET_MAGIC, u8Flag, u16Seq, static_cast<uint32_t>(data.size()), data.data()};
}

class Upgrade : public testing::Test {
  protected:
    void SetUp() override
    {
        g_s32DebugMode = 1;
        TestFlashBox_Make();
        TestFlashBox_PutParam(TEST_PARAM_S{});
        strcpy(g_azModel, "K7400M");
        ASSERT_EQ(mkdir(root.path("/tmp/upgrade").c_str(), 0700), 0);
        ASSERT_EQ(WdtStart(), 0);
        s_sync = SyncSeen{};
        s_stops = 0;
        UPGRADE_SEAM_S seam{fake_now, seen_sync};
        Upgrade_SetSeam(&seam);
    }
    void TearDown() override
    {
        UpgradeThread_stop();
        Upgrade_SetSeam(nullptr);
        g_bRunning = 1;
    }

    // Sends `file` from `channel` in pieces of `piece` bytes, first to last;
    // the results of every packet.
    std::vector<int> send(const Bytes& file, int32_t kind = UPDATE_KIND_FIRMWARE,
                          UPGRADE_CHANNEL_S channel = {UPGRADE_CHANNEL_TCP, 1}, size_t piece = 4096)
    {
        std::vector<int> results;
        for (size_t at = 0; at < file.size(); at += piece) {
            const Bytes part(file.begin() + static_cast<long>(at),
                             file.begin() + static_cast<long>(std::min(file.size(), at + piece)));
            const uint8_t flag = at == 0                     ? UPDATE_FLAG_FIRST
                                 : at + piece >= file.size() ? UPDATE_FLAG_LAST
                                                             : UPDATE_FLAG_MIDDLE;
            const UpdatePacket_S p = packet(flag, part);
            results.push_back(ImageRecvOn(&channel, &p, counting_stop, kind));
        }
        return results;
    }
    std::string partition(const char* dev) const { return root.read(dev); }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }

    TestRunRoot root;
};

// The data of a partition, then nothing but erased flash.
void expect_written(const std::string& flash, const Bytes& data, const char* what)
{
    EXPECT_EQ(flash.substr(0, data.size()), std::string(data.begin(), data.end())) << what;
    EXPECT_EQ(flash.find_first_not_of('\xff', data.size()), std::string::npos) << what;
}

} // namespace

TEST_F(Upgrade, ImageIsCheckedWrittenReadBackAndTheBoxResets)
{
    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(notify, 0);
    ASSERT_GE(inotify_add_watch(notify, root.path("/root").c_str(), IN_CREATE | IN_DELETE), 0);
    const IMAGE_MAKER_S image = good_image();
    const std::vector<int> results = send(ImageMaker_Build(image));
    EXPECT_EQ(results, std::vector<int>(results.size(), 0));

    expect_written(partition("/dev/mtd1"), image.parts[0].data, "kernel");
    expect_written(partition("/dev/mtd3"), image.parts[1].data, "app");
    EXPECT_FALSE(root.exists("/tmp/upgrade/webupdate.bin"));
    EXPECT_EQ(s_stops.load(), 1);
    EXPECT_EQ(g_bRunning.load(), 0) << "the services were stopped";
    uint32_t percent = 0;
    ImageGetProgress(&percent);
    EXPECT_EQ(percent, 100u);

    // The marker was made and removed; the disks were flushed with the
    // 150-s watchdog still set, and only then the box reset.
    std::string events;
    char buf[4096];
    for (ssize_t n; (n = read(notify, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->len > 0 && strcmp(e->name, "update") == 0)
                events += (e->mask & IN_CREATE) ? "made " : "removed ";
            at += static_cast<ssize_t>(sizeof *e + e->len);
        }
    }
    close(notify);
    EXPECT_EQ(events, "made removed ");
    EXPECT_EQ(s_sync.count, 1);
    EXPECT_EQ(s_sync.timeout, 150);
    EXPECT_FALSE(s_sync.marker);
    EXPECT_EQ(s_sync.resets, "");
    EXPECT_EQ(HOST_BoardResets(), "watchdog closed while armed: board resets in 1 s\n");

    // The box resets: nothing more is taken.
    const std::vector<int> again = send(ImageMaker_Build(image), UPDATE_KIND_PICTURE);
    EXPECT_EQ(again.front(), -1);
}

// A reboot or factory reset asked for goes on to a reset that comes later (the
// watchdog's second, the defaults written first): no firmware write may
// begin in that time, or the reset would cut it short. The image is refused
// before anything stops, and the flash is left as it was. Once the reboot's
// save has marked the box's end the first packet is refused; in the moment
// between a stop's claim and its mark the write itself is refused, and the
// file it was to write is not left for a scan after the reset (it was).
TEST_F(Upgrade, NoWriteBeginsOnceAResetWasAskedFor)
{
    MAIN_FirmwareWrite_SetQuery(MAIN_Upgrade_Writing);
    MAIN_FirmwareWrite_SetEndClaim(MAIN_Upgrade_EndProcess);
    const std::string kernel = partition("/dev/mtd1");
    struct Case {
        const char* what;
        std::function<void()> end;
        const char* logged;
        size_t refusedAt; // the first packet refused
    } cases[] = {
        {"a reboot asked for",
         [] {
             ASSERT_EQ(MAIN_Wdt_RebootOnRequest(), 0);
             EXPECT_EQ(HOST_BoardResets(), "watchdog closed while armed: board resets in 1 s\n");
         },
         "ImageRecv refused: the box is restarting", 0},
        {"a stop's claim before its save", [] { ASSERT_EQ(MAIN_Upgrade_EndProcess(), 0); },
         "the box resets: the image is not written", SIZE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.end();
        const std::vector<int> results = send(ImageMaker_Build(good_image()));
        if (c.refusedAt == SIZE_MAX)
            EXPECT_EQ(results.back(), -1);
        else
            EXPECT_EQ(results.at(c.refusedAt), -1);
        EXPECT_EQ(s_stops.load(), 0);
        EXPECT_EQ(g_bRunning.load(), 1);
        EXPECT_EQ(partition("/dev/mtd1"), kernel);
        EXPECT_FALSE(root.exists("/root/update"));
        EXPECT_FALSE(root.exists("/tmp/upgrade/webupdate.bin"));
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        MAIN_BoxEnd_Cancel();
    }
    MAIN_FirmwareWrite_SetEndClaim(nullptr);
    MAIN_FirmwareWrite_SetQuery(nullptr);
}

TEST_F(Upgrade, BrokenImagesAreRefusedBeforeAnythingStops)
{
    struct Case {
        const char* what;
        std::function<void(IMAGE_MAKER_S&, Bytes&)> damage;
        const char* logged;
    } cases[] = {
        {"record CRC", [](IMAGE_MAKER_S&, Bytes& f) { f[ImageMaker_RecordAt(f.size()) + II_SIZE] ^= 1; },
         "Image ii_crc_hybrid err!"},
        {"partition CRC", [](IMAGE_MAKER_S&, Bytes& f) { f[0x4000] ^= 0x80; }, "Image kernel crc err!"},
        {"model",
         [](IMAGE_MAKER_S& i, Bytes& f) {
             i.model = "K7500X";
             f = ImageMaker_Build(i);
         },
         "Image parm model name err"},
        {"size",
         [](IMAGE_MAKER_S& i, Bytes& f) {
             i.parts[1].data = pattern(0x10001, 3);
             f = ImageMaker_Build(i);
         },
         "buflen 10001 over mtd size 10000"},
        {"truncated", [](IMAGE_MAKER_S&, Bytes& f) { f.resize(f.size() - 1000); }, "Image parm magic err!"},
    };
    const std::string setUpFlash = root.read("/.host/flash.log");
    for (const Case& c : cases) {
        IMAGE_MAKER_S image = good_image();
        Bytes file = ImageMaker_Build(image);
        c.damage(image, file);
        const std::vector<int> results = send(file);
        EXPECT_EQ(results.back(), -1) << c.what;
        EXPECT_EQ(std::vector<int>(results.begin(), results.end() - 1), std::vector<int>(results.size() - 1, 0))
            << c.what;
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.what;
        EXPECT_FALSE(root.exists("/tmp/upgrade/webupdate.bin")) << c.what;
        EXPECT_EQ(s_stops.load(), 0) << c.what;
        EXPECT_EQ(g_bRunning.load(), 1) << c.what;
        EXPECT_EQ(root.read("/.host/flash.log"), setUpFlash) << c.what << ": nothing erased";
        EXPECT_FALSE(root.exists("/root/update")) << c.what;
        EXPECT_EQ(HOST_BoardResets(), "") << c.what;
    }
}

// A box whose write failed after the stop only resets: one fault per process.
class UpgradeFault : public Upgrade, public testing::WithParamInterface<HOST_MTD_FAULT_E> {};

TEST_P(UpgradeFault, KeepsTheMarkerAndResets)
{
    const HOST_MTD_FAULT_E fault = GetParam();
    // The kernel partition holds old data, which a worn block keeps.
    root.write("/dev/mtd1", std::string(TEST_KERNEL_SIZE, '\0'));
    const Bytes file = ImageMaker_Build(good_image());
    const Bytes head(file.begin(), file.end() - 100);
    const Bytes tail(file.end() - 100, file.end());
    UPGRADE_CHANNEL_S channel{UPGRADE_CHANNEL_TCP, 1};
    UpdatePacket_S first = packet(UPDATE_FLAG_FIRST, head);
    ASSERT_EQ(ImageRecvOn(&channel, &first, counting_stop, UPDATE_KIND_FIRMWARE), 0);
    HOST_MtdFailNext(fault);
    UpdatePacket_S last = packet(UPDATE_FLAG_LAST, tail);
    EXPECT_EQ(ImageRecvOn(&channel, &last, counting_stop, UPDATE_KIND_FIRMWARE), -1);
    EXPECT_EQ(s_stops.load(), 1);
    EXPECT_TRUE(root.exists("/root/update")) << "the next start refuses the half-written flash";
    EXPECT_EQ(s_sync.count, 1);
    EXPECT_EQ(s_sync.resets, "") << "flushed before the reset";
    EXPECT_EQ(HOST_BoardResets(), "watchdog closed while armed: board resets in 1 s\n");
    EXPECT_FALSE(root.exists("/tmp/upgrade/webupdate.bin"));
}

INSTANTIATE_TEST_SUITE_P(Faults, UpgradeFault, testing::Values(HOST_MTD_FAULT_WRITE, HOST_MTD_FAULT_WORN_BLOCK));

TEST_F(Upgrade, PacketPlacesAndKinds)
{
    // All from the web channel (ImageRecv without one), one after another.
    struct Case {
        const char* what;
        UpdatePacket_S packet;
        int32_t kind;
        int result;
        const char* file; // the upload file afterwards; null: none
    };
    const Bytes ab{'a', 'b'}, cd{'c', 'd'}, ef{'e', 'f'}, none;
    UpdatePacket_S wrongMagic = packet(UPDATE_FLAG_FIRST, ab);
    wrongMagic.u16Magic = 0xEFFF;
    const Case cases[] = {
        {"a wrong magic", wrongMagic, UPDATE_KIND_FIRMWARE, -1, nullptr},
        {"a kind that is no upload", packet(UPDATE_FLAG_FIRST, ab), 2, 0, nullptr},
        {"a middle packet before any first", packet(UPDATE_FLAG_MIDDLE, ab), UPDATE_KIND_FIRMWARE, -1, nullptr},
        {"a first packet", packet(UPDATE_FLAG_FIRST, ab), UPDATE_KIND_FIRMWARE, 0, "ab"},
        {"flag 0 with a sequence", packet(UPDATE_FLAG_FIRST, cd, 5), UPDATE_KIND_FIRMWARE, 0, "abcd"},
        {"a middle picture packet", packet(UPDATE_FLAG_MIDDLE, cd), UPDATE_KIND_PICTURE, -1, "abcd"},
        {"flag 0 sequence 0 again", packet(UPDATE_FLAG_FIRST, ef), UPDATE_KIND_FIRMWARE, 0, "ef"},
        {"an empty last packet", packet(UPDATE_FLAG_LAST, none), UPDATE_KIND_FIRMWARE, -1, nullptr},
        {"a middle packet after the end", packet(UPDATE_FLAG_MIDDLE, ab), UPDATE_KIND_FIRMWARE, -1, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImageRecv(&c.packet, counting_stop, c.kind), c.result) << c.what;
        EXPECT_EQ(root.exists("/tmp/upgrade/webupdate.bin"), c.file != nullptr) << c.what;
        if (c.file != nullptr) {
            EXPECT_EQ(root.read("/tmp/upgrade/webupdate.bin"), c.file) << c.what;
        }
    }
    struct stat st {};
    ImageRecv(&cases[3].packet, counting_stop, UPDATE_KIND_FIRMWARE);
    ASSERT_EQ(stat(root.path("/tmp/upgrade/webupdate.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(log().find("too small"), std::string::npos);
    EXPECT_EQ(s_stops.load(), 0);
}

TEST_F(Upgrade, UploadsGoIntoAFolderOnlyThisProcessCanWrite)
{
    const Bytes ab{'a', 'b'};
    const UpdatePacket_S first = packet(UPDATE_FLAG_FIRST, ab);
    // A stale file or a link at the upload file's place is replaced, never
    // followed.
    root.write("/tmp/elsewhere", "keep");
    ASSERT_EQ(symlink(root.path("/tmp/elsewhere").c_str(), root.path("/tmp/upgrade/webupdate.bin").c_str()), 0);
    EXPECT_EQ(ImageRecv(&first, counting_stop, UPDATE_KIND_FIRMWARE), 0);
    EXPECT_EQ(root.read("/tmp/upgrade/webupdate.bin"), "ab");
    EXPECT_EQ(root.read("/tmp/elsewhere"), "keep");

    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"writable by others", [&] { chmod(root.path("/tmp/upgrade").c_str(), 0777); }},
        {"writable by the group", [&] { chmod(root.path("/tmp/upgrade").c_str(), 0770); }},
        {"a link to a folder",
         [&] {
             ASSERT_EQ(mkdir(root.path("/tmp/real").c_str(), 0700), 0);
             ASSERT_EQ(symlink(root.path("/tmp/real").c_str(), root.path("/tmp/upgrade").c_str()), 0);
         }},
        {"missing", [] {}},
    };
    for (const Case& c : cases) {
        RunProgram({"rm", "-rf", root.path("/tmp/upgrade"), root.path("/tmp/real")});
        if (strcmp(c.what, "missing") != 0 && strcmp(c.what, "a link to a folder") != 0) {
            ASSERT_EQ(mkdir(root.path("/tmp/upgrade").c_str(), 0700), 0);
        }
        c.make();
        EXPECT_EQ(ImageRecv(&first, counting_stop, UPDATE_KIND_FIRMWARE), -1) << c.what;
        EXPECT_EQ(MAIN_Upgrade_CheckDir(), 1) << c.what;
        EXPECT_FALSE(root.exists("/tmp/real/webupdate.bin")) << c.what;
    }
    EXPECT_NE(log().find("Open dir error... ("), std::string::npos);
}

TEST_F(Upgrade, OneTransferAtATime)
{
    const UPGRADE_CHANNEL_S a = Upgrade_SenderChannel(0x0a000003, 8003);
    const UPGRADE_CHANNEL_S b = Upgrade_SenderChannel(0x0a000004, 8003);
    const UPGRADE_CHANNEL_S aOtherPort = Upgrade_SenderChannel(0x0a000003, 8004);
    const Bytes aaaa{'a', 'a', 'a', 'a'}, bbbb{'b', 'b', 'b', 'b'}, cc{'c', 'c'};
    auto recv = [](const UPGRADE_CHANNEL_S& ch, uint8_t flag, const Bytes& data, int32_t kind) {
        const UpdatePacket_S p = packet(flag, data);
        return ImageRecvOn(&ch, &p, counting_stop, kind);
    };
    ASSERT_EQ(recv(a, UPDATE_FLAG_FIRST, aaaa, UPDATE_KIND_FIRMWARE), 0);
    struct Case {
        const UPGRADE_CHANNEL_S* channel;
        uint8_t flag;
        int32_t kind;
        int64_t laterMs;
        int result;
        const char* file;
    } cases[] = {
        // Another channel's packets are refused and leave the transfer alone.
        {&b, UPDATE_FLAG_FIRST, UPDATE_KIND_FIRMWARE, 0, -1, "aaaa"},
        {&b, UPDATE_FLAG_MIDDLE, UPDATE_KIND_FIRMWARE, 0, -1, "aaaa"},
        {&b, UPDATE_FLAG_FIRST, UPDATE_KIND_PICTURE, 0, -1, "aaaa"},
        {&aOtherPort, UPDATE_FLAG_MIDDLE, UPDATE_KIND_FIRMWARE, 0, -1, "aaaa"},
        {&a, UPDATE_FLAG_MIDDLE, UPDATE_KIND_FIRMWARE, 0, 0, "aaaacc"},
        {&b, UPDATE_FLAG_FIRST, UPDATE_KIND_FIRMWARE, UPGRADE_IDLE_MS - 1, -1, "aaaacc"},
        // Idle for a minute: another channel may begin anew.
        {&b, UPDATE_FLAG_FIRST, UPDATE_KIND_FIRMWARE, 1, 0, "bbbb"},
        {&a, UPDATE_FLAG_MIDDLE, UPDATE_KIND_FIRMWARE, 0, -1, "bbbb"},
    };
    for (const Case& c : cases) {
        s_nowMs += c.laterMs;
        const Bytes& data = c.flag == UPDATE_FLAG_FIRST ? (c.channel == &b ? bbbb : aaaa) : cc;
        EXPECT_EQ(recv(*c.channel, c.flag, data, c.kind), c.result) << static_cast<const void*>(&c);
        EXPECT_EQ(root.read("/tmp/upgrade/webupdate.bin"), c.file) << static_cast<const void*>(&c);
    }

    // A TCP connection's transfer lives while the connection does: another
    // connection from the same address waits, and begins at once when the
    // first one is closed, even on the same descriptor number.
    HOST_Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    auto connection = [&](HOST_Fd* pClient) {
        *pClient = HOST_Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect(pClient->get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        return HOST_Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    };
    HOST_Fd client1, client2;
    HOST_Fd conn1 = connection(&client1);
    s_nowMs += UPGRADE_IDLE_MS;
    const UPGRADE_CHANNEL_S tcp1 = Upgrade_TcpChannel(conn1.get());
    ASSERT_EQ(recv(tcp1, UPDATE_FLAG_FIRST, aaaa, UPDATE_KIND_FIRMWARE), 0);
    HOST_Fd conn2 = connection(&client2);
    const UPGRADE_CHANNEL_S tcp2 = Upgrade_TcpChannel(conn2.get());
    EXPECT_EQ(recv(tcp2, UPDATE_FLAG_FIRST, bbbb, UPDATE_KIND_FIRMWARE), -1);
    const int fd1 = conn1.get();
    conn1.reset();
    conn2.reset();
    client1.reset();
    HOST_Fd conn3 = connection(&client2);
    // The new connection gets the closed one's descriptor number.
    ASSERT_EQ(dup2(conn3.get(), fd1), fd1);
    conn3 = HOST_Fd(fd1);
    EXPECT_EQ(recv(Upgrade_TcpChannel(conn3.get()), UPDATE_FLAG_FIRST, bbbb, UPDATE_KIND_FIRMWARE), 0);
    EXPECT_EQ(root.read("/tmp/upgrade/webupdate.bin"), "bbbb");
}

TEST_F(Upgrade, PicturesAreInstalledWholeOrNotAtAll)
{
    root.write("/mnt/mtd/Video-over-IP.jpg", "old picture");
    // A JPEG filling the whole buffer, and a small one of two pieces (what
    // follows a JPEG's end is not looked at).
    Bytes large = TestJpeg(1280, 720);
    ASSERT_LT(large.size(), IMAGE_JPG_BUF_SIZE);
    large.resize(IMAGE_JPG_BUF_SIZE, 0x5a);
    Bytes small = TestJpeg(32, 24);
    ASSERT_LT(small.size(), 5000u);
    small.resize(5000, 0x5a);
    // A reader that opens the picture as the no-signal display does finds one
    // whole picture every time.
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        const std::string want[] = {"old picture", std::string(large.begin(), large.end()),
                                    std::string(small.begin(), small.end())};
        while (!stop) {
            const std::string seen = root.read("/mnt/mtd/Video-over-IP.jpg");
            if (seen != want[0] && seen != want[1] && seen != want[2])
                ++torn;
        }
    });
    for (int round = 0; round < 5; ++round) {
        const Bytes* const pictures[] = {&large, &small};
        for (const Bytes* picture : pictures) {
            g_bNoSignalPicReload = 0;
            const std::vector<int> results = send(*picture, UPDATE_KIND_PICTURE);
            EXPECT_EQ(results, std::vector<int>(results.size(), 0));
            EXPECT_EQ(g_bNoSignalPicReload.load(), 1);
        }
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), std::string(small.begin(), small.end()));

    // One byte more than the buffer is refused at the piece that crosses it;
    // the picture in use stays.
    g_bNoSignalPicReload = 0;
    Bytes tooLarge = large;
    tooLarge.push_back(1);
    const std::vector<int> results = send(tooLarge, UPDATE_KIND_PICTURE);
    EXPECT_EQ(results.back(), -1);
    EXPECT_NE(log().find("Update Length 524288 err!"), std::string::npos);
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), std::string(small.begin(), small.end()));
    EXPECT_EQ(g_bNoSignalPicReload.load(), 0);
    EXPECT_EQ(s_stops.load(), 0) << "a picture stops nothing";
    EXPECT_FALSE(root.exists("/mnt/mtd/Video-over-IP.jpg.tmp"));

    // A file that is no JPEG is refused at its last piece; the picture in
    // use stays.
    const std::vector<int> noJpeg = send(pattern(5000, 5), UPDATE_KIND_PICTURE);
    EXPECT_EQ(noJpeg.back(), -1);
    EXPECT_NE(log().find("picture refused: "), std::string::npos) << log();
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), std::string(small.begin(), small.end()));
    EXPECT_EQ(g_bNoSignalPicReload.load(), 0);
}

TEST_F(Upgrade, TheFolderScanTakesRegularFilesAndSparesATransfer)
{
    EXPECT_EQ(MAIN_Upgrade_CheckDir(), 1);
    EXPECT_NE(log().find("firmware error"), std::string::npos);

    // A packet transfer under way: the scan waits and leaves its file alone.
    const Bytes ab{'a', 'b'};
    const UPGRADE_CHANNEL_S sender = Upgrade_SenderChannel(0x0a000003, 8003);
    const UpdatePacket_S first = packet(UPDATE_FLAG_FIRST, ab);
    ASSERT_EQ(ImageRecvOn(&sender, &first, counting_stop, UPDATE_KIND_FIRMWARE), 0);
    const Bytes good = ImageMaker_Build(good_image());
    Bytes bad = good;
    bad[10] ^= 1;
    root.write("/tmp/upgrade/a-bad.bin", std::string(bad.begin(), bad.end()));
    EXPECT_EQ(MAIN_Upgrade_CheckDir(), 1);
    EXPECT_EQ(root.read("/tmp/upgrade/webupdate.bin"), "ab");
    EXPECT_TRUE(root.exists("/tmp/upgrade/a-bad.bin"));

    // The transfer idles out; the scan deletes the refused file and neither
    // checks nor deletes a folder or a pipe; then it keeps an accepted one.
    s_nowMs += UPGRADE_IDLE_MS;
    ASSERT_EQ(mkdir(root.path("/tmp/upgrade/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(root.path("/tmp/upgrade/pipe").c_str(), 0600), 0);
    EXPECT_EQ(MAIN_Upgrade_CheckDir(), 1);
    EXPECT_FALSE(root.exists("/tmp/upgrade/a-bad.bin"));
    EXPECT_FALSE(root.exists("/tmp/upgrade/webupdate.bin")) << "the idle transfer's file went with it";
    root.write("/tmp/upgrade/z-good.bin", std::string(good.begin(), good.end()));
    EXPECT_EQ(MAIN_Upgrade_CheckDir(), 0);
    EXPECT_EQ(g_s32UpgradeState.load(), MAIN_UPGRADE_WAITING);
    EXPECT_TRUE(root.exists("/tmp/upgrade/z-good.bin"));
    EXPECT_TRUE(root.exists("/tmp/upgrade/sub"));
    EXPECT_TRUE(root.exists("/tmp/upgrade/pipe"));
    EXPECT_NE(log().find("filepath:/tmp/upgrade/z-good.bin"), std::string::npos);
    EXPECT_EQ(log().find("filepath:/tmp/upgrade/pipe"), std::string::npos);
    // While a file waits, the scan does not look and packets are refused.
    root.write("/tmp/upgrade/b-bad.bin", std::string(bad.begin(), bad.end()));
    EXPECT_EQ(MAIN_Upgrade_CheckDir(), 0);
    EXPECT_TRUE(root.exists("/tmp/upgrade/b-bad.bin"));
    EXPECT_EQ(ImageRecvOn(&sender, &first, counting_stop, UPDATE_KIND_FIRMWARE), -1);
    EXPECT_EQ(s_stops.load(), 0);
}

TEST_F(Upgrade, TheUpgradeThreadWritesTheAcceptedFile)
{
    const IMAGE_MAKER_S image = good_image();
    const Bytes file = ImageMaker_Build(image);
    root.write("/tmp/upgrade/fw.bin", std::string(file.begin(), file.end()));
    uint32_t percent = 7;
    ImageGetProgress(&percent);
    EXPECT_EQ(percent, 0u) << "before any write";
    ASSERT_EQ(MAIN_Upgrade_CheckDir(), 0);
    EXPECT_EQ(g_s32UpgradeState.load(), MAIN_UPGRADE_WAITING);
    ASSERT_EQ(MAIN_UpgradeThread_start(), 0);
    ASSERT_TRUE(WaitFor([] { return g_s32UpgradeState.load() == MAIN_UPGRADE_WRITTEN; }, 30000));
    ImageGetProgress(&percent);
    EXPECT_EQ(percent, 100u);
    expect_written(partition("/dev/mtd1"), image.parts[0].data, "kernel");
    expect_written(partition("/dev/mtd3"), image.parts[1].data, "app");
    EXPECT_FALSE(root.exists("/tmp/upgrade/fw.bin"));
    EXPECT_FALSE(root.exists("/root/update"));
    // Flushed with the 150-s watchdog in force; then the watchdog gets three
    // seconds and nobody feeds it any more.
    EXPECT_EQ(s_sync.count, 1);
    EXPECT_EQ(s_sync.timeout, 150);
    EXPECT_FALSE(s_sync.marker);
    EXPECT_EQ(HOST_WdtState().s32Timeout, 3);
    EXPECT_EQ(g_bWdtStopFeed.load(), 1);
    EXPECT_EQ(HOST_BoardResets(), "") << "the watchdog resets the box";
    EXPECT_EQ(MAIN_Upgrade_CheckDir(), 0) << "state 2 holds until the reset";

    // The web front end's last poll resets into the new firmware at once: the
    // write has ended, so no door's refusal holds that reset back.
    MAIN_FirmwareWrite_SetQuery(MAIN_Upgrade_Writing);
    EXPECT_EQ(MAIN_Upgrade_Writing(), 1);
    char reply[WEB_REPLY_SIZE];
    const char poll[] = R"({"comhead":"GetUpgradeFW"})";
    ASSERT_EQ(MAIN_Webserver_DataProc(WEB_ENTRY_JSON, poll, sizeof poll - 1, reply), 0);
    EXPECT_STREQ(reply, R"({"comhead":"GetUpgradeFW","percent":100})");
    EXPECT_EQ(HOST_BoardResets(), "");
    MAIN_Webserver_AfterReply();
    EXPECT_EQ(HOST_BoardResets(), "watchdog closed while armed: board resets in 1 s\n");
    MAIN_FirmwareWrite_SetQuery(nullptr);
}
