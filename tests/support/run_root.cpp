/*
 * Gives one test a run root of its own. The constructor makes a temporary folder, points RX_ROOT
 * at it and starts the host layer there. Every other method maps a box path onto that folder by
 * plain prefixing and works on the host file system directly. saved() scans the box's app.ini
 * text, and Holder() asks the kernel which process holds a lock on the root's lock file.
 */
#include "tests/support/run_root.h"

#include "platform/host_root.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TestRunRoot::TestRunRoot() : dir_(MakeTempFolder("rx-test"))
{
    // RX_ROOT is set before HOST_Init, overwriting any inherited value, so the host layer and
    // programs started later both use this folder.
    setenv("RX_ROOT", dir_.c_str(), 1);
    std::string why;
    if (HOST_Init(&why) != 0)
        ADD_FAILURE() << why;
}

TestRunRoot::~TestRunRoot()
{
    RemoveTempFolder(dir_);
}

std::string TestRunRoot::read(const char* boxPath) const
{
    return ReadFileText(path(boxPath));
}

void TestRunRoot::write(const char* boxPath, const std::string& text) const
{
    std::string full = path(boxPath);
    // Makes each missing parent folder below the root, starting past dir_ and its slash:
    // "/etc/app.ini" makes dir_/etc. A failed mkdir for a folder that exists is ignored.
    for (size_t pos = dir_.size() + 1; (pos = full.find('/', pos)) != std::string::npos; ++pos)
        mkdir(full.substr(0, pos).c_str(), 0755);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << text;
}

bool TestRunRoot::exists(const char* boxPath) const
{
    struct stat st {};
    return stat(path(boxPath).c_str(), &st) == 0;
}

std::string TestRunRoot::saved(const char* key) const
{
    // A line "key<spaces>= "value<spaces>"".
    const std::string ini = "\n" + read("/etc/app.ini");
    // The leading newline anchors the key to a line start, and `ini` gets one too so its first
    // line matches. A key that only starts another, as "a" does "ab", is skipped by the '=' check
    // below.
    const std::string start = std::string("\n") + key;
    for (size_t at = ini.find(start); at != std::string::npos; at = ini.find(start, at + 1)) {
        size_t p = at + start.size();
        while (p < ini.size() && ini[p] == ' ')
            ++p;
        if (p >= ini.size() || ini[p] != '=')
            continue;
        const size_t open = ini.find('"', p);
        const size_t close = open == std::string::npos ? open : ini.find('"', open + 1);
        // A closing quote that is missing or lies on a later line gives "" instead of a value
        // spanning lines.
        if (close == std::string::npos || ini.find('\n', p) < close)
            return std::string();
        std::string value = ini.substr(open + 1, close - open - 1);
        return value.erase(value.find_last_not_of(' ') + 1);
    }
    return std::string();
}

pid_t TestRunRoot::Holder() const
{
    const int fd = open(path("/.host/lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // F_GETLK reports only a lock that another process holds, so a lock this process holds itself
    // gives 0.
    const int ret = fcntl(fd, F_GETLK, &lk);
    close(fd);
    return ret == 0 && lk.l_type != F_UNLCK ? lk.l_pid : 0;
}
