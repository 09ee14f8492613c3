// The MCU link against a simulated MCU on a pseudo-terminal: command frames,
// IR packets, the busy line and its queue, writes that do not fit, and the
// learned-code converter.
#include "config/config_attr.h"
#include "core/main_log.h"
#include "peripheral/lcd.h"
#include "peripheral/mcu.h"
#include "peripheral/uart.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tools/mcu_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// An IR packet as the encoder or the control protocol hands it over:
// header, length, then `n` - 6 bytes that carry `tag`.
Bytes ir_packet(uint8_t tag, size_t n = 16)
{
    // Every byte starts as the tag and the first six are then overwritten by the head, so bytes 6
    // onward carry the tag; the tests tell packets apart by reading byte 6.
    Bytes p(n, tag);
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = 0xFF;
    p[3] = 0xFF;
    // The length is the whole packet size, low byte first: n = 300 (0x12C) gives 0x2C at byte 4
    // and 0x01 at byte 5.
    p[4] = static_cast<uint8_t>(n);
    p[5] = static_cast<uint8_t>(n >> 8);
    return p;
}

// Each test gets its own run root and simulated MCU, and SetUp resets every global the link reads
// before anything starts, so one test's config or busy flag cannot carry into the next.
class McuLink : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_s32DebugMode = 1;
        g_stConfigAttr = CONFIG_ATTR_S{};
        g_stConfigAttr.stSerialAttr = {115200, 8, 0, 1};
        // Busy checking starts off; the tests that exercise the queue turn it on after setup.
        g_bCheckMcuBusy = 0;
        std::string why;
        // The simulator comes up under the run root first, and the UART and IR are initialised
        // only after it; a failed start prints its reason with the assertion.
        ASSERT_TRUE(mcu.Start(root.dir(), &why)) << why;
        g_stHal = MAIN_HAL_S{};
        MAIN_Hal_DefConifg(&g_stHal);
        ASSERT_EQ(MAIN_Uart_Init(&g_stUartMcu), 0);
        ASSERT_EQ(MAIN_Ir_Init(&g_stIr), 0);
    }
    void TearDown() override
    {
        // The send thread is stopped before the UART it writes through is closed.
        MAIN_IrSend_Stop();
        MAIN_Uart_DeInit(&g_stUartMcu);
    }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }
    void send(const Bytes& b) { MAIN_Ir_SendData(&g_stIr, b.data(), static_cast<int32_t>(b.size())); }
    // The count is read under the IR's own mutex because both send() and the send thread change
    // it.
    int32_t queued()
    {
        pthread_mutex_lock(&g_stIr.stMutex);
        int32_t n = g_stIr.s32Queued;
        pthread_mutex_unlock(&g_stIr.stMutex);
        return n;
    }

    TestRunRoot root;
    McuSim mcu;
};

} // namespace

TEST_F(McuLink, CommandFramesAndIrPacketsArriveAsSent)
{
    MAIN_IR_set(1);
    MAIN_IR_set(0);
    // 0x1FF does not fit one byte: only 0xFF reaches byte 4, and the frame must still be classed
    // as a command, so its check byte is computed over the truncated value.
    MAIN_IR_set(0x1FF);
    Bytes ir = ir_packet(0x5A, 40);
    Main_Protocolserver_onsetIrData(nullptr, ir.data(), static_cast<uint8_t>(ir.size()));
    Bytes fromEncoder = ir_packet(0x33, 300);
    // At 300 bytes this packet cannot go through the uint8_t length of the protocol entry point
    // above, so it comes in through the encoder path.
    MAIN_IrTcpClient_OnData(fromEncoder.data(), static_cast<int32_t>(fromEncoder.size()));

    // Five frames are expected: three command frames from MAIN_IR_set and two IR packets.
    ASSERT_TRUE(mcu.WaitFrames(5, 5000)) << mcu.Frames().size();
    std::vector<McuFrame> f = mcu.Frames();
    ASSERT_EQ(f.size(), 5u) << "nothing but whole frames";
    // The check byte makes the 13 bytes sum to 0 mod 256: A5+5B+22+01+01 = 0x124, and 0x124 + 0xDC
    // = 0x200; with 0x00 in byte 4 the sum is 0x123, hence 0xDD.
    EXPECT_EQ(f[0].bytes, (Bytes{0xA5, 0x5B, 0x22, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xDC}));
    EXPECT_EQ(f[1].bytes, (Bytes{0xA5, 0x5B, 0x22, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0xDD}));
    EXPECT_EQ(f[2].bytes[4], 0xFF) << "the low byte of the level";
    EXPECT_EQ(f[2].kind, "command") << "its check byte holds";
    EXPECT_EQ(f[3].bytes, ir);
    EXPECT_EQ(f[4].bytes, fromEncoder) << "a long packet goes in one piece";

    std::string text = log();
    EXPECT_NE(text.find("[MAIN_IR_set:"), std::string::npos);
    EXPECT_NE(text.find("] s32Val = 1\n"), std::string::npos);
    // Only one rate line appears: the first 13-byte write starts it, and the writes after it do
    // not start another.
    EXPECT_EQ(CountOf(text, "[MAIN_Ir_SendData] 2sec 1times,sum 13:write ir len 13\n"), 1u)
        << "the first packet starts the rate line\n"
        << text;
}

TEST_F(McuLink, BusyLineQueuesAndANewPacketMayOvertake)
{
    // Boards whose MCU has no busy line never queue, whatever the pin reads.
    mcu.SetBusy(true);
    // With g_bCheckMcuBusy still 0 the packet goes out directly even though the simulator holds
    // the line busy.
    send(ir_packet(0));
    ASSERT_TRUE(mcu.WaitFrames(1, 5000));
    EXPECT_EQ(queued(), 0);

    // With checking on and the line busy, each of the three packets goes to the queue instead of
    // the port.
    g_bCheckMcuBusy = 1;
    for (uint8_t tag : {1, 2, 3})
        send(ir_packet(tag));
    EXPECT_EQ(queued(), 3);
    EXPECT_EQ(CountOf(log(), "Ir is buf full\n"), 1u) << "one line per busy spell";

    // The line drops: a packet sent now goes first, the queue follows in order.
    mcu.SetBusy(false);
    // Packet 4 is written at once because the line is now low, before the send thread exists to
    // drain the three queued ones.
    send(ir_packet(4));
    ASSERT_TRUE(mcu.WaitFrames(2, 5000));
    // Starting the send thread is what drains the queue, oldest first.
    ASSERT_EQ(MAIN_IrSend_Start(), 0);
    ASSERT_TRUE(mcu.WaitFrames(5, 5000));
    std::vector<uint8_t> order;
    for (const McuFrame& f : mcu.Frames())
        order.push_back(f.bytes.at(6));
    // Tag 0 went out before busy checking was on, 4 overtook the queue, and 1, 2, 3 follow in the
    // order they were queued.
    EXPECT_EQ(order, (std::vector<uint8_t>{0, 4, 1, 2, 3}));
    EXPECT_TRUE(WaitFor([&] { return queued() == 0; }, 10000));
    // The send thread logs its own rate line; 16 is the default ir_packet size.
    EXPECT_NE(log().find("[MainIrSend_Thread] 2sec 1times,sum 16:write ir len 16\n"), std::string::npos);
}

TEST_F(McuLink, AnMcuThatAnswersLateGetsEveryPacketInTurn)
{
    // The MCU holds its busy line for 30 ms after each packet; each packet is
    // sent as soon as the one before arrived, so it finds the line high and
    // waits in the queue.
    g_bCheckMcuBusy = 1;
    // Each packet the MCU receives raises its busy line for 30 ms.
    mcu.SetLateMs(30);
    ASSERT_EQ(MAIN_IrSend_Start(), 0);
    std::vector<Bytes> sent;
    for (int i = 0; i < 5; ++i) {
        char text[4];
        snprintf(text, sizeof text, "%03d", i);
        MAIN_Display_TextOnly(text, 0);
        // The expected frame is built separately with the same text and arguments that were handed
        // to the display.
        Bytes frame(LCD_FRAME_LEN);
        LcdBuildFrame(text, 0, frame.data());
        sent.push_back(frame);
        // Waiting for each frame before sending the next means the next send finds the line still
        // busy from the one before.
        ASSERT_TRUE(mcu.WaitFrames(sent.size(), 5000)) << i;
    }
    std::vector<Bytes> got;
    for (const McuFrame& f : mcu.Frames())
        got.push_back(f.bytes);
    EXPECT_EQ(got, sent);
    EXPECT_GE(CountOf(log(), "Ir is buf full\n"), 1u) << "the later packets waited";
}

TEST_F(McuLink, AnMcuThatStaysBusyKeepsTheNewestPackets)
{
    g_bCheckMcuBusy = 1;
    mcu.SetBusy(true);
    // Five more packets than the queue holds, so exactly five must be lost.
    const int total = MCU_QUEUE_MAX + 5;
    for (int i = 0; i < total; ++i)
        send(ir_packet(static_cast<uint8_t>(i), 12));
    // The queue stays capped at MCU_QUEUE_MAX, and the drop is logged once for the whole busy
    // spell.
    EXPECT_EQ(queued(), MCU_QUEUE_MAX);
    EXPECT_EQ(CountOf(log(), "MCU busy, queue full, oldest packet dropped\n"), 1u);

    mcu.SetBusy(false);
    ASSERT_EQ(MAIN_IrSend_Start(), 0);
    ASSERT_TRUE(mcu.WaitFrames(MCU_QUEUE_MAX, 15000)) << mcu.Frames().size();
    std::vector<McuFrame> f = mcu.Frames();
    ASSERT_EQ(f.size(), static_cast<size_t>(MCU_QUEUE_MAX));
    // Tags 0 to 4 were dropped, so the oldest survivor carries 5.
    EXPECT_EQ(f.front().bytes.at(6), 5) << "the five oldest went";
    // The tag is compared through the same uint8_t cast used when it was sent, so a count past 255
    // still matches.
    EXPECT_EQ(f.back().bytes.at(6), static_cast<uint8_t>(total - 1));
}

TEST_F(McuLink, AWriteThatDoesNotFitIsDroppedAndTheLinkRecovers)
{
    // The MCU stops reading: the line fills, a write fails and its packet is
    // dropped with what was still pending; nothing is sent again.
    mcu.SetReading(false);
    // 600 packets of 250 bytes each, 150000 bytes in all, to overrun a port that is not being
    // read.
    const int total = 600;
    Bytes ir = ir_packet(0x77, 250);
    for (int i = 0; i < total; ++i)
        Main_Protocolserver_onsetIrData(nullptr, ir.data(), static_cast<uint8_t>(ir.size()));
    EXPECT_NE(log().find("MAIN_Uart_SendData failed with 0xffffffff!\n"), std::string::npos);
    EXPECT_NE(log().find("UartSend failed!\n"), std::string::npos);

    // What the MCU still had may end in a torn packet, which takes up to a
    // packet's worth of what follows; the reader then finds its way back.
    // The MCU drains its backlog at its own pace: writes made before it has
    // room are dropped as above, so the link is tried until a frame passes.
    mcu.SetReading(true);
    Bytes after = ir_packet(0x11, 250);
    bool shown = false;
    // At most 10 rounds; each round sends two IR packets and then a display frame, and the round
    // ends as soon as a display frame arrives whole.
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
        for (int i = 0; i < 2; ++i)
            Main_Protocolserver_onsetIrData(nullptr, after.data(), static_cast<uint8_t>(after.size()));
        MAIN_Display_TextOnly("End", 0);
        // The display frame queues behind up to a full queue of IR packets,
        // which a loaded machine under ThreadSanitizer drains slowly.
        shown = mcu.WaitFrames(1, 20000, "display");
    }
    ASSERT_TRUE(shown);
    size_t whole = 0;
    size_t afterWhole = 0;
    for (const McuFrame& f : mcu.Frames("ir")) {
        whole += f.bytes == ir ? 1 : 0;
        afterWhole += f.bytes == after ? 1 : 0;
    }
    // Some of the 600 packets were dropped when writes failed, so fewer than all arrive whole.
    EXPECT_LT(whole, static_cast<size_t>(total));
    EXPECT_GE(afterWhole, 1u);
    // Frames are in arrival order, so the display frame must come after every IR packet that got
    // through.
    EXPECT_EQ(mcu.Frames().back().kind, "display") << "the last frame arrives whole";
}

TEST(McuConverter, LearnedCodesBecomeMcuPackets)
{
    struct Case {
        const char* what;
        Bytes code;
        int ret;
        Bytes packet;
    } cases[] = {
        {"one pair at 38 kHz",
         {0, 0, 0, 0x6D, 0, 1, 0, 0, 0, 0x16, 0, 0x40},
         1,
         {0, 0, 0xFF, 0xFF, 0x0E, 0, 0x2A, 0, 0xEC, 0x40, 0x6F, 0, 0x44, 0x41}},
        {"carrier code 50",
         {0, 0, 0, 50, 0, 0, 0, 1, 0, 1, 0, 1},
         1,
         {0, 0, 0xFF, 0xFF, 0x0E, 0, 19, 0, 0xEC, 0x40, 0x02, 0, 0x02, 0x40}},
        {"carrier code 206",
         {0, 0, 0, 206, 0, 1, 0, 0, 0, 1, 0, 1},
         1,
         {0, 0, 0xFF, 0xFF, 0x0E, 0, 80, 0, 0xEC, 0x40, 0x0A, 0, 0x0A, 0x40}},
        {"counts that reach the off flag keep the low 16 bits",
         {0, 0, 0, 0x6D, 0, 1, 0, 0, 0x0C, 0xE4, 0x27, 0x10},
         1,
         {0, 0, 0xFF, 0xFF, 0x0E, 0, 0x2A, 0, 0xEC, 0x40, 0x30, 0x41, 0x89, 0x05}},
        {"carrier code 49", {0, 0, 0, 49, 0, 1, 0, 0, 0, 1, 0, 1}, -1, {}},
        {"carrier code 207", {0, 0, 0, 207, 0, 1, 0, 0, 0, 1, 0, 1}, -1, {}},
        {"first word 0x0100", {1, 0, 0, 0x6D, 0, 1, 0, 0, 0, 1, 0, 1}, -1, {}},
        {"no pairs", {0, 0, 0, 0x6D, 0, 0, 0, 0, 0, 1, 0, 1}, -1, {}},
        {"counts beyond the code", {0, 0, 0, 0x6D, 0, 2, 0, 0, 0, 1, 0, 1}, -1, {}},
        {"shorter than a head", {0, 0, 0, 0x6D, 0, 1}, -1, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[64];
        // len starts at a value no case expects, so each case checks that the converter writes len
        // itself, including the 0 that leaves a failure's packet empty.
        uint16_t len = 0xAAAA;
        EXPECT_EQ(jqm_ccf_to_itu_code(c.code.data(), static_cast<int32_t>(c.code.size()), out, sizeof out, &len), c.ret)
            << c.what;
        EXPECT_EQ(Bytes(out, out + len), c.packet) << c.what;
    }
    // The packet must fit the output as well.
    Bytes code = {0, 0, 0, 0x6D, 0, 1, 0, 0, 0, 0x16, 0, 0x40};
    // The 38 kHz case yields 14 bytes (byte 4 is 0x0E), so a 13-byte output is one byte short.
    uint8_t small[13];
    uint16_t len = 1;
    EXPECT_EQ(jqm_ccf_to_itu_code(code.data(), static_cast<int32_t>(code.size()), small, sizeof small, &len), -1);
    EXPECT_EQ(len, 0);
}

TEST(McuSimReader, BadBytesResynchroniseOnTheNextFrame)
{
    Bytes display(LCD_FRAME_LEN);
    LcdBuildFrame("123", 0, display.data());
    Bytes badCheck = display;
    // Flipping one bit of byte 14 breaks the display frame's check.
    badCheck[14] ^= 1;
    Bytes shortIr = ir_packet(1, 16);
    // A stated length of 9 is below the 16-byte packet, so the reader cannot take it as a packet.
    shortIr[4] = 9; // a length below the head
    Bytes good = ir_packet(2, 16);

    Bytes stream;
    for (const Bytes* part : {&badCheck, &shortIr, &good, &display})
        stream.insert(stream.end(), part->begin(), part->end());
    // Seven bytes, the start of a display frame, with no end yet.
    Bytes torn(display.begin(), display.begin() + 7);
    stream.insert(stream.end(), torn.begin(), torn.end());

    std::vector<McuFrame> out;
    McuParse(&stream, &out);
    std::vector<std::string> kinds;
    for (const McuFrame& f : out)
        kinds.push_back(f.kind);
    // The frame with the bad check and the short packet come out together as a single junk frame;
    // the reader picks up again at the good IR packet.
    EXPECT_EQ(kinds, (std::vector<std::string>{"junk", "ir", "display"}));
    EXPECT_EQ(out[0].bytes.size(), badCheck.size() + shortIr.size());
    EXPECT_EQ(out[1].bytes, good);
    EXPECT_EQ(stream, torn) << "an unfinished frame waits for its rest";
}

using McuLinkProgram = LoopbackLanTest;

TEST_F(McuLinkProgram, StartUpProgramsBothPortsAndDrawsTheEncoderId)
{
    TestRunRoot root;
    std::string ini = ReadFileText(std::string(RX_SOURCE_DIR) + "/tests/data/app.ini.golden");
    // Writes value over the text just after the first quote that follows the key, replacing
    // exactly value.size() characters, so the file's length never changes; the trailing space in
    // "19200 " covers one more character of the old value.
    auto set = [&](const std::string& key, const std::string& value) {
        size_t at = ini.find("\n" + key + " ");
        ASSERT_NE(at, std::string::npos) << key;
        at = ini.find('"', at) + 1;
        ini.replace(at, value.size(), value);
    };
    set("baudrate", "19200 ");
    set("parity", "1");
    set("stopbits", "2");
    set("txid", "42");
    root.write("/etc/app.ini", ini);

    TestProcess sim;
    std::string simOut = root.path("/sim.txt");
    ASSERT_TRUE(
        sim.Start({std::string(RX_BINARY_DIR) + "/rx_mcu_sim", root.dir(), "--record", root.path("/mcu.txt")}, simOut));
    // The simulator prints its pseudo-terminal path once it is ready; the path is parsed from that
    // line further down.
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(simOut).find("ready /dev/pts/") != std::string::npos; }, 30000));
    PtyLink user;
    std::string why;
    ASSERT_TRUE(user.Open(root.dir(), "/dev/ttyAMA1", &why)) << why;

    TestProcess rx;
    std::string out = root.path("/out.txt");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, {"RX_IFACE=lo", "RX_MAC=00:11:22:33:44:55"}));
    // txid 42 is drawn as the three-digit text "042".
    McuFrame id{"display", Bytes(LCD_FRAME_LEN)};
    LcdBuildFrame("042", 0, id.bytes.data());
    ASSERT_TRUE(WaitFor([&] { return root.read("/mcu.txt").find(McuFrameLine(id)) != std::string::npos; }, 20000))
        << root.read("/mcu.txt") << ReadFileText(out);

    termios t{};
    ASSERT_TRUE(user.Settings(&t));
    // The user port takes the ini's settings: 19200 baud, parity 1 as odd parity with input
    // checking, and two stop bits.
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_TRUE(t.c_cflag & PARODD);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    std::string simText = ReadFileText(simOut);
    std::string slave = simText.substr(simText.find("/dev/pts/"));
    slave = slave.substr(0, slave.find('\n'));
    int fd = open(slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << slave;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    // The MCU side stays at 57600 with no parity and one stop bit, so the serial settings in the
    // ini reach the user port only.
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_FALSE(t.c_iflag & INPCK);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    // No frame recorded at the MCU came out as junk.
    EXPECT_EQ(root.read("/mcu.txt").find("junk"), std::string::npos);
}
