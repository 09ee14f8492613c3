// The serial ports over real pseudo-terminals: the far end of each line is a
// PtyLink, whose settings show what the decoder programmed.
#include "config/config_attr.h"
#include "core/main_log.h"
#include "peripheral/uart.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tools/pty_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Copies the characters of s as unsigned bytes, so text can be compared with what a PtyLink reads
// or written to it.
std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Each test starts from a configuration of 115200 baud, 8 data bits, no parity and one stop, and
// an empty HAL. TearDown closes every device number below UART_DEV_MAX, so a port a test left open
// does not carry into the next one.
class Uart : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_s32DebugMode = 1;
        g_stConfigAttr = CONFIG_ATTR_S{};
        g_stConfigAttr.stSerialAttr = {115200, 8, 0, 1};
        g_stHal = MAIN_HAL_S{};
    }
    void TearDown() override
    {
        for (int32_t dev = 0; dev < UART_DEV_MAX; ++dev)
            UartClose(dev);
        g_stHal = MAIN_HAL_S{};
    }
    // The driver's debug log under the test's run root; the tests search it for exact lines and
    // count them.
    std::string log() const { return root.read("/tmp/debug_main.txt"); }
    // Opens a pseudo-terminal whose far end appears at boxPath under the run root; a failure stops
    // the test with the reason Open gave.
    void link(PtyLink* line, const char* boxPath)
    {
        std::string why;
        ASSERT_TRUE(line->Open(root.dir(), boxPath, &why)) << why;
    }
    // Reads from the port until `n` bytes came (one deadline).
    std::string receive(int32_t dev, size_t n)
    {
        std::string got;
        // Polls UartRecv in chunks of at most 64 bytes until n bytes have come or 10 seconds pass.
        // It returns whatever arrived even when that is short, so a short read shows up as a
        // mismatch in the caller's comparison.
        WaitFor(
            [&] {
                uint8_t buf[64];
                int r = UartRecv(dev, buf, sizeof buf);
                if (r > 0)
                    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
                return got.size() >= n;
            },
            10000);
        return got;
    }

    TestRunRoot root;
};

// What a pseudo-terminal shows of the framing. Linux keeps speed, stop bits,
// odd parity and input parity checking as set, but always reports 8 data bits
// and no parity generation on a pseudo-terminal; the data bits are checked in
// the attribute line of the log instead.
struct Framing {
    speed_t speed;
    bool parity;
    bool odd;
    bool twoStops;
};

// Also checks raw mode: no canonical input, echo or signals, no output processing, and reads that
// return after one byte with no timer (VMIN 1, VTIME 0).
void expect_framing(const PtyLink& line, const Framing& want, const std::string& what)
{
    termios t{};
    ASSERT_TRUE(line.Settings(&t)) << what;
    EXPECT_EQ(cfgetospeed(&t), want.speed) << what;
    EXPECT_EQ(cfgetispeed(&t), want.speed) << what;
    EXPECT_EQ((t.c_iflag & INPCK) != 0, want.parity) << what;
    EXPECT_EQ((t.c_cflag & PARODD) != 0, want.odd) << what;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, want.twoStops) << what;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u) << what << ": raw input";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << what << ": raw output";
    EXPECT_EQ(t.c_cc[VMIN], 1) << what;
    EXPECT_EQ(t.c_cc[VTIME], 0) << what;
}

} // namespace

TEST_F(Uart, PortsOpenWithTheConfiguredFraming)
{
    // Each case gives the configured attributes, what MAIN_Hal_DefConifg leaves in the
    // configuration, and the framing the line must show. For example, 500000 baud becomes 115200;
    // stop bits 0 with 5 data bits becomes 1; 9 data bits, parity 7 and 3 stop bits fall back to
    // 8, 0 and 1. Parity 1 shows as odd and 2 as even.
    struct Case {
        CONFIG_SERIAL_ATTR_S configured;
        CONFIG_SERIAL_ATTR_S corrected;
        Framing line;
    } cases[] = {
        {{9600, 7, 2, 2}, {9600, 7, 2, 2}, {B9600, true, false, true}},
        {{500000, 8, 0, 1}, {115200, 8, 0, 1}, {B115200, false, false, false}},
        {{1200, 5, 1, 0}, {1200, 5, 1, 1}, {B1200, true, true, false}},
        {{921600, 9, 7, 3}, {921600, 8, 0, 1}, {B921600, false, false, false}},
        {{576000, 6, 1, 2}, {576000, 6, 1, 2}, {B576000, true, true, true}},
    };
    for (const Case& c : cases) {
        std::string what = std::to_string(c.configured.baudrate);
        PtyLink user;
        link(&user, "/dev/ttyAMA1");
        g_stConfigAttr.stSerialAttr = c.configured;
        MAIN_Hal_DefConifg(&g_stHal);
        const CONFIG_SERIAL_ATTR_S& s = g_stConfigAttr.stSerialAttr;
        EXPECT_EQ(s.baudrate, c.corrected.baudrate) << what;
        EXPECT_EQ(s.databits, c.corrected.databits) << what;
        EXPECT_EQ(s.parity, c.corrected.parity) << what;
        EXPECT_EQ(s.stopbits, c.corrected.stopbits) << what;
        ASSERT_EQ(MAIN_Uart_Init(&g_stUartUser), 0) << what << log();
        expect_framing(user, c.line, what);
        char attrLine[96];
        // The log gives the speed as the code from MAIN_Uart_BaudCode, not the rate, and stop bits
        // as 2 or 0, so a corrected value of 1 is logged as 0.
        snprintf(attrLine, sizeof attrLine, "UartSetAttribute: baudrate %d parity %d databits %d stopbits %d\n",
                 MAIN_Uart_BaudCode(c.corrected.baudrate), c.corrected.parity, c.corrected.databits,
                 c.corrected.stopbits == 2 ? 2 : 0);
        EXPECT_NE(log().find(attrLine), std::string::npos) << attrLine;
        EXPECT_EQ(MAIN_Uart_DeInit(&g_stUartUser), 0);
    }

    // The MCU port does not take the configured serial attributes: it opens at 57600 baud, 8 data
    // bits, no parity, one stop.
    PtyLink mcu;
    link(&mcu, "/dev/ttyAMA2");
    ASSERT_EQ(MAIN_Uart_Init(&g_stUartMcu), 0);
    expect_framing(mcu, {B57600, false, false, false}, "MCU port");
    EXPECT_NE(log().find("UartSetAttribute: baudrate 9 parity 0 databits 8 stopbits 0\n"), std::string::npos);
}

// In UART_ATTR_S stop bits are 0 for one and 2 for two, so 1 is refused like the other bad fields.
// Each refused field is logged while the call still returns 0; the speed set by the good
// attributes stays.
TEST_F(Uart, AttributesOutOfRangeAreLoggedNotFailed)
{
    PtyLink line;
    link(&line, "/dev/ttyAMA3");
    UART_ATTR_S good{6, 8, 0, 0};
    ASSERT_EQ(UartSetAttribute(3, &good), 0);
    UART_ATTR_S bad{15, 9, 7, 1};
    EXPECT_EQ(UartSetAttribute(3, &bad), 0);
    expect_framing(line, {B9600, false, false, false}, "speed kept, no parity, one stop");
    std::string text = log();
    for (const char* line : {"unsupported baudrate 15\n", "unsupported data bits 9\n", "unsupported parity 7\n",
                             "unsupported stop bits 1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST_F(Uart, BytesFlowBothWaysAlsoAfterARestart)
{
    PtyLink user;
    link(&user, "/dev/ttyAMA1");
    MAIN_Hal_DefConifg(&g_stHal);
    ASSERT_EQ(MAIN_Uart_Init(&g_stUartUser), 0);
    ASSERT_NE(g_stUartUser.pu8RecvBuf, nullptr);
    EXPECT_EQ(MAIN_Uart_LoadFd(&g_stUartUser.s32uartFd), g_stUartUser.s32uartFd);

    // Every byte value passes: the line is raw both ways.
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(MAIN_Uart_SendData(&g_stUartUser, all.data(), 256), 0);
    EXPECT_EQ(user.Read(256, 5000), all);
    ASSERT_TRUE(user.Write(bytes("\r\nabc\x03\x11")));
    EXPECT_EQ(receive(1, 7), "\r\nabc\x03\x11");

    // A settings change reopens the port: new speed, same traffic.
    g_stUartUser.stAttr = UART_ATTR_S{7, 8, 2, 2};
    // Code 7 with parity 2 and stop bits 2 must show as 19200 baud, even parity, two stops. The 5
    // bytes marked as buffered must be dropped by the restart.
    g_stUartUser.s32RecvLen = 5;
    EXPECT_EQ(MAIN_Uart_Restart(nullptr), 0);
    expect_framing(user, {B19200, true, false, true}, "after the restart");
    EXPECT_EQ(g_stUartUser.s32RecvLen, 0) << "what the buffer held is gone";
    ASSERT_EQ(MAIN_Uart_SendData(&g_stUartUser, all.data(), 3), 0);
    EXPECT_EQ(user.Read(3, 5000), std::vector<uint8_t>(all.begin(), all.begin() + 3));
    ASSERT_TRUE(user.Write(bytes("after")));
    EXPECT_EQ(receive(1, 5), "after");
}

TEST_F(Uart, ClosedPortsAndBadDeviceNumbers)
{
    PtyLink user;
    link(&user, "/dev/ttyAMA1");
    MAIN_Hal_DefConifg(&g_stHal);
    const uint8_t early[] = {'E'};
    // Before Init the port is closed: the send returns -1 and logs once, and the byte is not kept,
    // as the later one-byte read finds only 'L'.
    EXPECT_EQ(MAIN_Uart_SendData(&g_stUartUser, early, 1), -1);
    EXPECT_EQ(CountOf(log(), "Uart not open\n"), 1u);
    EXPECT_EQ(MAIN_Uart_DeInit(&g_stUartUser), 0) << "closing a closed port does nothing";

    ASSERT_EQ(MAIN_Uart_Init(&g_stUartUser), 0);
    // A second Init on an open port returns 0 without opening again, as the single success line
    // shows. UartOpen called directly does open the path again, yet hands back the same
    // descriptor.
    EXPECT_EQ(MAIN_Uart_Init(&g_stUartUser), 0);
    EXPECT_EQ(CountOf(log(), "CommOpen /dev/ttyAMA1 Successful"), 1u) << "an open port is not opened again";
    int fd = UartOpen(1);
    EXPECT_EQ(fd, g_stUartUser.s32uartFd) << "the driver keeps one descriptor per device";
    EXPECT_EQ(CountOf(log(), "CommOpen /dev/ttyAMA1 Successful"), 2u);
    const uint8_t late[] = {'L'};
    ASSERT_EQ(MAIN_Uart_SendData(&g_stUartUser, late, 1), 0);
    EXPECT_EQ(user.Read(1, 5000), bytes("L")) << "the refused byte never went out";

    uint8_t buf[4];
    // Both numbers lie outside the device range. Each of the five calls refuses them with -1 and
    // logs its own failure line, which gives five lines per number.
    for (int32_t dev : {4, -1}) {
        UART_ATTR_S attr{9, 8, 0, 0};
        EXPECT_EQ(UartOpen(dev), -1);
        EXPECT_EQ(UartClose(dev), -1);
        EXPECT_EQ(UartSetAttribute(dev, &attr), -1);
        EXPECT_EQ(UartSend(dev, buf, 1), -1);
        EXPECT_EQ(UartRecv(dev, buf, sizeof buf), -1);
        EXPECT_EQ(CountOf(log(), "s32UartDev(" + std::to_string(dev) + ") failed!\n"), 5u) << dev;
    }
}

TEST_F(Uart, AMissingPortIsReportedOnceAndTriedAgain)
{
    MAIN_Hal_DefConifg(&g_stHal);
    // With nothing at /dev/ttyAMA2, Init fails and each of the three sends tries the open again.
    // The open error is logged only once, while 'UartOpen failed!' appears four times: once for
    // Init and once per send.
    EXPECT_EQ(MAIN_Uart_Init(&g_stUartMcu), -1);
    const uint8_t b[] = {0x42};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(UartSend(2, b, 1), -1);
    EXPECT_EQ(CountOf(log(), "open com dev"), 1u) << log();
    EXPECT_EQ(CountOf(log(), "UartOpen failed!\n"), 4u);
    EXPECT_EQ(root.read("/.host/devices.log"), "/dev/ttyAMA2: missing\n");

    PtyLink mcu;
    link(&mcu, "/dev/ttyAMA2");
    // Once the line exists, a new Init succeeds and the byte reaches it.
    ASSERT_EQ(MAIN_Uart_Init(&g_stUartMcu), 0);
    ASSERT_EQ(MAIN_Uart_SendData(&g_stUartMcu, b, 1), 0);
    EXPECT_EQ(mcu.Read(1, 5000), std::vector<uint8_t>{0x42});
}
