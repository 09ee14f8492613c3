// Upgrades of a started rx_main on a factory run root (rx_mkroot), in a
// namespace of its own: an image from the image maker sent as "update rx"
// packets is written to the file-backed flash and the box resets; a broken
// one is refused and the box keeps running.
#include "Protocol/base64.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"
#include "tools/ctl_peer.h"
#include "tools/image_maker.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const char kBox[] = "10.77.0.2";
const std::vector<std::string> kEnv = {"RX_IFACE=lo", "RX_MAC=02:00:00:00:00:01"};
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

class BoxUpgrade : public LoopbackLanInProcessTest {
  protected:
    void SetUp() override
    {
        LoopbackLanInProcessTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        ASSERT_EQ(RunProgram({std::string(RX_BINARY_DIR) + "/rx_mkroot", root.dir()}), 0);
        root.write("/etc/app.ini", std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
                                       "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n");
        ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), root.path("/out.txt"), kEnv));
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            peer.Send(kBox, 8002, CtlRequest("config get id", "All"));
            up = !peer.Receive(100, 1).empty();
        }
        ASSERT_TRUE(up) << output();
    }
    void TearDown() override
    {
        rx.Stop();
        LoopbackLanInProcessTest::TearDown();
    }
    std::string output() const { return root.read("/out.txt"); }

    // Sends `file` as "update rx" packets; the status of each ack.
    std::vector<std::string> update_rx(const Bytes& file)
    {
        std::vector<std::string> statuses;
        for (size_t at = 0; at < file.size(); at += kPacket) {
            const size_t n = std::min(kPacket, file.size() - at);
            const size_t count = at + kPacket >= file.size() ? 0x8000 : at / kPacket + 1;
            std::string data(4 * ((n + 2) / 3) + 1, '\0');
            data.resize(static_cast<size_t>(
                base64_encode_vexta(&data[0], file.data() + at, static_cast<int>(n))));
            peer.Send(kBox, 8002,
                      CtlRequest("update rx", "All",
                                 "\"count\": \"" + std::to_string(count) + "\", \"length\": \"" + std::to_string(n) +
                                     "\", \"data\": \"" + data + "\""));
            const std::vector<CtlReply> replies = peer.Receive(30000, 1);
            statuses.push_back(replies.empty() ? "none" : status_of(replies[0].text));
            if (statuses.back() != "success")
                break;
        }
        return statuses;
    }
    // The ack's status text.
    static std::string status_of(const std::string& reply)
    {
        cJSON* json = cJSON_Parse(reply.c_str());
        const cJSON* status = cJSON_GetObjectItem(cJSON_GetObjectItem(json, "ack"), "status");
        const std::string text = cJSON_IsString(status) ? status->valuestring : reply;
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
    EXPECT_EQ(root.read("/.host/board_resets"), "watchdog closed while armed: board resets in 1 s\n");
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
