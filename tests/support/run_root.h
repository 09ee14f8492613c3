// A fresh run root for one test: a temporary folder made the host layer's
// root (and RX_ROOT, for programs the test starts), removed afterwards.
#pragma once

#include <cstddef>
#include <string>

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

  private:
    std::string dir_;
};

// A fresh temporary folder that is no run root (an outside sentinel for tests
// of escapes, a mount point), removed with all it holds afterwards.
class TestFolder {
  public:
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Whole text of a host file ("" when missing).
std::string ReadFileText(const std::string& path);

// How often `what` stands in `text` (overlaps counted).
size_t CountOf(const std::string& text, const std::string& what);
