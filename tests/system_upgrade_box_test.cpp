// Upgrades of a started rx_main on a factory run root (rx_mkroot), in a
// namespace of its own: images from the image maker sent with rx_upload to
// the upgrade TCP server, as "update rx" packets and left for the web front
// end's road are written to the file-backed flash and the box resets (the
// program ends as the board resets); broken ones are refused and the box
// keeps running; pictures the box can show replace the boot picture, others
// are refused; a second channel is refused without disturbing the transfer
// under way.
#include "Protocol/base64.h"
#include "platform/host_reset.h"
#include "platform/host_root.h"
#include "system/image.h"
#include "tests/support/bind_probe.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/temp_folder.h"
#include "tools/ctl_peer.h"
#include "tools/image_maker.h"

#include <arpa/inet.h>
#include <csignal>
#include <atomic>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kBox[] = "10.77.0.2";
const std::vector<std::string> kEnv = {"RX_IFACE=eth0"};
constexpr size_t kPacket = 1024;

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t len, uint8_t seed)
{
    Bytes data(len);
    for (size_t i = 0; i < len; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 29);
    return data;
}

// An image this box takes: its model and product names, one partition.
IMAGE_MAKER_S box_image(const Bytes& app)
{
    IMAGE_MAKER_S image;
    image.model = "PWZ-K7600";
    image.parts = {{"app", app}};
    return image;
}

class BoxUpgrade : public BoxLanInProcessTest {
  protected:
    void SetUp() override
    {
        BoxLanInProcessTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        ASSERT_EQ(RunProgram({std::string(RX_BINARY_DIR) + "/rx_mkroot", root.dir()}), 0);
        root.write("/etc/app.ini", std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
                                       "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n");
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
        start_box();
    }
    // Starts rx_main on the root and waits until it answers.
    void start_box()
    {
        ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), root.path("/out.txt"), kEnv));
        bool up = false;
        for (int i = 0; i < 600 && !up; ++i) {
            peer.Send(kBox, 8002, CtlRequest("config get id", "All"));
            up = !peer.Receive(100, 1).empty();
        }
        ASSERT_TRUE(up) << output();
        // The upgrade server may come up after the control protocol answers.
        ASSERT_TRUE(WaitFor([] { return HOST_Fd(connect_to(5888)).get() >= 0; }, 30000)) << output();
    }
    // A connection to a port of the box, or -1.
    static int connect_to(uint16_t port)
    {
        HOST_Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (!fd || inet_pton(AF_INET, kBox, &to.sin_addr) != 1 ||
            connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return -1;
        return fd.release();
    }
    void TearDown() override
    {
        rx.Stop();
        BoxLanInProcessTest::TearDown();
    }
    std::string output() const { return root.read("/out.txt"); }
    // Whether the program ended as the board resets.
    ::testing::AssertionResult board_reset()
    {
        int status = 0;
        if (!rx.Wait(60000, &status))
            return ::testing::AssertionFailure() << "the program still runs\n" << output();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != HOST_BOARD_RESET_EXIT)
            return ::testing::AssertionFailure() << "the program ended with status " << status << "\n" << output();
        return ::testing::AssertionSuccess();
    }

    // rx_upload's exit status and the box's reply it printed (its first
    // line; what rx_upload adds to a refusal follows) for `file` sent as
    // `option` ("--firmware" or "--picture").
    int upload(const char* option, const Bytes& file, std::string* pOut)
    {
        const std::string path = root.path("/upload.bin");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        pOut->clear();
        const int status = RunProgram(
            Exec({std::string(RX_BINARY_DIR) + "/rx_upload", std::string(kBox) + ":5888", option, path}), pOut, 120000);
        const size_t end = pOut->find('\n');
        if (end != std::string::npos)
            pOut->resize(end + 1);
        return status;
    }
    bool serving()
    {
        peer.Send(kBox, 8002, CtlRequest("config get id", "All"));
        return peer.Receive(5000, 1).size() == 1 && rx.Running();
    }

    // Sends `file` as "update rx" packets; the status of each ack.
    std::vector<std::string> update_rx(const Bytes& file)
    {
        std::vector<std::string> statuses;
        for (size_t at = 0; at < file.size(); at += kPacket) {
            const size_t n = std::min(kPacket, file.size() - at);
            const size_t count = at + kPacket >= file.size() ? 0x8000 : at / kPacket + 1;
            std::string data(4 * ((n + 2) / 3) + 1, '\0');
            data.resize(static_cast<size_t>(base64_encode_vexta(&data[0], file.data() + at, static_cast<int>(n))));
            peer.Send(kBox, 8002,
                      CtlRequest("update rx", "All",
                                 "\"count\": \"" + std::to_string(count) + "\", \"length\": \"" + std::to_string(n) +
                                     "\", \"data\": \"" + data + "\""));
            // Late answers to the start-up's probes are passed over.
            std::string status = "none";
            for (int i = 0; i < 20 && status == "none"; ++i) {
                const std::vector<CtlReply> replies = peer.Receive(30000, 1);
                if (replies.empty())
                    break;
                status = status_of(replies[0].text);
            }
            statuses.push_back(status);
            if (statuses.back() != "success")
                break;
        }
        return statuses;
    }
    // The status text of an "update rx" ack; "none" for any other reply.
    static std::string status_of(const std::string& reply)
    {
        cJSON* json = cJSON_Parse(reply.c_str());
        const cJSON* ack = cJSON_GetObjectItem(json, "ack");
        const cJSON* cmd = cJSON_GetObjectItem(ack, "cmd");
        const cJSON* status = cJSON_GetObjectItem(ack, "status");
        const bool bUpdate = cJSON_IsString(cmd) && strcmp(cmd->valuestring, "update rx") == 0;
        const std::string text = bUpdate && cJSON_IsString(status) ? status->valuestring : "none";
        cJSON_Delete(json);
        return text;
    }

    TestRunRoot root;
    TestProcess rx;
    CtlPeer peer;
};

} // namespace

TEST_F(BoxUpgrade, AnImageSentAsUpdatePacketsIsWrittenAndTheBoxResets)
{
    const Bytes app = pattern(40000, 3);
    const Bytes file = ImageMaker_Build(box_image(app));
    const std::vector<std::string> statuses = update_rx(file);
    EXPECT_EQ(statuses, std::vector<std::string>((file.size() + kPacket - 1) / kPacket, "success")) << output();

    const std::string flash = root.read("/dev/mtd4");
    EXPECT_EQ(flash.substr(0, app.size()), std::string(app.begin(), app.end()));
    EXPECT_EQ(flash.find_first_not_of('\xff', app.size()), std::string::npos) << "erased behind the data";
    EXPECT_FALSE(root.exists("/root/update"));
    EXPECT_FALSE(root.exists("/tmp/upgrade/webupdate.bin"));
    EXPECT_NE(output().find("### update end!"), std::string::npos);
    EXPECT_TRUE(board_reset());
    EXPECT_EQ(root.read("/.host/board_resets"), "watchdog closed while armed: board resets in 1 s\n");
}

// The web front end's road: a file left in the upload folder and "SetUpgradeFW"
// sent over the web pipes. The "Upgrade" thread writes it and then stops
// feeding the watchdog, which resets the board when its time-out runs out.
TEST_F(BoxUpgrade, AnImageFromTheWebIsWrittenAndTheWatchdogResetsTheBox)
{
    const Bytes app = pattern(30000, 13);
    const Bytes file = ImageMaker_Build(box_image(app));
    root.write("/tmp/upgrade/web.bin", std::string(file.begin(), file.end()));
    std::string out;
    EXPECT_TRUE(WaitFor(
        [&] {
            return RunProgram({std::string(RX_BINARY_DIR) + "/rx_webcmd", root.dir(), R"({"comhead":"SetUpgradeFW"})"},
                              &out, 20000) == 0;
        },
        30000))
        << out;
    EXPECT_NE(out.find("\"errnum\":0"), std::string::npos) << out;
    EXPECT_TRUE(board_reset());
    EXPECT_EQ(root.read("/.host/board_resets"), "watchdog not fed for 3 s: board resets\n");
    const std::string flash = root.read("/dev/mtd4");
    EXPECT_EQ(flash.substr(0, app.size()), std::string(app.begin(), app.end()));
    EXPECT_FALSE(root.exists("/root/update"));
}

// A name set just before an upload, whose save is still two seconds off when
// the services stop: the write of the image (slowed to about five seconds, as
// on the box's chip) outlasts the save's delay. The name is in app.ini before
// the first partition is erased, and app.ini is left as it is from then to
// the reset.
TEST_F(BoxUpgrade, ASettingMadeJustBeforeAnUpgradeIsWrittenBeforeTheFlashAndNotAfter)
{
    root.write("/.host/flash_erase_ms", "80"); // the 64 blocks of "app"
    const size_t logged = root.read("/.host/flash.log").size();
    ASSERT_TRUE(peer.SetAlias(kBox, 8002, "Upgraded", 20000)) << output();

    struct Seen {
        bool erased = false;
        std::string alias;
        struct stat file {};
    } atErase;
    std::atomic<bool> done{false};
    std::thread watch([&] {
        atErase.erased =
            WaitFor([&] { return done || root.read("/.host/flash.log").find(" erase ", logged) != std::string::npos; },
                    120000) &&
            !done;
        if (!atErase.erased)
            return;
        atErase.alias = root.saved("alias");
        stat(root.path("/etc/app.ini").c_str(), &atErase.file);
    });
    std::string out;
    EXPECT_EQ(upload("--firmware", ImageMaker_Build(box_image(pattern(30000, 17))), &out), 0) << out << output();
    EXPECT_TRUE(board_reset());
    done = true;
    watch.join();

    ASSERT_TRUE(atErase.erased) << output();
    EXPECT_EQ(atErase.alias, "Upgraded") << output();
    EXPECT_EQ(root.saved("alias"), "Upgraded");
    struct stat after {};
    ASSERT_EQ(stat(root.path("/etc/app.ini").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, atErase.file.st_ino) << "app.ini was written again during the write";
    EXPECT_EQ(after.st_mtim.tv_sec, atErase.file.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, atErase.file.st_mtim.tv_nsec);
    const std::string log = output();
    EXPECT_LT(log.find("pending settings written before the stop"), log.find("start update part")) << log;
}

// Nothing cuts a firmware write short (slowed to about ten seconds, as on the
// box's chip). While its partitions are written, the web front end's pipe
// still takes commands: a reboot, a factory reset and settings are refused
// with "result": 0 and leave app.ini as it was, readings and the progress are
// answered; a SIGTERM is logged and waits. The write ends with its own reset,
// and the box starts again on the new firmware. Before, the reboot reset the
// board in the middle of the partition and the next start ended at "Update
// Fail!"; a factory reset also rewrote app.ini after the write's last flush,
// and the settings were answered as done and lost.
TEST_F(BoxUpgrade, NothingCutsAFirmwareWriteShort)
{
    root.write("/.host/flash_erase_ms", "150"); // the 64 blocks of "app"
    const Bytes app = pattern(30000, 19);
    const Bytes file = ImageMaker_Build(box_image(app));
    root.write("/tmp/upgrade/web.bin", std::string(file.begin(), file.end()));
    // A web command's reply (rx_webcmd exits 1 on "result": 0), asked again
    // while the pipe thread has not answered within rx_webcmd's two seconds.
    auto web = [&](const std::string& request) {
        std::string out;
        WaitFor(
            [&] {
                out.clear();
                RunProgram({std::string(RX_BINARY_DIR) + "/rx_webcmd", root.dir(), request}, &out, 20000);
                return out.find("\"comhead\"") != std::string::npos;
            },
            30000);
        return out;
    };
    EXPECT_NE(web(R"({"comhead":"SetUpgradeFW"})").find(R"("errnum":0)"), std::string::npos) << output();
    ASSERT_TRUE(WaitFor([&] { return output().find("start update part") != std::string::npos; }, 60000)) << output();
    struct stat before {};
    ASSERT_EQ(stat(root.path("/etc/app.ini").c_str(), &before), 0);

    for (const char* request : {R"({"comhead":"reboot"})", R"({"comhead":"set factory"})",
                                R"({"comhead":"set video transtype","transtype":2})",
                                R"({"comhead":"set source id","sourceid":5})", R"({"comhead":"SetUpgradeFW"})"}) {
        const std::string reply = web(request);
        EXPECT_NE(reply.find(R"("result":0)"), std::string::npos) << request << "\n" << reply;
    }
    EXPECT_NE(web(R"({"comhead":"get video"})").find(R"("transtype":3,)"), std::string::npos);
    EXPECT_NE(web(R"({"comhead":"GetUpgradeFW"})").find(R"("percent":)"), std::string::npos);
    ASSERT_TRUE(rx.Signal(SIGTERM));
    ASSERT_TRUE(WaitFor([&] { return output().find("signal 15: a firmware write is under way") != std::string::npos; },
                        30000))
        << output();
    ASSERT_EQ(output().find("### update end!"), std::string::npos) << "the write ended before the commands came";
    EXPECT_NE(output().find("reboot refused: a firmware write is under way"), std::string::npos) << output();

    EXPECT_TRUE(board_reset());
    EXPECT_EQ(root.read("/.host/board_resets"), "watchdog not fed for 3 s: board resets\n");
    EXPECT_FALSE(root.exists("/root/update"));
    const std::string flash = root.read("/dev/mtd4");
    EXPECT_EQ(flash.substr(0, app.size()), std::string(app.begin(), app.end()));
    struct stat after {};
    ASSERT_EQ(stat(root.path("/etc/app.ini").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "app.ini was written again during the write";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // The box starts on the new firmware.
    root.write("/.host/flash_erase_ms", "0");
    ASSERT_NO_FATAL_FAILURE(start_box());
    EXPECT_EQ(output().find("Update Fail!"), std::string::npos) << output();
}

TEST_F(BoxUpgrade, ABrokenImageIsRefusedAndTheBoxKeepsRunning)
{
    Bytes file = ImageMaker_Build(box_image(pattern(40000, 5)));
    file[100] ^= 1; // the partition's CRC no longer holds
    const std::string flashBefore = root.read("/dev/mtd4");
    const std::vector<std::string> statuses = update_rx(file);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "failure");
    EXPECT_EQ(statuses.size(), (file.size() + kPacket - 1) / kPacket) << "refused at the last packet";
    EXPECT_NE(output().find("Image app crc err!"), std::string::npos);
    EXPECT_FALSE(root.exists("/tmp/upgrade/webupdate.bin"));
    EXPECT_EQ(root.read("/dev/mtd4"), flashBefore);
    EXPECT_EQ(root.read("/.host/board_resets"), "");
    // Still serving.
    peer.Send(kBox, 8002, CtlRequest("config get id", "All"));
    EXPECT_EQ(peer.Receive(5000, 1).size(), 1u);
    EXPECT_TRUE(rx.Running());
}

TEST_F(BoxUpgrade, AnImageSentTo5888IsWrittenAndTheBoxResets)
{
    IMAGE_MAKER_S image = box_image(pattern(30000, 7));
    image.parts.insert(image.parts.begin(), {"kernel", pattern(70000, 9)});
    std::string out;
    EXPECT_EQ(upload("--firmware", ImageMaker_Build(image), &out), 0) << out << output();
    EXPECT_EQ(out, "Firmware upgrade finish!\n");
    for (const auto& [dev, part] :
         {std::make_pair("/dev/mtd1", &image.parts[0]), std::make_pair("/dev/mtd4", &image.parts[1])}) {
        const std::string flash = root.read(dev);
        EXPECT_EQ(flash.substr(0, part->data.size()), std::string(part->data.begin(), part->data.end())) << dev;
        EXPECT_EQ(flash.find_first_not_of('\xff', part->data.size()), std::string::npos) << dev;
    }
    EXPECT_FALSE(root.exists("/root/update"));
    EXPECT_NE(output().find("### update end!"), std::string::npos);
    EXPECT_TRUE(board_reset());
    EXPECT_EQ(root.read("/.host/board_resets"), "watchdog closed while armed: board resets in 1 s\n");
}

TEST_F(BoxUpgrade, BrokenImagesSentTo5888AreRefusedAndTheBoxKeepsRunning)
{
    struct Case {
        const char* what;
        std::function<void(IMAGE_MAKER_S&, Bytes&)> damage;
    } cases[] = {
        {"record CRC", [](IMAGE_MAKER_S&, Bytes& f) { f[ImageMaker_RecordAt(f.size()) + II_SIZE] ^= 1; }},
        {"partition CRC", [](IMAGE_MAKER_S&, Bytes& f) { f[10] ^= 0x80; }},
        {"model",
         [](IMAGE_MAKER_S& i, Bytes& f) {
             i.model = "PWZ-K7700";
             f = ImageMaker_Build(i);
         }},
        {"size",
         [](IMAGE_MAKER_S& i, Bytes& f) {
             i.parts[0].data = pattern(0x400001, 1);
             f = ImageMaker_Build(i);
         }},
        {"truncated", [](IMAGE_MAKER_S&, Bytes& f) { f.resize(f.size() - 5000); }},
        {"no image at all", [](IMAGE_MAKER_S&, Bytes& f) { f = pattern(3000, 4); }},
    };
    const std::string flashBefore = root.read("/dev/mtd4");
    for (const Case& c : cases) {
        IMAGE_MAKER_S image = box_image(pattern(20000, 2));
        Bytes file = ImageMaker_Build(image);
        c.damage(image, file);
        std::string out;
        EXPECT_EQ(upload("--firmware", file, &out), 1) << c.what;
        EXPECT_EQ(out, "Firmware upgrade failed!\n") << c.what;
        EXPECT_FALSE(root.exists("/tmp/upgrade/webupdate.bin")) << c.what;
    }
    EXPECT_EQ(root.read("/dev/mtd4"), flashBefore) << "nothing erased";
    EXPECT_EQ(root.read("/.host/board_resets"), "");
    EXPECT_FALSE(root.exists("/root/update"));
    EXPECT_TRUE(serving());
}

// A JPEG the output can show replaces the boot picture; anything else is a
// failed picture upgrade and the old picture stays (before, any file was
// taken, and the screen stayed black after the next start).
TEST_F(BoxUpgrade, APictureSentTo5888ReplacesTheBootPictureOnlyWhenTheBoxCanShowIt)
{
    const Bytes picture = TestJpeg(64, 48);
    std::string out;
    EXPECT_EQ(upload("--picture", picture, &out), 0) << out << output();
    EXPECT_EQ(out, "Picture upgrade finish!\n");
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), std::string(picture.begin(), picture.end()));
    EXPECT_TRUE(
        WaitFor([&] { return root.read("/etc/app.ini").find("\"CTRL_Upload.jpg") != std::string::npos; }, 20000))
        << "saved two seconds after the change";

    const Bytes text = {'h', 'e', 'l', 'l', 'o', '\n'};
    const Bytes cut(picture.begin(), picture.begin() + static_cast<long>(picture.size() / 2));
    const struct {
        const char* what;
        Bytes file;
    } refused[] = {
        {"a text file", text},
        {"a JPEG cut short", cut},
        {"a JPEG wider than the output takes", TestJpeg(1921, 16)},
        {"a JPEG taller than the output takes", TestJpeg(16, 1201)},
        // One byte over the buffer: refused at the piece that crosses it.
        {"more than the buffer holds", pattern(524289, 6)},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(upload("--picture", c.file, &out), 1) << c.what;
        EXPECT_EQ(out, "Picture upgrade failed!\n") << c.what;
        EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), std::string(picture.begin(), picture.end())) << c.what;
    }
    // The largest picture the output takes.
    const Bytes largest = TestJpeg(1920, 1200);
    EXPECT_EQ(upload("--picture", largest, &out), 0) << out;
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), std::string(largest.begin(), largest.end()));
    EXPECT_EQ(root.read("/.host/board_resets"), "");
    EXPECT_TRUE(serving());
}

TEST_F(BoxUpgrade, AnotherChannelIsRefusedWithoutDisturbingATransfer)
{
    // The upgrade server listens on the box's address alone; nobody binds
    // beside it.
    for (const std::string& address : {std::string(kBox), std::string()}) {
        const BindProbe probe{SOCK_STREAM, address, 5888, SO_REUSEADDR};
        EXPECT_EQ(ProbeBind(probe, 0), EADDRINUSE) << ProbeText(probe, 0);
    }
    const Bytes app = pattern(30000, 11);
    const Bytes file = ImageMaker_Build(box_image(app));
    HOST_Fd tcp(connect_to(5888));
    ASSERT_TRUE(tcp);
    auto send_piece = [&](uint8_t type, size_t at, size_t n) {
        std::string frame = {'$', static_cast<char>(type), static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
        frame.append(reinterpret_cast<const char*>(file.data() + at), n);
        ASSERT_EQ(write(tcp.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    };
    send_piece(0x41, 0, 4096);
    // The box has the piece once the upload file holds it.
    ASSERT_TRUE(WaitFor([&] { return root.read("/tmp/upgrade/webupdate.bin").size() == 4096; }, 10000));

    // A foreign upload over the control protocol: refused, the transfer kept.
    const Bytes foreign = pattern(3000, 1);
    EXPECT_EQ(update_rx(foreign), std::vector<std::string>{"failure"});
    // A message of neither kind gets no answer and changes nothing.
    send_piece(0x04, 4096, 10);
    EXPECT_EQ(root.read("/tmp/upgrade/webupdate.bin").size(), 4096u);

    size_t at = 4096;
    for (; at + 4096 < file.size(); at += 4096)
        send_piece(0x40, at, 4096);
    send_piece(0x44, at, file.size() - at);
    EXPECT_EQ(TcpRead(tcp.get(), 24, 60000), "Firmware upgrade finish!");
    const std::string flash = root.read("/dev/mtd4");
    EXPECT_EQ(flash.substr(0, app.size()), std::string(app.begin(), app.end()));
}

// The parameter partition begins with the record from which every upgrade
// check reads the box's names. An image that would put anything else there
// is refused before anything is erased; one that brings a record is written
// with the box's own serial number and MAC in it, and the box takes images
// after it as before.
TEST_F(BoxUpgrade, AParamPartIsWrittenOnlyAsARecordThatKeepsTheBoxsIdentity)
{
    const std::string paramBefore = root.read("/dev/mtd3");
    const std::string appBefore = root.read("/dev/mtd4");
    IMAGE_MAKER_S image = box_image(pattern(20000, 2));
    image.parts.push_back({"param", pattern(5000, 8)});
    std::string out;
    EXPECT_EQ(upload("--firmware", ImageMaker_Build(image), &out), 1);
    EXPECT_EQ(out, "Firmware upgrade failed!\n");
    EXPECT_NE(output().find("]: Image part 1 param parm magic err!\n"), std::string::npos) << output();
    EXPECT_TRUE(root.read("/dev/mtd3") == paramBefore) << "nothing erased";
    EXPECT_TRUE(root.read("/dev/mtd4") == appBefore) << "nothing erased";
    EXPECT_EQ(root.read("/.host/board_resets"), "");

    // A record for this kind of box, from the image's maker: its serial
    // number and MAC are none of this box's.
    ImageInfo_S info{};
    info.ii_magic = IMAGE_MAGIC;
    info.ii_version = 0x0102;
    ImageSetText(info.ii_sn, "IMAGE-SN");
    ImageSetText(info.ii_mac, "02:99:99:99:99:99");
    ImageSetText(info.ii_name, "VKX-K7500HYRX");
    ImageSetText(info.ii_name_hybrid, "VKX-K7500HYRX");
    Bytes param = pattern(0x3000, 21);
    ImageInfo_Encode(info, param.data());
    image.parts[1].data = param;
    EXPECT_EQ(upload("--firmware", ImageMaker_Build(image), &out), 0) << out << output();
    EXPECT_EQ(out, "Firmware upgrade finish!\n");
    EXPECT_TRUE(board_reset());
    EXPECT_FALSE(root.exists("/root/update")) << "read back as meant";
    std::string want(param.begin(), param.end());
    want.replace(II_SN, IMAGE_TEXT_LEN, paramBefore.substr(II_SN, IMAGE_TEXT_LEN));
    want.replace(II_MAC, IMAGE_TEXT_LEN, paramBefore.substr(II_MAC, IMAGE_TEXT_LEN));
    ASSERT_EQ(paramBefore.substr(II_SN, 13), std::string("RX0000000001\0", 13)) << "the factory's";
    const std::string paramAfter = root.read("/dev/mtd3");
    EXPECT_EQ(paramAfter.substr(0, IMAGE_INFO_SIZE), want.substr(0, IMAGE_INFO_SIZE)) << "the record";
    EXPECT_TRUE(paramAfter.compare(0, want.size(), want) == 0) << "the data behind the record";
    EXPECT_EQ(paramAfter.find_first_not_of('\xff', want.size()), std::string::npos);

    // Started again, the box takes the next image.
    ASSERT_NO_FATAL_FAILURE(start_box());
    const Bytes app = pattern(30000, 17);
    EXPECT_EQ(upload("--firmware", ImageMaker_Build(box_image(app)), &out), 0) << out << output();
    EXPECT_EQ(out, "Firmware upgrade finish!\n");
    EXPECT_EQ(root.read("/dev/mtd4").substr(0, app.size()), std::string(app.begin(), app.end()));
    EXPECT_TRUE(board_reset());
}
