// Host layer: the run root.
//
// Every fixed path of the box ("/etc/app.ini", "/dev/mem", "/tmp/snap.jpg", ...)
// is resolved here to a place below the run root, the directory named by the
// environment variable RX_ROOT. On a PC the program refuses to run without one,
// and the root may not be "/" itself, so nothing of the machine outside the root
// is ever read or written. What the host layer records about itself (commands,
// board resets, the watchdog's state) goes to "$RX_ROOT/.host/".
//
// A box path is opened by walking it below the root one folder at a time:
// a ".." component is refused and no symbolic link is followed at any component,
// the file itself included, so a link planted at "etc", "tmp", "mnt/mtd" or at
// the file cannot carry a read or a write outside the root (such an open fails
// with ELOOP). The root itself must belong to the caller and be writable by
// nobody else, since whoever can write there could plant such links.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Owning handles of what HOST_OpenFile and HOST_FOpen return.
class HOST_Fd {
  public:
    explicit HOST_Fd(int fd = -1) : fd_(fd) {}
    ~HOST_Fd() { reset(); }
    HOST_Fd(HOST_Fd&& other) noexcept : fd_(other.release()) {}
    HOST_Fd& operator=(HOST_Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    HOST_Fd(const HOST_Fd&) = delete;
    HOST_Fd& operator=(const HOST_Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_;
};

struct HOST_FileCloser {
    void operator()(FILE* fp) const { fclose(fp); }
};
using HOST_FILE_PTR = std::unique_ptr<FILE, HOST_FileCloser>;

// Reads RX_ROOT, checks it and creates the box's folders and its device
// stand-ins (register space, watchdog) where they are missing. Returns 0, or -1
// with the reason in `why`.
int HOST_Init(std::string* why);

// Makes `dir` the run root (tests use this instead of the environment).
// Returns 0, or -1 with the reason in `why`.
int HOST_SetRoot(const char* dir, std::string* why);

// The run root without a trailing slash; empty while there is none.
const std::string& HOST_Root();

// The place of the box path `boxPath` under the run root. Empty when there is
// no run root, the path is not absolute, has a ".." component, or one of its
// existing folders is a symbolic link, so that every open of it fails. The text
// is for messages and tests; code opens box paths with HOST_OpenFile, which
// also holds against a link planted after this check.
std::string HOST_Path(const char* boxPath);

// open() of a box path below the run root (see the top of this file); O_CLOEXEC
// is always added. Returns the descriptor, or -1 with errno.
int HOST_OpenFile(const char* boxPath, int flags, mode_t mode = 0644);

// fopen() of a box path with HOST_OpenFile; `mode` as for fopen ("r", "wb",
// "a+", ...). New files get mode 0644. Null with errno on failure.
FILE* HOST_FOpen(const char* boxPath, const char* mode);

// lstat() of a box path: a link at its place is reported as a link.
int HOST_Stat(const char* boxPath, struct stat* pstStat);

// The target of a symbolic link at a box path (its folders are walked as for
// an open). Returns 0, or -1 with errno (EINVAL when it is no link).
int HOST_ReadLink(const char* boxPath, std::string* target);

// Creates the folder `boxPath` (its parent must exist) with exactly `mode`,
// whatever the umask. Returns 0, or -1 with errno (EEXIST when it exists).
int HOST_MakeDir(const char* boxPath, mode_t mode);

// Removes the empty folder `boxPath`. Returns 0, or -1 with errno.
int HOST_RemoveDir(const char* boxPath);

// Removes the file `boxPath` (a link there is removed, never followed).
// Returns 0, or -1 with errno (ENOENT when there is none).
int HOST_RemoveFile(const char* boxPath);

// Creates the named pipe `boxPath` (its parent must exist) with `mode` less
// the umask. Returns 0, or -1 with errno (EEXIST when something is there).
int HOST_MakeFifo(const char* boxPath, mode_t mode);

// Copies from one descriptor to another, each from its current offset, until
// the source ends or `u64Max` bytes are copied (a short write is continued).
// HOST_COPY_OK, or the step that failed with errno; `pu64Copied`, when given,
// holds the bytes written either way.
enum HOST_COPY_E {
    HOST_COPY_OK = 0,
    HOST_COPY_READ_FAILED = -1,
    HOST_COPY_WRITE_FAILED = -2,
};
int HOST_CopyData(int inFd, int outFd, uint64_t u64Max, uint64_t* pu64Copied);

// Tests: resolve with the per-folder walk alone even where the kernel offers
// openat2 (both must refuse the same paths).
void HOST_UseOpenat2(bool bUse);

// The program's working directory on the box: the folder it is installed in,
// which also holds its scripts, daemons and fonts. A file the system names by
// a relative name (the on-screen font "ASC16.hzk") is a file of this folder.
constexpr const char HOST_BOX_WORKDIR[] = "/mnt/mtd";
// The box path of a file named relative to the working directory.
std::string HOST_WorkPath(const char* relName);

// The place of a record file of the host layer: "$RX_ROOT/.host/<name>".
std::string HOST_RecordPath(const char* name);

// Appends one line to a record file of the host layer (atomic per line).
void HOST_Record(const char* name, const std::string& line);

// The whole text of a record file of the host layer ("" when missing).
std::string HOST_ReadRecord(const char* name);

// rename() of one box path to another in the same file system, as the
// program's own files are replaced: nothing is recorded, a link at the source
// is refused (ELOOP), and one at the destination is replaced, never followed.
// Returns 0, or -1 with errno.
int HOST_Rename(const char* boxSrc, const char* boxDst);

// Moves a file or folder from one box path to another, as "mv" would, and
// records the command line. Both ends stay below the run root: a link at
// either end is refused (ELOOP) rather than followed or replaced.
int HOST_Move(const char* boxSrc, const char* boxDst);

// Size of the file-backed physical register space ("/dev/mem"): it covers
// every register page the box uses. The file is sparse; only the pages below
// have their disk blocks allocated, when the root is made, so that a register
// write never meets a full disk (a write to an unbacked page of a mapping
// would end the process with SIGBUS).
constexpr long long HOST_DEVMEM_SIZE = 0x20000000LL;
constexpr uint32_t HOST_DEVMEM_PAGE = 4096;
// The pixel clock, the pin multiplexing, the six GPIO banks and the audio
// output clock words.
inline constexpr uint32_t HOST_REGISTER_PAGES[] = {0x12040000, 0x120F0000, 0x12150000, 0x12160000, 0x12170000,
                                                   0x12180000, 0x12190000, 0x121A0000, 0x13040000};
