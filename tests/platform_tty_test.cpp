// The host layer's UARTs, input devices and console: what it opens, what it
// refuses, and the console's emulated LED request.
#include "platform/host_dev.h"
#include "platform/host_tty.h"
#include "tests/support/run_root.h"
#include "tools/pty_link.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes the box path one kind of thing (or nothing) under the root.
void make(const TestRunRoot& root, const char* boxPath, const std::string& kind)
{
    std::string path = root.path(boxPath);
    // Creates /dev/input on every call so that input-device paths have a folder to go in; the
    // error when it already exists is ignored.
    mkdir(root.path("/dev/input").c_str(), 0755);
    // Clears whatever the previous case left. unlink removes a file, FIFO or link, and rmdir
    // removes an empty folder; whichever of the two does not apply simply fails.
    unlink(path.c_str());
    rmdir(path.c_str());
    // The kind "none" matches no branch, so the path is left absent.
    if (kind == "file") {
        root.write(boxPath, "");
    } else if (kind == "fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else if (kind == "dir") {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (kind.rfind("link:", 0) == 0) {
        // substr(5) drops the "link:" prefix, so "link:/dev/null" makes a link to /dev/null. The
        // target need not exist, as with /dev/pts/999999.
        ASSERT_EQ(symlink(kind.substr(5).c_str(), path.c_str()), 0);
    }
}

} // namespace

TEST(HostTty, UartsAreOpenedOnlyThroughALinkToAPseudoTerminal)
{
    TestRunRoot root;
    root.write("/etc/secret", "x");
    struct Case {
        std::string kind;
        int err;
    } cases[] = {
        {"none", ENOENT},
        {"file", EACCES},
        {"fifo", EACCES},
        {"link:/dev/null", EACCES},
        {"link:/dev/pts/ptmx", EACCES},
        {"link:/dev/pts/../../dev/null", EACCES},
        {"link:" + root.path("/etc/secret"), EACCES},
        {"link:/dev/pts/999999", ENOENT},
    };
    for (const Case& c : cases) {
        make(root, "/dev/ttyAMA3", c.kind);
        // Each case is tried twice so that the log check below can show that a repeated fault is
        // logged only once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            errno = 0;
            EXPECT_EQ(HOST_Open("/dev/ttyAMA3", O_RDWR | O_NONBLOCK), -1) << c.kind;
            EXPECT_EQ(errno, c.err) << c.kind;
        }
    }
    // Each fault once, however often it was met.
    const std::string faults = "/dev/ttyAMA3: missing\n"
                               "/dev/ttyAMA3: not a link to a pseudo-terminal\n"
                               "/dev/ttyAMA3: link does not end in /dev/pts/\n"
                               "/dev/ttyAMA3: pseudo-terminal is gone\n";
    // Eight cases, each tried twice, leave just these four distinct lines.
    EXPECT_EQ(root.read("/.host/devices.log"), faults);

    PtyLink line;
    std::string why;
    // The open succeeds only once PtyLink has made the box path a link to a live pseudo-terminal.
    ASSERT_TRUE(line.Open(root.dir(), "/dev/ttyAMA3", &why)) << why;
    int fd = HOST_Open("/dev/ttyAMA3", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isatty(fd));
    struct stat a {
    }, b{};
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(stat(line.slave().c_str(), &b), 0);
    // Equal st_rdev values show that the descriptor is the linked slave device itself.
    EXPECT_EQ(a.st_rdev, b.st_rdev);
    HOST_Close(fd);

    // After it opened, a fault is reported again.
    line.Close();
    EXPECT_EQ(HOST_Open("/dev/ttyAMA3", O_RDWR), -1);
    EXPECT_EQ(HOST_Open("/dev/ttyAMA3", O_RDWR), -1);
    // The two failures after the close add a single line, so the fault is quiet again once it has
    // been reported.
    EXPECT_EQ(root.read("/.host/devices.log"), faults + "/dev/ttyAMA3: missing\n");
    // HOST_TtyOwns rejects the prefix without a number, and a name with more path after the
    // number.
    EXPECT_FALSE(HOST_TtyOwns("/dev/ttyAMA"));
    EXPECT_FALSE(HOST_TtyOwns("/dev/ttyAMA1/x"));
}

TEST(HostTty, InputDevicesArePlainFilesOrFifos)
{
    TestRunRoot root;
    root.write("/etc/secret", "x");
    struct Case {
        std::string kind;
        bool opens;
    } cases[] = {
        {"file", true}, {"fifo", true}, {"dir", false}, {"link:" + root.path("/etc/secret"), false}, {"none", false},
    };
    for (const Case& c : cases) {
        // Each case replaces the previous case's device at the same path.
        make(root, "/dev/input/event7", c.kind);
        int fd = HOST_Open("/dev/input/event7", O_RDONLY | O_NONBLOCK);
        EXPECT_EQ(fd >= 0, c.opens) << c.kind;
        if (fd >= 0)
            HOST_Close(fd);
    }
    // The log gathers all five cases, so each expected line is searched for rather than compared
    // whole.
    std::string log = root.read("/.host/devices.log");
    EXPECT_NE(log.find("/dev/input/event7: not a regular file or FIFO (a folder)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/dev/input/event7: a link\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("missing"), std::string::npos) << "an absent input device is the normal case";
}

TEST(HostTty, TheConsoleKeepsItsLedsToItself)
{
    TestRunRoot root;
    int fd = HOST_Open("/dev/tty0", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << "the stand-in appears on first use";
    // KDSETLED takes the LED bits in the argument itself, not through a pointer. 0x4 is LED_CAP in
    // linux/kd.h and is recorded as leds=4, with one set so far.
    EXPECT_EQ(HOST_Ioctl(fd, KDSETLED, reinterpret_cast<void*>(0x4UL)), 0);
    EXPECT_EQ(root.read("/.host/keyboard_leds"), "leds=4 sets=1\n");
    // 0x8 lies outside the three LED bits, yet the call is still counted as a set.
    EXPECT_EQ(HOST_Ioctl(fd, KDSETLED, reinterpret_cast<void*>(0x8UL)), 0);
    EXPECT_EQ(root.read("/.host/keyboard_leds"), "leds=-1 sets=2\n") << "beyond the LEDs: back to the keyboard";
    errno = 0;
    // Console requests other than the LED one are refused with ENOTTY.
    EXPECT_EQ(HOST_Ioctl(fd, KDGKBTYPE, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);

    // Closed behind the host layer's back and the number reused: no longer
    // taken for the console.
    close(fd);
    int folder = open(root.path("/etc").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // If open already reused the closed number, no dup2 is needed. Otherwise dup2 puts the folder
    // on that number and the spare descriptor is closed.
    int other = folder == fd ? fd : dup2(folder, fd);
    if (folder != fd)
        close(folder);
    ASSERT_EQ(other, fd);
    EXPECT_EQ(HOST_Ioctl(other, KDSETLED, reinterpret_cast<void*>(0x1UL)), -1);
    // The unchanged record shows that the refused call was not counted.
    EXPECT_EQ(root.read("/.host/keyboard_leds"), "leds=-1 sets=2\n");
    close(other);
}
