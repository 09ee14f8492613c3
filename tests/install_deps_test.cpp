// scripts/install-deps against stand-ins of the package tools: nothing is
// installed; the stand-in apt-get reports where its output goes.
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void write_tool(const TestFolder& bin, const char* name, const std::string& body)
{
    std::ofstream(bin.path(name)) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(chmod(bin.path(name).c_str(), 0755), 0);
}

} // namespace

TEST(InstallDeps, KeepsItsLogInAPrivateTemporaryFile)
{
    TestFolder bin;
    TestFolder tmp;
    write_tool(bin, "dpkg-query", "exit 1"); // every package is missing
    write_tool(bin, "id", "echo 0");
    write_tool(bin, "apt-get",
               "echo \"log at $(readlink /proc/$$/fd/1) mode $(stat -L -c %a /proc/$$/fd/1)\"\n"
               "[ \"$1\" = update ]");
    TestProcess script;
    const std::string out = tmp.path("out.txt");
    ASSERT_TRUE(script.Start({"/bin/bash", RX_SOURCE_DIR "/scripts/install-deps"}, out,
                             {"PATH=" + bin.dir() + ":/usr/bin:/bin", "TMPDIR=" + tmp.dir()}));
    int status = 0;
    ASSERT_TRUE(script.Wait(30000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "a failed install fails the script";

    const std::string text = ReadFileText(out);
    const std::string prefix = "log at " + tmp.dir() + "/";
    size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos) << text;
    std::string rest = text.substr(at + prefix.size());
    std::string name = rest.substr(0, rest.find(' '));
    EXPECT_NE(rest.find(" mode 600\n"), std::string::npos) << text;
    EXPECT_EQ(access(tmp.path(name).c_str(), F_OK), -1) << "the log is removed at the end";
}
