// The configuration store and the delayed save: load, save, reset, accounts,
// failures while writing, and the two-second timer driven by a manual clock
// (plus one run of the real POSIX timer and of rx_main).
#include "config/config_default.h"
#include "config/config_password.h"
#include "config/config_store.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "core/box_end.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "system/identity.h"
#include "system/network.h"
#include "tests/support/file_limit.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const kMac = "00:11:22:33:44:55";
const char* const kPath = "/etc/app.ini";

using Dict = INI_DICT_PTR;

Dict load_file(const TestRunRoot& root)
{
    return Dict(inifile_load(root.path(kPath).c_str()));
}

int file_hue(const TestRunRoot& root)
{
    Dict d = load_file(root);
    return d ? inifile_getint(d.get(), "outattr:hue", -100) : -100;
}

// The box as start-up leaves it: identity, network record, loaded record.
void start_box(bool manualTimer)
{
    if (manualTimer)
        MAIN_CONFIG_TestUseManualTimer();
    ASSERT_EQ(MAIN_CONFIG_Init(kMac, 0), 0);
    ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr), 0);
}

int truncate_to(const std::string& path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return -1;
    int ret = ftruncate(fd, size);
    close(fd);
    return ret;
}

void expect_factory_record(const CONFIG_ATTR_S& got)
{
    CONFIG_ATTR_S factory{};
    Config_default(&factory, kMac);
    CONFIG_ATTR_S copy = got;
    EXPECT_EQ(Config_checkPassword(g_pszConfigWebPassword, copy.stMisc.webpsw), 1);
    memcpy(copy.stMisc.webpsw, factory.stMisc.webpsw, sizeof copy.stMisc.webpsw);
    EXPECT_EQ(memcmp(&copy, &factory, sizeof factory), 0);
}

} // namespace

// ---- the delayed save ----

TEST(DelayedSave, TenChangesWithinASecondGiveOneWriteTwoSecondsAfterTheLast)
{
    TestRunRoot root;
    start_box(true);
    for (int i = 1; i <= 10; ++i) {
        g_stConfigAttr.stOutAttr.hue = i;
        ASSERT_EQ(MAIN_CONFIG_Update(), 0);
        MAIN_CONFIG_TestAdvanceMs(100);
    }
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 1);
    MAIN_CONFIG_TestAdvanceMs(1899);
    EXPECT_EQ(MAIN_CONFIG_SaveCount(), 0u);
    EXPECT_EQ(file_hue(root), 50);
    MAIN_CONFIG_TestAdvanceMs(1);
    EXPECT_EQ(MAIN_CONFIG_SaveCount(), 1u);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 0);
    EXPECT_EQ(file_hue(root), 10);
    MAIN_CONFIG_TestAdvanceMs(60000);
    EXPECT_EQ(MAIN_CONFIG_SaveCount(), 1u) << "one-shot";
}

TEST(DelayedSave, AChangeRepeatedFasterThanTheDelayIsSavedWithinTenSeconds)
{
    TestRunRoot root;
    start_box(true);
    // A change every 1.9 s re-arms the two seconds each time, but the first
    // change not yet saved is written ten seconds after it came.
    uint32_t now = 0;
    std::vector<std::pair<uint32_t, int>> saves; // when, hue in the file
    for (int i = 1; i <= 12; ++i) {
        g_stConfigAttr.stOutAttr.hue = i;
        MAIN_CONFIG_Update();
        for (int step = 0; step < 19; ++step) {
            uint32_t before = MAIN_CONFIG_SaveCount();
            MAIN_CONFIG_TestAdvanceMs(100);
            now += 100;
            if (MAIN_CONFIG_SaveCount() != before)
                saves.emplace_back(now, file_hue(root));
        }
    }
    const std::vector<std::pair<uint32_t, int>> expected = {{10000, 6}, {21400, 12}};
    EXPECT_EQ(saves, expected) << "changes at 0 and 11.4 s were the first unsaved ones";
    // Once the changes stop, the last is written two seconds after it.
    g_stConfigAttr.stOutAttr.hue = 13;
    MAIN_CONFIG_Update();
    MAIN_CONFIG_TestAdvanceMs(1999);
    EXPECT_EQ(MAIN_CONFIG_SaveCount(), 2u);
    MAIN_CONFIG_TestAdvanceMs(1);
    EXPECT_EQ(MAIN_CONFIG_SaveCount(), 3u);
    EXPECT_EQ(file_hue(root), 13);
}

// A writer keeps changing the alias (cleared, then copied) while saves run:
// every save holds one of the whole texts, never an empty or mixed one.
TEST(DelayedSave, ASaveNeverCatchesATextHalfChanged)
{
    TestRunRoot root;
    start_box(true);
    const std::string a(31, 'A');
    const std::string b(31, 'B');
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            Main_Protocolserver_onsetAlias(nullptr, (i % 2 ? a : b).c_str());
            ++changes;
        }
    });
    bool started = WaitFor([&] { return changes > 0; }, 10000);
    std::vector<std::string> torn;
    for (int i = 0; started && i < 100; ++i) {
        MAIN_CONFIG_Update();
        MAIN_CONFIG_TestAdvanceMs(2000);
        CONFIG_ATTR_S saved{};
        Config_get(&saved, kMac);
        std::string alias = saved.stDevAttr.alias;
        if (alias != a && alias != b)
            torn.push_back(alias);
    }
    done = true;
    writer.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(torn, std::vector<std::string>{});
}

TEST(DelayedSave, NothingIsSavedWhileStoppedOrInhibited)
{
    TestRunRoot root;
    start_box(true);
    const struct {
        int32_t running;
        int32_t inhibit;
        uint32_t saves;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 2, 1}, {1, 0, 1}};
    uint32_t before = 0;
    for (const auto& c : cases) {
        g_bRunning = c.running;
        g_bConfigSaveInhibit = c.inhibit;
        g_stConfigAttr.stOutAttr.hue = 60 + static_cast<int>(before);
        MAIN_CONFIG_Update();
        MAIN_CONFIG_TestAdvanceMs(2000);
        EXPECT_EQ(MAIN_CONFIG_SaveCount() - before, c.saves) << c.running << "/" << c.inhibit;
        before = MAIN_CONFIG_SaveCount();
    }
    g_bRunning = 1;
    EXPECT_EQ(file_hue(root), 61);
}

TEST(DelayedSave, FactoryResetIsNotOverwrittenByAPendingSave)
{
    TestRunRoot root;
    start_box(true);
    g_stConfigAttr.stOutAttr.hue = 77;
    MAIN_CONFIG_Update();
    MAIN_CONFIG_TestAdvanceMs(2000);
    ASSERT_EQ(file_hue(root), 77);

    g_stConfigAttr.stOutAttr.hue = 78;
    MAIN_CONFIG_Update();
    g_bConfigSaveInhibit = 1; // what every factory-reset path does first
    ASSERT_EQ(MAIN_CONFIG_Reset(), 0);
    EXPECT_EQ(g_stConfigAttr.stOutAttr.hue, 78) << "the record is not touched";
    MAIN_CONFIG_TestAdvanceMs(5000);
    EXPECT_EQ(MAIN_CONFIG_SaveCount(), 1u);
    EXPECT_EQ(file_hue(root), 50);
    CONFIG_ATTR_S attr{};
    ASSERT_EQ(Config_get(&attr, kMac), 0);
    expect_factory_record(attr);
}

// The expiry has found saving allowed and taken its copy of the old record;
// before it writes, a factory reset runs on another thread. The defaults stay.
TEST(DelayedSave, AResetBetweenTheSavesCheckAndItsWriteIsNotOverwritten)
{
    TestRunRoot root;
    start_box(true);
    g_stConfigAttr.stOutAttr.hue = 79;
    MAIN_CONFIG_Update();
    MAIN_CONFIG_TestBeforeWrite([] {
        std::thread reset([] {
            g_bConfigSaveInhibit = 1;
            EXPECT_EQ(MAIN_CONFIG_Reset(), 0);
        });
        reset.join();
    });
    MAIN_CONFIG_TestAdvanceMs(2000);
    MAIN_CONFIG_TestBeforeWrite(nullptr);
    EXPECT_EQ(MAIN_CONFIG_SaveCount(), 1u) << "the expiry got past its check";
    EXPECT_EQ(file_hue(root), 50);
    CONFIG_ATTR_S attr{};
    ASSERT_EQ(Config_get(&attr, kMac), 0);
    expect_factory_record(attr);
}

// Before the box goes down, a pending save is written at once and the
// expiry is taken with it; with nothing pending nothing is written, nor while
// a factory reset holds saving back. The stop of an upgrade does not hold it
// back: the flush is how that stop's pending change is written.
TEST(DelayedSave, AFlushWritesWhatIsPendingAtOnceAndOnlyThat)
{
    TestRunRoot root;
    start_box(true);
    g_stConfigAttr.stOutAttr.hue = 70; // changed without an update: not pending
    EXPECT_EQ(MAIN_CONFIG_Flush(), 0);
    EXPECT_EQ(file_hue(root), 50);

    g_stConfigAttr.stOutAttr.hue = 71;
    MAIN_CONFIG_Update();
    EXPECT_EQ(MAIN_CONFIG_Flush(), 0);
    EXPECT_EQ(file_hue(root), 71);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 0);
    MAIN_CONFIG_TestAdvanceMs(5000);
    EXPECT_EQ(MAIN_CONFIG_SaveCount(), 0u) << "no expiry after the flush";

    g_bRunning = 0;
    g_stConfigAttr.stOutAttr.hue = 72;
    MAIN_CONFIG_Update();
    EXPECT_EQ(MAIN_CONFIG_Flush(), 0);
    g_bRunning = 1;
    EXPECT_EQ(file_hue(root), 72);

    g_stConfigAttr.stOutAttr.hue = 73;
    MAIN_CONFIG_Update();
    g_bConfigSaveInhibit = 1;
    EXPECT_EQ(MAIN_CONFIG_Flush(), 0);
    EXPECT_EQ(file_hue(root), 72);
}

// A change that slipped past a door's look just as the box's end began (a
// reboot's or a stop's last save taken) is written before the door answers:
// there is no later save for it to wait for. Not over a factory reset's
// defaults, nor once a firmware write closed the file.
TEST(DelayedSave, AChangeAnnouncedInTheBoxsLastSecondIsWrittenAtOnce)
{
    TestRunRoot root;
    start_box(true);
    ASSERT_EQ(MAIN_BoxEnd_Begin(MAIN_BOX_END_STOP), 0);
    g_stConfigAttr.stOutAttr.hue = 81;
    EXPECT_EQ(MAIN_CONFIG_Update(), 0);
    EXPECT_EQ(file_hue(root), 81);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 0);

    g_bConfigSaveInhibit = 1;
    g_stConfigAttr.stOutAttr.hue = 82;
    EXPECT_EQ(MAIN_CONFIG_Update(), 0);
    EXPECT_EQ(file_hue(root), 81);

    ASSERT_EQ(MAIN_CONFIG_FlushLast(), 0);
    g_bConfigSaveInhibit = 0;
    g_stConfigAttr.stOutAttr.hue = 83;
    EXPECT_EQ(MAIN_CONFIG_Update(), 0);
    EXPECT_EQ(file_hue(root), 81);
    MAIN_BoxEnd_Cancel();
}

// A firmware write: the services stop with a change pending, its expiry
// comes while they are stopped and keeps it; the last flush before the flash
// writes it and then closes the file to every later save, expiry or flush.
TEST(DelayedSave, AChangeHeldByTheStopIsWrittenByTheLastFlushAndNothingAfter)
{
    TestRunRoot root;
    start_box(true);
    g_stConfigAttr.stOutAttr.hue = 90;
    MAIN_CONFIG_Update();
    g_bRunning = 0;
    MAIN_CONFIG_TestAdvanceMs(5000);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 1) << "the expiry dropped the change";
    EXPECT_EQ(file_hue(root), 50);
    EXPECT_EQ(MAIN_CONFIG_FlushLast(), 0);
    EXPECT_EQ(file_hue(root), 90);

    g_stConfigAttr.stOutAttr.hue = 91;
    MAIN_CONFIG_Update();
    EXPECT_EQ(MAIN_CONFIG_Flush(), 0);
    EXPECT_EQ(MAIN_CONFIG_FlushLast(), 0);
    g_bRunning = 1; // never so on the box; here it shows the close alone holds
    MAIN_CONFIG_Update();
    MAIN_CONFIG_TestAdvanceMs(5000);
    EXPECT_EQ(file_hue(root), 90);
    EXPECT_EQ(MAIN_CONFIG_SaveCount(), 0u);
}

// A factory reset's defaults are one more write of the file: after the last
// flush of a firmware write they are not written, also when the reset had
// already begun (holding saving back) as the write's flush came. Before, that
// flush left the file open to them and the defaults replaced it during the
// write.
TEST(DelayedSave, AfterTheLastFlushAFactoryResetWritesNothing)
{
    TestRunRoot root;
    start_box(true);
    g_stConfigAttr.stOutAttr.hue = 93;
    MAIN_CONFIG_Update();
    MAIN_CONFIG_TestAdvanceMs(2000);
    ASSERT_EQ(file_hue(root), 93);

    g_bConfigSaveInhibit = 1; // a factory reset has begun
    g_bRunning = 0;
    EXPECT_EQ(MAIN_CONFIG_FlushLast(), 0);
    EXPECT_EQ(MAIN_CONFIG_Reset(), -1);
    g_bRunning = 1;
    EXPECT_EQ(file_hue(root), 93);
}

// The stop comes after the timer has taken its expiry and before the
// expiry's own look at the run flag: the change stays pending for the last
// flush.
TEST(DelayedSave, AStopBetweenTheExpiryAndItsLookKeepsTheChange)
{
    TestRunRoot root;
    start_box(true);
    g_stConfigAttr.stOutAttr.hue = 93;
    MAIN_CONFIG_Update();
    MAIN_CONFIG_TestBeforeLook([] { g_bRunning = 0; });
    MAIN_CONFIG_TestAdvanceMs(2000);
    MAIN_CONFIG_TestBeforeLook(nullptr);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 1) << "the expiry dropped the change";
    EXPECT_EQ(MAIN_CONFIG_FlushLast(), 0);
    EXPECT_EQ(file_hue(root), 93);
    g_bRunning = 1;
}

// The same on the timer's own thread: an expiry that comes while stopped
// neither writes nor drops the change.
TEST(DelayedSave, TheTimerThreadKeepsAChangeThatFallsDueWhileStopped)
{
    TestRunRoot root;
    start_box(false);
    g_stConfigAttr.stOutAttr.hue = 92;
    ASSERT_EQ(MAIN_CONFIG_Update(), 0);
    g_bRunning = 0;
    // Two seconds and more: the expiry's time has come and gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 1);
    EXPECT_EQ(file_hue(root), 50);
    EXPECT_EQ(MAIN_CONFIG_FlushLast(), 0);
    EXPECT_EQ(file_hue(root), 92);
    g_bRunning = 1;
    EXPECT_EQ(MAIN_CONFIG_Deinit(), 0);
}

namespace {
std::thread s_flusher;
std::atomic<bool> s_flushed{false};
} // namespace

// A flush that comes while an expiry writes its older copy waits for it and
// then writes the change made since: the file ends with the later one.
TEST(DelayedSave, AFlushDuringASaveWritesTheLaterCopyAfterIt)
{
    TestRunRoot root;
    start_box(true);
    g_stConfigAttr.stOutAttr.hue = 80;
    MAIN_CONFIG_Update();
    MAIN_CONFIG_TestBeforeWrite([] {
        // The expiry has its copy (80); the change and the flush come now.
        g_stConfigAttr.stOutAttr.hue = 81;
        MAIN_CONFIG_Update();
        s_flusher = std::thread([] {
            MAIN_CONFIG_Flush();
            s_flushed = true;
        });
        // A flush that did not wait would be done by now.
        EXPECT_FALSE(WaitFor([] { return s_flushed.load(); }, 1000));
    });
    MAIN_CONFIG_TestAdvanceMs(2000);
    MAIN_CONFIG_TestBeforeWrite(nullptr);
    ASSERT_TRUE(s_flusher.joinable());
    s_flusher.join();
    EXPECT_EQ(file_hue(root), 81);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 0);
}

TEST(DelayedSave, WithoutATimerUpdateAndDeinitFail)
{
    TestRunRoot root;
    testing::internal::CaptureStdout();
    EXPECT_EQ(MAIN_CONFIG_Update(), -1);
    EXPECT_EQ(MAIN_CONFIG_Deinit(), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("]: fail to timer_settime["), std::string::npos) << log;
    EXPECT_NE(log.find("]: timer_delete failed!\n"), std::string::npos) << log;
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 0);
}

TEST(DelayedSave, TheTimerSavesOnItsOwnThread)
{
    TestRunRoot root;
    start_box(false);
    g_stConfigAttr.stOutAttr.hue = 42;
    auto armed = std::chrono::steady_clock::now();
    ASSERT_EQ(MAIN_CONFIG_Update(), 0);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 1);
    ASSERT_TRUE(WaitFor([&] { return file_hue(root) == 42; }, 10000));
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - armed);
    EXPECT_GE(waited.count(), 1900);
    EXPECT_EQ(MAIN_CONFIG_SaveCount(), 1u);
    EXPECT_EQ(MAIN_CONFIG_Deinit(), 0);
}

// ---- the store ----

TEST(ConfigStore, CallsWithoutStoreOrRecord)
{
    TestRunRoot root;
    CONFIG_ATTR_S attr{};
    CONFIG_USER_S user{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(Config_get(&attr, kMac), -1);
    EXPECT_EQ(Config_set(nullptr), -1);
    EXPECT_EQ(Config_set(&attr), -1);
    EXPECT_EQ(Config_reset(kMac), -1);
    EXPECT_EQ(Config_getUser(&user, 1), -1);
    EXPECT_EQ(Config_setUser(&user, 1), -1);
    EXPECT_EQ(MAIN_CONFIG_Recv(&attr), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("]: config not init!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]: param err!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]: Config_get failed with 0xffffffff!\n"), std::string::npos) << log;
    EXPECT_FALSE(root.exists(kPath)) << "a reset without a store writes nothing";
}

TEST(ConfigStore, FailedWriteLeavesTheOldFileAndReturnsMinusOne)
{
    TestRunRoot root;
    ASSERT_EQ(Config_init(kPath, kMac), 0);
    CONFIG_ATTR_S attr{};
    ASSERT_EQ(Config_get(&attr, kMac), 0);
    std::string old = root.read(kPath);
    attr.stOutAttr.hue = 77;
    {
        FileSizeLimit limit(1000); // the file needs several kilobytes
        testing::internal::CaptureStdout();
        EXPECT_EQ(Config_set(&attr), -1);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("]: write ini failed: "), std::string::npos) << log;
        EXPECT_NE(log.find("]: config save ini failed!\n"), std::string::npos) << log;
    }
    EXPECT_EQ(root.read(kPath), old);
    EXPECT_FALSE(root.exists("/etc/app.ini.tmp"));
    ASSERT_EQ(Config_set(&attr), 0) << "the next save writes the new values";
    EXPECT_EQ(file_hue(root), 77);
}

TEST(ConfigStore, FolderThatCannotBeWritten)
{
    TestRunRoot root;
    ASSERT_EQ(Config_init(kPath, kMac), 0);
    CONFIG_ATTR_S attr{};
    ASSERT_EQ(Config_get(&attr, kMac), 0);
    ASSERT_EQ(rename(root.path("/etc").c_str(), root.path("/etc.gone").c_str()), 0);
    testing::internal::CaptureStdout();
    attr.stOutAttr.hue = 9;
    EXPECT_EQ(Config_set(&attr), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("]: fopen ini failed: No such file or directory\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]: config save ini failed!\n"), std::string::npos) << log;
}

// A first start that cannot write the factory file (no folder, a full disk)
// runs with the defaults, and the next change writes the file once it can.
TEST(ConfigStartup, AFirstStartThatCannotWriteKeepsTheDefaults)
{
    const struct {
        bool fullDisk;
        const char* why;
    } cases[] = {{false, "]: fopen ini failed: No such file or directory\n"},
                 {true, "]: write ini failed: File too large\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TestRunRoot root;
        g_stConfigAttr = CONFIG_ATTR_S{};
        testing::internal::CaptureStdout();
        if (c.fullDisk) {
            FileSizeLimit limit(2000); // the factory file needs about 4 KB
            start_box(true);
        } else {
            ASSERT_EQ(rename(root.path("/etc").c_str(), root.path("/etc.gone").c_str()), 0);
            start_box(true);
            ASSERT_EQ(rename(root.path("/etc.gone").c_str(), root.path("/etc").c_str()), 0);
        }
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_NE(log.find("]: save default dictionary failed\n"), std::string::npos) << log;
        EXPECT_FALSE(root.exists(kPath));
        expect_factory_record(g_stConfigAttr);
        EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 1);

        g_stConfigAttr.stOutAttr.hue = 33;
        ASSERT_EQ(MAIN_CONFIG_Update(), 0);
        MAIN_CONFIG_TestAdvanceMs(2000);
        EXPECT_EQ(file_hue(root), 33);
        Dict d = load_file(root);
        ASSERT_TRUE(d);
        EXPECT_STREQ(inifile_getstr(d.get(), "devattr:alias"), "Decoder_334455");
        EXPECT_EQ(d->n, 75 + 9);
        MAIN_CONFIG_Deinit();
        Config_deinit();
    }
}

// What may lie at the file's place: nothing but a regular file of a sane
// size is read, start-up never waits on it, and the box starts with its
// defaults and writes a regular file there.
TEST(ConfigStartup, AFileThatIsNoConfigurationDoesNotStopStartUp)
{
    struct Case {
        const char* what;
        std::function<void(const TestRunRoot&)> plant;
        const char* logged;
    };
    const Case cases[] = {
        {"fifo", [](const TestRunRoot& r) { ASSERT_EQ(mkfifo(r.path(kPath).c_str(), 0600), 0); },
         "]: /etc/app.ini: not a regular file (a FIFO)\n"},
        // A link is not followed at all: the file counts as missing.
        {"link to a device", [](const TestRunRoot& r) { ASSERT_EQ(symlink("/dev/zero", r.path(kPath).c_str()), 0); },
         "ini not file"},
        {"10 MiB", [](const TestRunRoot& r) { ASSERT_EQ(truncate_to(r.path(kPath), 10 << 20), 0); },
         "is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRunRoot root;
        g_stConfigAttr = CONFIG_ATTR_S{};
        c.plant(root);
        HOST_SetReportHook(MAIN_Log_HostReport);
        testing::internal::CaptureStdout();
        auto started = std::async(std::launch::async, [] { start_box(true); });
        bool done = started.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!done) {
            // Let a reader that waits for the FIFO's writer go before failing.
            int fd = open(root.path(kPath).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        }
        started.wait();
        std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(done) << "start-up waited on the file";
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("]: /etc/app.ini ini not file\n"), std::string::npos) << log;
        expect_factory_record(g_stConfigAttr);
        struct stat st {};
        ASSERT_EQ(lstat(root.path(kPath).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_LT(st.st_size, 10000);
        MAIN_CONFIG_Deinit();
        Config_deinit();
    }
}

namespace {

// Takes the calling thread's right to read any file away while it lives, so
// that a test run as root can meet a file it may not read; without those
// rights to begin with, it changes nothing.
class NoReadOverride {
  public:
    NoReadOverride()
    {
        if (syscall(SYS_capget, &head_, saved_) != 0)
            return;
        __user_cap_data_struct now[2];
        memcpy(now, saved_, sizeof now);
        now[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        taken_ = syscall(SYS_capset, &head_, now) == 0;
    }
    ~NoReadOverride()
    {
        if (taken_)
            syscall(SYS_capset, &head_, saved_);
    }
    NoReadOverride(const NoReadOverride&) = delete;
    NoReadOverride& operator=(const NoReadOverride&) = delete;

  private:
    __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool taken_ = false;
};

} // namespace

// A file that is there but cannot be read is kept beside its place as
// app.ini.bad (an older copy gives way) before the factory file takes the
// place, so the user's settings in it are not lost; a link holds none and is
// only replaced. Where nothing can be kept, the file stays untouched.
TEST(ConfigStartup, AnUnreadableFileIsKeptBesideTheFactoryFile)
{
    const std::string user = "[netattr]\ndhcp = \"0\"\ndevaddr = \"10.1.2.3\"\n";
    const char* const kBad = "/etc/app.ini.bad";
    struct Case {
        const char* what;
        std::function<void(const TestRunRoot&)> plant;
        mode_t kept; // what app.ini.bad holds afterwards (0: nothing)
    };
    const Case cases[] = {
        {"over 1 MiB",
         [&](const TestRunRoot& r) {
             r.write(kPath, user);
             ASSERT_EQ(truncate(r.path(kPath).c_str(), 2 << 20), 0);
             r.write(kBad, "older copy");
         },
         S_IFREG},
        {"a FIFO", [](const TestRunRoot& r) { ASSERT_EQ(mkfifo(r.path(kPath).c_str(), 0600), 0); }, S_IFIFO},
        {"a folder",
         [&](const TestRunRoot& r) {
             r.write("/etc/app.ini/settings", user);
             r.write(kBad, "older copy");
         },
         S_IFDIR},
        {"no right to read",
         [&](const TestRunRoot& r) {
             r.write(kPath, user);
             ASSERT_EQ(chmod(r.path(kPath).c_str(), 0), 0);
         },
         S_IFREG},
        {"a link", [](const TestRunRoot& r) { ASSERT_EQ(symlink("app.ini.old", r.path(kPath).c_str()), 0); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRunRoot root;
        c.plant(root);
        testing::internal::CaptureStdout();
        int ret;
        {
            NoReadOverride unprivileged;
            ret = Config_init(kPath, kMac);
        }
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, 0);
        struct stat st {};
        ASSERT_EQ(lstat(root.path(kPath).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the factory file took the place";
        EXPECT_EQ(root.read(kPath).find("10.1.2.3"), std::string::npos);
        const size_t kept = CountOf(log, "]: /etc/app.ini unreadable: kept as /etc/app.ini.bad\n");
        if (c.kept == 0) {
            EXPECT_FALSE(root.exists(kBad));
            EXPECT_EQ(kept, 0u) << log;
        } else {
            ASSERT_EQ(lstat(root.path(kBad).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, c.kept);
            EXPECT_EQ(kept, 1u) << log;
            chmod(root.path(kBad).c_str(), 0600);
            if (c.kept == S_IFREG) {
                EXPECT_EQ(root.read(kBad).substr(0, user.size()), user);
            } else if (c.kept == S_IFDIR) {
                EXPECT_EQ(root.read("/etc/app.ini.bad/settings"), user);
            }
        }
        Config_deinit();
    }

    // No room for the copy (a folder with files at its name): the file stays,
    // the box runs on its defaults.
    TestRunRoot root;
    root.write(kPath, user);
    ASSERT_EQ(truncate(root.path(kPath).c_str(), 2 << 20), 0);
    root.write("/etc/app.ini.bad/other", "x");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Config_init(kPath, kMac), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("]: /etc/app.ini unreadable and cannot be kept as /etc/app.ini.bad"), std::string::npos)
        << log;
    EXPECT_EQ(root.read(kPath).substr(0, user.size()), user);
    CONFIG_ATTR_S attr{};
    ASSERT_EQ(Config_get(&attr, kMac), 0);
    expect_factory_record(attr);
    Config_deinit();
}

// A link or file left at the temporary name is replaced, never followed.
TEST(ConfigStore, WhatLiesAtTheTemporaryNameDoesNotBlockSaves)
{
    TestRunRoot root;
    ASSERT_EQ(Config_init(kPath, kMac), 0);
    CONFIG_ATTR_S attr{};
    ASSERT_EQ(Config_get(&attr, kMac), 0);
    root.write("/outside/sentinel", "keep");
    const std::string temp = root.path("/etc/app.ini.tmp");
    const struct {
        const char* what;
        std::string target;
    } cases[] = {
        {"stale link to a file", root.path("/outside/sentinel")},
        {"dangling link", root.path("/outside/none")},
        {"stale file", ""},
    };
    int hue = 1;
    for (const auto& c : cases) {
        if (c.target.empty())
            root.write("/etc/app.ini.tmp", "half a file");
        else
            ASSERT_EQ(symlink(c.target.c_str(), temp.c_str()), 0) << c.what;
        attr.stOutAttr.hue = ++hue;
        EXPECT_EQ(Config_set(&attr), 0) << c.what;
        EXPECT_EQ(file_hue(root), hue) << c.what;
        EXPECT_FALSE(root.exists("/etc/app.ini.tmp")) << c.what;
    }
    EXPECT_EQ(root.read("/outside/sentinel"), "keep");
    EXPECT_FALSE(root.exists("/outside/none"));
}

TEST(ConfigStore, ResetRestoresTheDefaultsOrKeepsTheOldStore)
{
    TestRunRoot root;
    Config_setBoardType(0);
    ASSERT_EQ(Config_init(kPath, kMac), 0);
    CONFIG_ATTR_S attr{};
    ASSERT_EQ(Config_get(&attr, kMac), 0);
    attr.stOutAttr.hue = 77;
    ASSERT_EQ(Config_set(&attr), 0);
    {
        FileSizeLimit limit(1000);
        EXPECT_EQ(Config_reset(kMac), -1);
    }
    EXPECT_EQ(file_hue(root), 77);
    CONFIG_ATTR_S again{};
    ASSERT_EQ(Config_get(&again, kMac), 0);
    EXPECT_EQ(again.stOutAttr.hue, 77) << "the old dictionary stays in use";

    ASSERT_EQ(Config_reset(kMac), 0);
    EXPECT_EQ(file_hue(root), 50);
    EXPECT_EQ(load_file(root)->n, 75 + 9);
    CONFIG_ATTR_S reset{};
    ASSERT_EQ(Config_get(&reset, kMac), 0);
    expect_factory_record(reset);
}

TEST(ConfigStore, Accounts)
{
    TestRunRoot root;
    ASSERT_EQ(Config_init(kPath, kMac), 0);
    CONFIG_USER_S user{};
    MAIN_StrCopy(user.username, "operator");
    MAIN_StrCopy(user.passwd, "pw1");
    ASSERT_EQ(Config_setUser(&user, 3), 0);
    std::string text = root.read(kPath);
    size_t section = text.find("[user3]");
    ASSERT_NE(section, std::string::npos);
    EXPECT_LT(text.find("\nusername", section), text.find("\npasswd", section));
    EXPECT_EQ(text.find("pw1"), std::string::npos) << "only the stored form";

    CONFIG_USER_S got{};
    ASSERT_EQ(Config_getUser(&got, 3), 0);
    EXPECT_STREQ(got.username, "operator");
    EXPECT_EQ(Config_checkPassword("pw1", got.passwd), 1);

    MAIN_StrCopy(user.username, "second");
    Config_hashPassword("pw2", user.passwd, sizeof user.passwd);
    ASSERT_EQ(Config_setUser(&user, 3), 0);
    ASSERT_EQ(Config_getUser(&got, 3), 0);
    EXPECT_STREQ(got.username, "second");
    EXPECT_STREQ(got.passwd, user.passwd) << "a stored form is kept as given";

    testing::internal::CaptureStdout();
    EXPECT_EQ(Config_getUser(&got, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "silently";

    CONFIG_USER_S bad{};
    MAIN_StrCopy(bad.username, "a\"b");
    EXPECT_EQ(Config_setUser(&bad, 5), -1);
    memset(bad.username, 'x', sizeof bad.username); // no terminator
    EXPECT_EQ(Config_setUser(&bad, 5), -1);
    EXPECT_EQ(root.read(kPath).find("[user5]"), std::string::npos);
}

TEST(ConfigStore, SavesResetsAndAccountChangesFromManyThreads)
{
    TestRunRoot root;
    ASSERT_EQ(Config_init(kPath, kMac), 0);
    CONFIG_ATTR_S attr{};
    ASSERT_EQ(Config_get(&attr, kMac), 0);
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        CONFIG_ATTR_S mine = attr;
        for (int i = 0; i < 20; ++i) {
            mine.stOutAttr.hue = i;
            EXPECT_EQ(Config_set(&mine), 0);
        }
    });
    threads.emplace_back([] {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(Config_reset(kMac), 0);
    });
    threads.emplace_back([] {
        CONFIG_USER_S user{};
        MAIN_StrCopy(user.username, "u");
        Config_hashPassword("p", user.passwd, sizeof user.passwd);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(Config_setUser(&user, i % 3), 0);
    });
    threads.emplace_back([] {
        for (int i = 0; i < 20; ++i) {
            CONFIG_ATTR_S read{};
            CONFIG_USER_S user{};
            EXPECT_EQ(Config_get(&read, kMac), 0);
            Config_getUser(&user, i % 3);
        }
    });
    for (std::thread& t : threads)
        t.join();
    testing::internal::GetCapturedStdout();
    Dict d = load_file(root);
    ASSERT_TRUE(d);
    EXPECT_GE(d->n, 75 + 9);
    EXPECT_FALSE(root.exists("/etc/app.ini.tmp"));
}

using ConfigProgram = LoopbackLanTest;

TEST_F(ConfigProgram, RxMainCreatesTheFactoryFile)
{
    TestRunRoot root;
    root.write("/etc/mac", "00:11:22:33:44:55");
    TestProcess rx;
    std::string out = root.path("/out.txt");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, {"RX_IFACE=lo", "RX_MAC=00:11:22:33:44:55"}));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("IP is 169.254.86.68") != std::string::npos; }, 20000))
        << ReadFileText(out);
    ASSERT_TRUE(WaitFor([&] { return root.read(kPath).find("[hotkeyattr]") != std::string::npos; }, 10000));
    rx.Stop();
    EXPECT_NE(ReadFileText(out).find("]: /etc/app.ini ini not file\n"), std::string::npos);
    Dict d = load_file(root);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->n, 75 + 9);
    EXPECT_STREQ(inifile_getstr(d.get(), "devattr:alias"), "Decoder_334455");
    EXPECT_EQ(Config_checkPassword(g_pszConfigWebPassword, inifile_getstr(d.get(), "miscattr:webpsw")), 1);
}
