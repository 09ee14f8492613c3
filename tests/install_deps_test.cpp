// scripts/install-deps against stand-ins of the package tools: nothing is
// installed; the stand-in apt-get reports where its output goes.
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes an executable shell script named `name` into `bin`. The tests put `bin` first on PATH, so
// the script takes the place of the system tool.
void write_tool(const TestFolder& bin, const char* name, const std::string& body)
{
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before chmod runs.
    std::ofstream(bin.path(name)) << "#!/bin/sh\n" << body << "\n";
    // An ASSERT in a void helper only returns from the helper; the calling test goes on running.
    ASSERT_EQ(chmod(bin.path(name).c_str(), 0755), 0);
}

} // namespace

TEST(InstallDeps, KeepsItsLogInAPrivateTemporaryFile)
{
    TestFolder bin;
    TestFolder tmp;
    // dpkg-query exits 1 on every query, so the script finds every package missing.
    write_tool(bin, "dpkg-query", "exit 1"); // every package is missing
    // id prints 0, so the script takes itself to be running as root.
    write_tool(bin, "id", "echo 0");
    write_tool(bin, "apt-get",
               "echo \"log at $(readlink /proc/$$/fd/1) mode $(stat -L -c %a /proc/$$/fd/1)\"\n"
               "[ \"$1\" = update ]");
    TestProcess script;
    const std::string out = tmp.path("out.txt");
    ASSERT_TRUE(script.Start({"/bin/bash", RX_SOURCE_DIR "/scripts/install-deps"}, out,
                             {"PATH=" + bin.dir() + ":/usr/bin:/bin", "TMPDIR=" + tmp.dir()}));
    int status = 0;
    ASSERT_TRUE(script.Wait(60000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "a failed install fails the script";

    const std::string text = ReadFileText(out);
    const std::string prefix = "log at " + tmp.dir() + "/";
    // The path comes after "log at <tmp>/". For example, "log at <tmp>/abc mode 600" yields "abc".
    size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos) << text;
    std::string rest = text.substr(at + prefix.size());
    std::string name = rest.substr(0, rest.find(' '));
    // Mode 600 means only the owner may read and write the log.
    EXPECT_NE(rest.find(" mode 600\n"), std::string::npos) << text;
    // access returns -1 once the file no longer exists after the script ended.
    EXPECT_EQ(access(tmp.path(name).c_str(), F_OK), -1) << "the log is removed at the end";
}

// The armhf list names packages of a foreign architecture: a machine that
// lacks it gets it added and renews its package lists before the install;
// one that has it installs at once.
TEST(InstallDeps, AddsAForeignArchitectureBeforeItsPackages)
{
    struct Case {
        const char* foreign; // what dpkg --print-foreign-architectures prints
        // The dpkg and apt-get calls, in the order the script must make them.
        const char* calls;
    };
    const Case cases[] = {
        {"", "dpkg --add-architecture armhf\napt-get update\napt-get install\n"},
        {"armhf", "apt-get install\n"},
    };
    for (const Case& c : cases) {
        TestFolder bin;
        TestFolder tmp;
        const std::string calls = tmp.path("calls.txt");
        write_tool(bin, "dpkg-query", "exit 1");
        write_tool(bin, "id", "echo 0");
        // dpkg answers the two architecture queries and records every other call in calls.txt.
        write_tool(bin, "dpkg",
                   std::string("case \"$1\" in\n"
                               "--print-architecture) echo amd64 ;;\n"
                               "--print-foreign-architectures) echo '") +
                       c.foreign + "' ;;\n*) echo \"dpkg $*\" >>" + calls + " ;;\nesac");
        // Only the first argument is recorded, which tells "update" from "install".
        write_tool(bin, "apt-get", "echo \"apt-get $1\" >>" + calls);
        int status = 0;
        TestProcess script;
        ASSERT_TRUE(script.Start({"/bin/bash", RX_SOURCE_DIR "/scripts/install-deps", "armhf"}, tmp.path("out.txt"),
                                 {"PATH=" + bin.dir() + ":/usr/bin:/bin", "TMPDIR=" + tmp.dir()}));
        ASSERT_TRUE(script.Wait(60000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileText(tmp.path("out.txt"));
        EXPECT_EQ(ReadFileText(calls), c.calls) << "foreign architectures: '" << c.foreign << "'";
    }
}

TEST(InstallDeps, RefusesAnUnknownList)
{
    // An unknown name, a path leading out of the lists, and an empty name must each exit with
    // status 2.
    for (const char* name : {"nosuchlist", "../packages", ""}) {
        std::string out;
        EXPECT_EQ(RunProgram({"/bin/bash", RX_SOURCE_DIR "/scripts/install-deps", name}, &out), 2) << name;
        EXPECT_NE(out.find("no package list"), std::string::npos) << out;
    }
}
