// A fresh run root for one test: a temporary folder made the host layer's
// root (and RX_ROOT, for programs the test starts), removed afterwards.
#pragma once

#include "tests/support/temp_folder.h"

#include <string>
#include <sys/types.h>

class TestRunRoot {
public:
    TestRunRoot();
    ~TestRunRoot();
    TestRunRoot(const TestRunRoot&) = delete;
    TestRunRoot& operator=(const TestRunRoot&) = delete;

    const std::string& dir() const { return dir_; }
    // The host place of a box path.
    std::string path(const char* boxPath) const { return dir_ + boxPath; }

    std::string read(const char* boxPath) const;
    void write(const char* boxPath, const std::string& text) const;
    bool exists(const char* boxPath) const;
    // The value of `key` in the box's "/etc/app.ini", without the padding its
    // writer adds ("" where the file has none).
    std::string saved(const char* key) const;
    // The process holding the root's lock (a running decoder), 0 when none
    // does.
    pid_t Holder() const;

  private:
    std::string dir_;
};
