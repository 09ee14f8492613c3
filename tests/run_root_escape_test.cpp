// Nothing the system writes at its fixed box paths leaves the run root: each
// folder of those paths is replaced in turn by a link to an outside sentinel
// folder, every writer of a fixed file runs, and the sentinel must be exactly
// as it was (nothing written, replaced or removed), with no outside text read
// into the root. Each case runs with the kernel's resolver and with the
// folder-by-folder walk.
#include "config/config_store.h"
#include "core/main_common.h"
#include "core/main_json.h"
#include "core/main_log.h"
#include "peripheral/watchdog.h"
#include "platform/host_root.h"
#include "platform/host_runner.h"
#include "system/startup_services.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <ftw.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

const char kOutside[] = "outside text";

// Every file below `dir` (links as links) with its text; large files by size.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    static std::map<std::string, std::string>* s_out;
    static size_t s_skip;
    std::map<std::string, std::string> out;
    s_out = &out;
    s_skip = dir.size();
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat* st, int type, struct FTW*) {
            std::string name = std::string(path).substr(s_skip);
            if (type == FTW_SL)
                (*s_out)[name] = "link";
            else if (type == FTW_F && st->st_size > (1 << 20))
                (*s_out)[name] = "size " + std::to_string(st->st_size);
            else if (type == FTW_F)
                (*s_out)[name] = ReadFileText(path);
            else
                (*s_out)[name] = "folder";
            return 0;
        },
        16, FTW_PHYS);
    return out;
}

// Runs every writer of a fixed box file the host layer and the built
// subsystems have.
void write_every_fixed_file()
{
    HOST_Record("commands.log", "probe");
    HOST_System("probe");
    WdtStart();
    if (FILE* fp = MAIN_OpenFixedFile("/tmp/searchip", "w"))
        fclose(fp);
    snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", "/tmp/debug_main.txt");
    g_s32DebugMode = 1;
    MAIN_Log_Printf("[%s]: probe\n");
    MAIN_Update_Mark(1);
    MAIN_Save_bootlogo();
    MAIN_Recover_bootlogo(0);
    MAIN_Init_SysPassword();
    MAIN_CopyFile("/mnt/mtd/version", "/etc/version");
    cJSON* obj = cJSON_CreateObject();
    JSON_PrintFile(obj, "/tmp/probe.json", 0);
    cJSON_Delete(obj);
    Config_init("/etc/app.ini", "001122334455");
    Config_deinit();
    std::string why;
    EXPECT_EQ(HOST_Init(&why), -1) << "a root with a linked box folder is refused at start";
}

class Escape : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

} // namespace

TEST_P(Escape, NoLinkedFolderCarriesAWriteOutside)
{
    const char* folder = std::get<0>(GetParam());
    HOST_UseOpenat2(std::get<1>(GetParam()));
    TestRunRoot root;
    TestFolder sentinel;
    const std::string& outside = sentinel.dir();
    // The sentinel holds what the box would read or replace at each place.
    ASSERT_EQ(mkdir(sentinel.path("mtd").c_str(), 0755), 0);
    for (const char* name : {"passwd", "Video-over-IP.jpg", "version", "mtd/passwd", "mtd/Video-over-IP.jpg",
                             "mtd/version", "app.ini", "searchip", "debug_main.txt", "commands.log", "watchdog"}) {
        FILE* fp = fopen(sentinel.path(name).c_str(), "w");
        ASSERT_NE(fp, nullptr) << name;
        fputs(kOutside, fp);
        fclose(fp);
    }
    const auto before = snapshot(outside);

    root.write("/mnt/mtd/Video-over-IP.jpg", "picture");
    root.write("/mnt/mtd/passwd", "root:x:0:0::/root:/bin/sh\n");
    root.write("/mnt/mtd/version", "V1.0.0\n");
    RunProgram({"rm", "-rf", root.path(folder)});
    ASSERT_EQ(symlink(outside.c_str(), root.path(folder).c_str()), 0);

    testing::internal::CaptureStdout();
    write_every_fixed_file();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(snapshot(outside), before) << "written outside through " << folder;
    for (const auto& entry : snapshot(root.dir()))
        EXPECT_EQ(entry.second.find(kOutside), std::string::npos) << entry.first << " was read from outside";
}

INSTANTIATE_TEST_SUITE_P(Folders, Escape,
                         ::testing::Combine(::testing::Values("/etc", "/tmp", "/mnt", "/mnt/mtd", "/root", "/dev",
                                                              "/.host"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param) + 1;
                             for (char& c : name)
                                 c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name + (std::get<1>(info.param) ? "_openat2" : "_walk");
                         });
