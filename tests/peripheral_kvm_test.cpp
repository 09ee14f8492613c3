// Local keyboards and mice to KVM reports: real input_event records written
// to input-device files and FIFOs under the run root, read back through the
// host layer and converted; the host's keyboard LEDs on the console stand-in.
#include "core/main_log.h"
#include "peripheral/kvm.h"
#include "peripheral/soip2.h"
#include "platform/host_dev.h"
#include "tests/support/run_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct Step {
    int32_t dev;
    uint16_t type;
    uint16_t code;
    int32_t value;
    Bytes report; // empty: no report
};

input_event event(uint16_t type, uint16_t code, int32_t value)
{
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
}

Bytes rep(std::initializer_list<uint8_t> data, char tag, uint8_t seq)
{
    Bytes b(data);
    b.push_back(static_cast<uint8_t>(tag));
    b.push_back(seq);
    return b;
}

void write_events(int fd, const std::vector<Step>& steps, int32_t dev)
{
    for (const Step& s : steps) {
        if (s.dev != dev)
            continue;
        input_event ev = event(s.type, s.code, s.value);
        ASSERT_EQ(write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    }
}

// The LED record of the console stand-in.
std::string leds(const TestRunRoot& root)
{
    return root.read("/.host/keyboard_leds");
}

} // namespace

TEST(Kvm, InputRecordsBecomeReports)
{
    TestRunRoot root;
    g_s32DebugMode = 1;
    const std::vector<Step> steps = {
        // A keyboard (device 3): slots fill in order and keep their places.
        {3, EV_KEY, KEY_A, 1, rep({0, 0, 0x04, 0, 0, 0, 0, 0}, 'K', 0)},
        {3, EV_KEY, KEY_B, 1, rep({0, 0, 0x04, 0x05, 0, 0, 0, 0}, 'K', 1)},
        {3, EV_KEY, KEY_C, 1, rep({0, 0, 0x04, 0x05, 0x06, 0, 0, 0}, 'K', 2)},
        {3, EV_KEY, KEY_B, 0, rep({0, 0, 0x04, 0, 0x06, 0, 0, 0}, 'K', 3)},
        {3, EV_KEY, KEY_D, 1, rep({0, 0, 0x04, 0x07, 0x06, 0, 0, 0}, 'K', 4)},
        {3, EV_KEY, KEY_D, 2, rep({0, 0, 0x04, 0x07, 0x06, 0, 0, 0}, 'K', 5)}, // autorepeat
        {3, EV_KEY, KEY_LEFTSHIFT, 1, rep({0x02, 0, 0x04, 0x07, 0x06, 0, 0, 0}, 'K', 6)},
        {3, EV_KEY, KEY_102ND, 1, rep({0x02, 0, 0x04, 0x07, 0x06, 0xFF, 0, 0}, 'K', 7)},
        {3, EV_SYN, SYN_REPORT, 0, {}},
        {3, EV_MSC, MSC_SCAN, 0x70004, {}},
        {3, EV_KEY, 200, 1, {}}, // codes 128 to 255 have no row
        {3, EV_KEY, KEY_RIGHTMETA, 1, rep({0x82, 0, 0x04, 0x07, 0x06, 0xFF, 0, 0}, 'K', 8)},
        {3, EV_KEY, KEY_E, 1, rep({0x82, 0, 0x04, 0x07, 0x06, 0xFF, 0x08, 0}, 'K', 9)},
        {3, EV_KEY, KEY_F, 1, rep({0x82, 0, 0x04, 0x07, 0x06, 0xFF, 0x08, 0x09}, 'K', 10)},
        {3, EV_KEY, KEY_G, 1, {}}, // a seventh key finds no room
        {3, EV_KEY, KEY_H, 0, {}}, // a key that is not held
        {3, EV_KEY, KEY_LEFTSHIFT, 0, rep({0x80, 0, 0x04, 0x07, 0x06, 0xFF, 0x08, 0x09}, 'K', 11)},
        // A mouse (device 4): buttons and each movement in its own report.
        {4, EV_KEY, BTN_LEFT, 1, rep({0x01, 0, 0, 0, 0, 0, 0, 0}, 'B', 0)},
        {4, EV_REL, REL_X, 5, rep({0x01, 0x05, 0, 0, 0, 0, 0, 0}, 'M', 0)},
        {4, EV_REL, REL_Y, -3, rep({0x01, 0, 0xFD, 0, 0, 0, 0, 0}, 'M', 1)},
        {4, EV_REL, REL_WHEEL, -1, rep({0x01, 0, 0, 0xFF, 0, 0, 0, 0}, 'M', 2)},
        {4, EV_REL, REL_HWHEEL, 1, {}},
        {4, EV_KEY, BTN_MIDDLE, 1, rep({0x05, 0, 0, 0, 0, 0, 0, 0}, 'B', 1)},
        {4, EV_KEY, BTN_LEFT, 0, rep({0x04, 0, 0, 0, 0, 0, 0, 0}, 'B', 2)},
        {4, EV_KEY, BTN_SIDE, 1, {}},
        // A touch screen (device 5): absolute reports share the 'M' counter.
        {5, EV_ABS, ABS_X, 0, rep({0, 0, 0, 0, 0, 0, 0, 0}, 'm', 3)},
        {5, EV_ABS, ABS_Y, 0, rep({0, 0, 0, 0, 0x01, 0, 0, 0}, 'm', 4)},
        {5, EV_ABS, ABS_X, 0, rep({0, 0, 0x01, 0, 0, 0, 0, 0}, 'm', 5)}, // both at 0: X = 1
        {5, EV_ABS, ABS_X, 0x1234, rep({0, 0, 0x34, 0x12, 0, 0, 0, 0}, 'm', 6)},
        {5, EV_ABS, ABS_Y, 500, rep({0, 0, 0x34, 0x12, 0xF4, 0x01, 0, 0}, 'm', 7)},
        {5, EV_ABS, ABS_PRESSURE, 9, {}},
        // One device with keys and movement: a movement clears slots 1 and 2.
        {6, EV_KEY, KEY_A, 1, rep({0, 0, 0x04, 0, 0, 0, 0, 0}, 'K', 12)},
        {6, EV_REL, REL_X, 1, rep({0, 0x01, 0, 0, 0, 0, 0, 0}, 'M', 8)},
        {6, EV_KEY, KEY_B, 1, rep({0, 0, 0x05, 0, 0, 0, 0, 0}, 'K', 13)},
    };

    // Keyboard and combined device as files, mouse and touch screen as FIFOs.
    mkdir(root.path("/dev/input").c_str(), 0755);
    std::map<int32_t, int> readers;
    std::vector<int> writers;
    for (int32_t dev : {3, 4, 5, 6}) {
        std::string box = "/dev/input/event" + std::to_string(dev);
        if (dev == 3 || dev == 6) {
            int w = open(root.path(box.c_str()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(w, 0);
            write_events(w, steps, dev);
            close(w);
            readers[dev] = HOST_Open(box.c_str(), O_RDONLY | O_NONBLOCK);
        } else {
            ASSERT_EQ(mkfifo(root.path(box.c_str()).c_str(), 0644), 0);
            readers[dev] = HOST_Open(box.c_str(), O_RDONLY | O_NONBLOCK);
            int w = open(root.path(box.c_str()).c_str(), O_WRONLY);
            ASSERT_GE(w, 0);
            write_events(w, steps, dev);
            writers.push_back(w);
        }
        ASSERT_GE(readers[dev], 0) << box;
    }

    for (const Step& s : steps) {
        input_event ev{};
        ASSERT_EQ(read(readers[s.dev], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
        uint8_t out[KVM_REPORT_LEN] = {0};
        int32_t len = -1;
        EXPECT_EQ(Kvm_Process_UsbData(s.dev, &ev, out, &len), 0);
        EXPECT_EQ(Bytes(out, out + len), s.report)
            << "device " << s.dev << " type " << s.type << " code " << s.code << " value " << s.value;
    }
    for (auto& r : readers)
        HOST_Close(r.second);
    for (int w : writers)
        close(w);

    std::string log = root.read("/tmp/debug_main.txt");
    EXPECT_NE(log.find("[Kvm_Process_UsbData]: press no room for 34\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[Kvm_Process_UsbData]: g_usb_dev[3].report[7]=9\n"), std::string::npos) << log;

    // Nothing comes of a device number beyond the table.
    input_event ev = event(EV_KEY, KEY_A, 1);
    uint8_t out[KVM_REPORT_LEN];
    int32_t len = -1;
    EXPECT_EQ(Kvm_Process_UsbData(KVM_DEV_MAX, &ev, out, &len), 0);
    EXPECT_EQ(len, 0);
}

// An input device that is there but does not open is tried again only once it
// changes: passes that follow one another quickly (another device has records
// waiting) log its failure once, not twice a pass; a good device put in its
// place is opened on the next pass.
TEST(Kvm, ARefusedDeviceIsNotOpenedOnEveryPass)
{
    TestRunRoot root;
    constexpr int kPasses = 500;
    mkdir(root.path("/dev/input").c_str(), 0755);
    std::string records;
    for (int i = 0; i <= kPasses; ++i) {
        input_event ev = event(EV_MSC, MSC_SCAN, i);
        records.append(reinterpret_cast<const char*>(&ev), sizeof ev);
    }
    root.write("/dev/input/event0", records);
    ASSERT_EQ(mkdir(root.path("/dev/input/event1").c_str(), 0755), 0) << "the host layer refuses a folder";

    testing::internal::CaptureStdout();
    for (int i = 0; i < kPasses; ++i)
        soip2_Usb_Local_Process(&g_stKvmClient);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(g_usb_dev[0].s32Fd, 0);
    EXPECT_EQ(g_usb_dev[1].s32Fd, -1);
    EXPECT_EQ(CountOf(out, "open /dev/input/event1\n"), 1u) << out.substr(0, 2000);
    EXPECT_EQ(CountOf(out, "open fail name=/dev/input/event1"), 1u) << out.substr(0, 2000);
    EXPECT_EQ(root.read("/.host/devices.log"), "/dev/input/event1: not a regular file or FIFO (a folder)\n");

    ASSERT_EQ(rmdir(root.path("/dev/input/event1").c_str()), 0);
    root.write("/dev/input/event1", records);
    testing::internal::CaptureStdout();
    soip2_Usb_Local_Process(&g_stKvmClient);
    out = testing::internal::GetCapturedStdout();
    EXPECT_GE(g_usb_dev[1].s32Fd, 0) << out;
    for (MAIN_USB_DEV_S& dev : g_usb_dev) {
        if (dev.s32Fd >= 0)
            HOST_Close(dev.s32Fd);
        dev.s32Fd = -1;
    }
}

TEST(Kvm, LocalKeyboardLedsFollowTheHost)
{
    TestRunRoot root;
    input_event capsDown = event(EV_KEY, KEY_CAPSLOCK, 1);
    input_event capsUp = event(EV_KEY, KEY_CAPSLOCK, 0);
    uint8_t out[KVM_REPORT_LEN];
    int32_t len = 0;

    // Before the host said anything the local toggle stands.
    Kvm_Process_UsbData(0, &capsDown, out, &len);
    Kvm_Process_UsbData(0, &capsUp, out, &len);
    EXPECT_EQ(len, KVM_REPORT_LEN);
    EXPECT_EQ(leds(root), "");

    struct Case {
        uint8_t hid;
        const char* record;
    } cases[] = {
        {0x02, "leds=4 sets=1\n"}, // Caps Lock
        {0x01, "leds=2 sets=2\n"}, // Num Lock
        {0x04, "leds=1 sets=3\n"}, // Scroll Lock
        {0x07, "leds=7 sets=4\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KVM_SetKeyBoardLed(c.hid), 0);
        EXPECT_EQ(leds(root), c.record) << int(c.hid);
    }

    // Releasing the local Caps Lock shows the host's state again.
    Kvm_Process_UsbData(0, &capsDown, out, &len);
    Kvm_Process_UsbData(0, &capsUp, out, &len);
    EXPECT_EQ(leds(root), "leds=7 sets=5\n");

    // A console that cannot be opened leaves the LEDs; the host state is kept.
    unlink(root.path("/dev/tty0").c_str());
    ASSERT_EQ(symlink("/dev/null", root.path("/dev/tty0").c_str()), 0);
    EXPECT_EQ(KVM_KeyBoardLed(0x02), -1);
    EXPECT_EQ(KVM_SetKeyBoardLed(0x02), 0);
    unlink(root.path("/dev/tty0").c_str());
    Kvm_Process_UsbData(0, &capsDown, out, &len);
    Kvm_Process_UsbData(0, &capsUp, out, &len);
    EXPECT_EQ(leds(root), "leds=4 sets=6\n");
}
