// Temporary folders and file texts for tests, without anything of the system:
// the library tests use them as well as the system's.
#pragma once

#include <cstddef>
#include <string>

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

// A new folder "<prefix>-XXXXXX" under $TMPDIR (or /tmp); a failure is
// reported to the running test.
std::string MakeTempFolder(const char* prefix);
// Removes a folder with all it holds, unless RX_KEEP_ROOT is set.
void RemoveTempFolder(const std::string& dir);
