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
//
// A box file is opened as a file only when it is one. Whatever else may lie at
// its place (a FIFO, a socket, a folder, a device node) is refused before a
// byte is read or written, and the open itself never waits: a FIFO planted at
// "/tmp/snap.jpg" would otherwise hold the thread that opens it until someone
// writes to it. The few paths that are pipes or device stand-ins on purpose
// are opened with HOST_OpenSpecial, which names the kinds it admits.
#pragma once

#include <cerrno>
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
// stand-ins (register space, watchdog) where they are missing, as
// HOST_TakeStandardDescriptors does first. Returns 0, or -1 with the reason
// in `why`.
int HOST_Init(std::string* why);

// The standard descriptors 0 to 2 that the process was started without are
// taken by /dev/null, so that no device, socket, event or file is ever
// opened under one of them (the log, which writes to 1 and 2, would write
// into it). Done before the program's static objects are made, again by
// HOST_Init. Returns 0, or -1 with errno.
int HOST_TakeStandardDescriptors(void);

// The results of HOST_ClaimRoot.
enum HOST_CLAIM_E {
    HOST_CLAIM_OK = 0,
    HOST_CLAIM_FAILED = -1,   // RX_ROOT names no root that can be used: `why` says why
    HOST_CLAIM_NOT_MADE = -2, // the folder is missing or empty: no box was made there
    HOST_CLAIM_IN_USE = -3,   // another process holds the root: `why` names it
};

// The program's hold on its run root, taken before anything is written
// there (then HOST_Init). RX_ROOT must name a folder that exists and holds
// something: for a missing or empty one nothing is created. The root's lock,
// a record lock on "$RX_ROOT/.host/lock" (the file made by the first holder),
// is then held for the life of the process and let go by the kernel when it
// ends, however it ends, also in a crash. A process that finds it held is
// refused with "the run root DIR is in use by process PID", the holder's id
// coming from the kernel's lock, so that nothing in the root changes. Only
// the decoder claims its root: the web server and the tools share it.
int HOST_ClaimRoot(std::string* why);

// The process that holds the run root's lock now: the decoder running there
// (its id; 0 when it runs outside this process's view, in another PID
// namespace), or -1 when none does. Only asks the kernel (F_GETLK): the lock
// is never taken, and its file is never made. Programs that share the root
// (the web server beside the decoder) ask it before they hand it anything.
pid_t HOST_RootHolder(void);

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

// The errno of an open that found the wrong kind of file at a box path (a FIFO
// where a file belongs, a file where a pipe belongs). Linux has no "wrong file
// type" error; open(2) never reports this one for a file system's own files,
// so a caller can tell the refusal from every other failure.
constexpr int HOST_EFTYPE = EMEDIUMTYPE;

// open() of a box file below the run root (see the top of this file): only a
// regular file is opened, or a folder when `flags` has O_DIRECTORY. O_CLOEXEC
// and O_NOCTTY are always added, O_NONBLOCK for the open itself (it stays set
// only when `flags` has it). Anything else at the place is refused with
// HOST_EFTYPE, a link with ELOOP; both are reported (HOST_Report). Returns the
// descriptor, or -1 with errno.
int HOST_OpenFile(const char* boxPath, int flags, mode_t mode = 0644);

// fopen() of a box file with HOST_OpenFile; `mode` as for fopen ("r", "wb",
// "a+", ...). New files get mode 0644. Null with errno on failure.
FILE* HOST_FOpen(const char* boxPath, const char* mode);

// The kinds of file HOST_OpenSpecial admits at a box path.
enum HOST_KIND_E : unsigned {
    HOST_KIND_FILE = 1U << 0, // a regular file
    HOST_KIND_FIFO = 1U << 1, // a named pipe
};

// open() of a box path that is a named pipe or a device's stand-in on purpose
// (the service daemon's pipes, the input devices, the IR receiver): as
// HOST_OpenFile, but admitting only `kinds`. The open never waits for the
// other end of a pipe: a pipe opened for writing while nobody reads it fails
// with ENXIO, whatever `flags` asks; O_NONBLOCK stays set only when `flags`
// has it, so that reads and writes wait if the caller wants them to.
int HOST_OpenSpecial(const char* boxPath, int flags, unsigned kinds, mode_t mode = 0644);

// Refusals of box files and devices. Each line "<box path>: <reason>" is
// recorded in "$RX_ROOT/.host/devices.log" and handed to the report hook,
// once per path and reason until the path opens again, however often the
// program tries it; errno is left as it was. Any thread may report.
void HOST_Report(const char* boxPath, const char* why);
// The path opened: its faults are reported again should they come back.
void HOST_ReportCleared(const char* boxPath);
// Where report lines go besides the record (the program's log); null for
// nowhere. The hook runs on the reporting thread without the report's lock
// and may itself open box files; it must not call back into a device
// stand-in, whose lock the reporting thread may hold.
using HOST_REPORT_FN = void (*)(const char* pszLine);
void HOST_SetReportHook(HOST_REPORT_FN pfnHook);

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

// A descriptor (inotify) that turns readable whenever anyone opens the file
// that the open descriptor `fd` refers to, such as the other end of a named
// pipe; reading it takes the events away. -1 with errno when the kernel
// offers none.
int HOST_WatchOpens(int fd);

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

// open() of a record file of the host layer ("/.host/<name>", the folder made
// when missing) as HOST_OpenFile opens a box file, but never reported: the
// report is itself such a record. -1 with errno.
int HOST_OpenRecord(const char* name, int flags);

// Appends one line to a record file of the host layer (atomic per line).
void HOST_Record(const char* name, const std::string& line);

// The whole text of a record file of the host layer ("" when missing).
std::string HOST_ReadRecord(const char* name);

// rename() of one box path to another in the same file system, as the
// program's own files are replaced: nothing is recorded, a link at the source
// is refused (ELOOP), and one at the destination is replaced, never followed.
// Returns 0, or -1 with errno.
int HOST_Rename(const char* boxSrc, const char* boxDst);

// fsync() of a box file written in place of another, as the box's flash
// takes it: a test may have each such sync take longer, as on a slow flash,
// with the record "file_sync_ms" (its milliseconds, at most 10000). Returns
// as fsync.
int HOST_SyncFile(int fd);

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
