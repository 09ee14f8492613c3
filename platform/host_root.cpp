// Host layer: the run root (see host_root.h).
//
// The root is set once at start (HOST_Init from RX_ROOT, or HOST_SetRoot from a
// test) before any other thread exists, and only read afterwards: its path and
// a descriptor of its folder, from which every box path is resolved. Holding
// the descriptor also pins the folder that was checked, should its path later
// be renamed or replaced.
//
// Two resolvers refuse the same paths. Where the kernel has openat2, the
// folders of a path are opened with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, so
// the kernel itself keeps the walk below the root; elsewhere a walk of
// openat calls with O_NOFOLLOW steps one folder at a time from the root's
// descriptor. The last component is then used from its folder's descriptor
// with O_NOFOLLOW (or AT_SYMLINK_NOFOLLOW), so opening, creating, statting,
// renaming and removing share one rule. Following links that stay inside the
// root was rejected: the box's folders are never links, and one rule that the
// walk can check without re-implementing path resolution is easier to trust.
//
// Every open of a box file or stand-in goes through open_kind: it opens with
// O_NONBLOCK, so that neither a FIFO without a writer nor one without a reader
// can hold the caller, and then checks the kind of what it opened with fstat
// on the descriptor, so that nothing swapped in between a check and the open
// is ever used. Checking first with fstatat and opening only then was
// rejected: the open would still meet whatever replaced the file meanwhile.
//
// Refusals are reported once per path and reason: the set of lines already
// reported is guarded by s_reportMutex, which is never held while the record
// is written or the hook runs (the hook logs, and logging may open a file).
#include "platform/host_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

void HOST_Fd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

namespace {

std::string s_root;
HOST_Fd s_rootFd;
std::atomic<bool> s_bOpenat2{true};

// The components of an absolute box path, without empty and "." ones. False
// (errno EINVAL) for a missing or relative path or one with a ".." component.
bool split_box_path(const char* boxPath, std::vector<std::string>* parts)
{
    parts->clear();
    if (boxPath == nullptr || boxPath[0] != '/') {
        errno = EINVAL;
        return false;
    }
    for (const char* p = boxPath; *p != '\0';) {
        while (*p == '/')
            ++p;
        const char* end = strchrnul(p, '/');
        std::string comp(p, end);
        p = end;
        if (comp.empty() || comp == ".")
            continue;
        if (comp == "..") {
            errno = EINVAL;
            return false;
        }
        parts->push_back(std::move(comp));
    }
    return true;
}

HOST_Fd dup_root()
{
    if (!s_rootFd) {
        errno = ENOENT;
        return HOST_Fd();
    }
    return HOST_Fd(fcntl(s_rootFd.get(), F_DUPFD_CLOEXEC, 0));
}

// A link met where a folder is expected is reported as ELOOP, whatever the
// resolver said, so that callers and tests see one reason.
int refuse_non_folder(int dirFd, const char* name)
{
    int err = errno;
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    errno = err;
    return -1;
}

// One step of the walk: the folder `name` inside `dirFd`, never through a link.
int open_step(int dirFd, const char* name, bool bCreate)
{
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dirFd, name, flags);
    if (fd < 0 && errno == ENOENT && bCreate) {
        if (mkdirat(dirFd, name, 0755) != 0 && errno != EEXIST)
            return -1;
        fd = openat(dirFd, name, flags);
    }
    if (fd < 0)
        return errno == ENOENT ? -1 : refuse_non_folder(dirFd, name);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        return -1;
    }
    return fd;
}

HOST_Fd open_folder_openat2(const std::vector<std::string>& parts, size_t n)
{
    std::string rel;
    for (size_t i = 0; i < n; ++i)
        rel += (i ? "/" : "") + parts[i];
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return HOST_Fd(static_cast<int>(syscall(SYS_openat2, s_rootFd.get(), rel.c_str(), &how, sizeof how)));
}

// The folder made of the first `n` components, optionally created (0755).
HOST_Fd open_folder(const std::vector<std::string>& parts, size_t n, bool bCreate)
{
    if (!s_rootFd) {
        errno = ENOENT;
        return HOST_Fd();
    }
    if (n > 0 && !bCreate && s_bOpenat2.load(std::memory_order_relaxed)) {
        HOST_Fd fd = open_folder_openat2(parts, n);
        // ENOSYS: an older kernel; EPERM: a sandbox that filters the call.
        // The walk is as strict, only slower.
        if (fd || (errno != ENOSYS && errno != EPERM))
            return fd;
        s_bOpenat2 = false;
    }
    HOST_Fd cur = dup_root();
    for (size_t i = 0; i < n && cur; ++i)
        cur = HOST_Fd(open_step(cur.get(), parts[i].c_str(), bCreate));
    return cur;
}

// Where a box path lives: its folder and its last component ("." for the
// root itself).
struct BoxPlace {
    HOST_Fd folder;
    std::string name;
};

bool resolve(const char* boxPath, BoxPlace* place, bool bCreateFolders = false)
{
    std::vector<std::string> parts;
    if (!split_box_path(boxPath, &parts))
        return false;
    place->folder = open_folder(parts, parts.empty() ? 0 : parts.size() - 1, bCreateFolders);
    if (!place->folder)
        return false;
    place->name = parts.empty() ? "." : parts.back();
    return true;
}

// What O_DIRECTORY opens admit besides the public kinds.
constexpr unsigned kKindFolder = 1U << 8;

bool admitted(mode_t m, unsigned kinds)
{
    return (S_ISREG(m) && (kinds & HOST_KIND_FILE) != 0) || (S_ISFIFO(m) && (kinds & HOST_KIND_FIFO) != 0) ||
           (S_ISDIR(m) && (kinds & kKindFolder) != 0);
}

const char* kind_name(mode_t m)
{
    if (S_ISREG(m))
        return "a regular file";
    if (S_ISFIFO(m))
        return "a FIFO";
    if (S_ISDIR(m))
        return "a folder";
    if (S_ISSOCK(m))
        return "a socket";
    if (S_ISCHR(m))
        return "a character device";
    if (S_ISBLK(m))
        return "a block device";
    return "of unknown kind";
}

// The one open of a box file or stand-in at its place (see the top of this
// file). On a refusal for the kind, errno is HOST_EFTYPE (ELOOP for a link)
// and *pFound holds the kind that was found; otherwise *pFound stays 0.
int open_at_place(const BoxPlace& place, int flags, mode_t mode, unsigned kinds, mode_t* pFound)
{
    *pFound = 0;
    if ((flags & O_DIRECTORY) != 0)
        kinds = kKindFolder;
    const int fd = openat(place.folder.get(), place.name.c_str(),
                          flags | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, mode);
    struct stat st {};
    if (fd < 0) {
        // ENXIO: a FIFO nobody reads, or a socket; EISDIR: a folder opened
        // for writing; ENOTDIR: a file where a folder was asked for.
        const int err = errno;
        if (err == ELOOP) {
            *pFound = S_IFLNK;
        } else if ((err == ENXIO || err == EISDIR || err == ENOTDIR) &&
                   fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   !admitted(st.st_mode, kinds)) {
            *pFound = st.st_mode & S_IFMT;
            errno = HOST_EFTYPE;
            return -1;
        }
        errno = err;
        return -1;
    }
    HOST_Fd opened(fd);
    if (fstat(fd, &st) != 0)
        return -1;
    if (!admitted(st.st_mode, kinds)) {
        *pFound = st.st_mode & S_IFMT;
        errno = HOST_EFTYPE;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) {
        const int now = fcntl(fd, F_GETFL);
        if (now < 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0)
            return -1;
    }
    return opened.release();
}

int open_kind(const char* boxPath, int flags, mode_t mode, unsigned kinds, bool bCreateFolders, mode_t* pFound)
{
    *pFound = 0;
    BoxPlace place;
    if (!resolve(boxPath, &place, bCreateFolders)) {
        if (errno == ELOOP)
            *pFound = S_IFLNK;
        return -1;
    }
    return open_at_place(place, flags, mode, kinds, pFound);
}

std::string refusal_text(unsigned kinds, mode_t found)
{
    if (S_ISLNK(found))
        return "a link";
    const char* wanted = "not a folder";
    if (kinds == HOST_KIND_FILE)
        wanted = "not a regular file";
    else if (kinds == HOST_KIND_FIFO)
        wanted = "not a FIFO";
    else if (kinds == (HOST_KIND_FILE | HOST_KIND_FIFO))
        wanted = "not a regular file or FIFO";
    return std::string(wanted) + " (" + kind_name(found) + ")";
}

// open_kind, with refusals for the kind reported and a success clearing the
// path's earlier reports.
int open_reported(const char* boxPath, int flags, mode_t mode, unsigned kinds)
{
    mode_t found = 0;
    const int fd = open_kind(boxPath, flags, mode, kinds, false, &found);
    if (fd >= 0)
        HOST_ReportCleared(boxPath);
    else if (found != 0)
        HOST_Report(boxPath, refusal_text((flags & O_DIRECTORY) != 0 ? kKindFolder : kinds, found).c_str());
    return fd;
}

// A file of the host layer itself (a record, a stand-in it makes): the same
// open, never reported, since the report is itself such a file.
int open_own_file(const char* boxPath, int flags, mode_t mode, bool bCreateFolders)
{
    mode_t found = 0;
    return open_kind(boxPath, flags, mode, HOST_KIND_FILE, bCreateFolders, &found);
}

std::mutex s_reportMutex;
std::set<std::string> s_reported; // "path: reason" lines already reported
std::atomic<size_t> s_reportedCount{0};
std::atomic<HOST_REPORT_FN> s_reportHook{nullptr};

int make_dirs(const std::string& path)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

int fail(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
    return -1;
}

// A device stand-in is a plain file; creating one never touches a real device.
HOST_Fd make_plain_file(const char* boxPath, long long size)
{
    HOST_Fd fd(open_own_file(boxPath, O_RDWR | O_CREAT, 0644, false));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        errno = errno == HOST_EFTYPE ? EACCES : errno;
        return HOST_Fd();
    }
    // The stand-ins' sizes (the register window at most) fit a 32-bit off_t.
    if (size > 0 && st.st_size < size && ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return HOST_Fd();
    return fd;
}

// Gives the register pages their disk blocks (kept when already there).
int back_register_pages(int fd)
{
    for (uint32_t page : HOST_REGISTER_PAGES) {
        int err = posix_fallocate(fd, static_cast<off_t>(page), HOST_DEVMEM_PAGE);
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    return 0;
}

// RX_ROOT's text names a run root at all: set, and an absolute path.
int check_root_name(const char* dir, std::string* why)
{
    if (dir == nullptr || dir[0] == '\0')
        return fail(why, "RX_ROOT is not set: on a PC the decoder runs only inside a run root; make one first "
                         "with build/rx_mkroot DIR, then run RX_ROOT=DIR build/rx_main (scripts/run does both on "
                         "./run-root)");
    if (dir[0] != '/')
        return fail(why, std::string("RX_ROOT must be an absolute path: ") + dir);
    return 0;
}

// Whether the folder `dir` holds nothing (or is not there). False when it
// cannot be read, also part-way (a 32-bit program may find an entry whose
// numbers do not fit, EOVERFLOW): the checks of the root then tell why.
bool folder_empty(const char* dir)
{
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(dir), closedir);
    if (!folder)
        return errno == ENOENT;
    for (;;) {
        errno = 0;
        const dirent* ent = readdir(folder.get());
        if (ent == nullptr)
            return errno == 0;
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0)
            return false;
    }
}

// The lock of the run root (see HOST_ClaimRoot): open for the life of the
// process. A record lock belongs to the process and goes with the first close
// of any descriptor of its file, so nothing else ever opens this file.
constexpr const char kRootLock[] = "/.host/lock";
HOST_Fd s_lockFd;

// The process that holds the lock on `fd`: its id, 0 when the holder lies
// outside this process's view (another PID namespace), -1 when nobody holds
// it any more.
pid_t lock_holder(int fd)
{
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &lk) != 0 || lk.l_type == F_UNLCK)
        return -1;
    return lk.l_pid;
}

} // namespace

int HOST_SetRoot(const char* dir, std::string* why)
{
    if (check_root_name(dir, why) != 0)
        return -1;
    if (make_dirs(dir) != 0)
        return fail(why, std::string("cannot create the run root ") + dir + ": " + strerror(errno));
    char real[PATH_MAX];
    if (realpath(dir, real) == nullptr)
        return fail(why, std::string("cannot resolve the run root ") + dir + ": " + strerror(errno));
    if (strcmp(real, "/") == 0)
        return fail(why, "RX_ROOT may not be the machine's own root folder");
    HOST_Fd fd(open(real, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0)
        return fail(why, std::string("cannot open the run root ") + real + ": " + strerror(errno));
    if (st.st_uid != geteuid())
        return fail(why, std::string("the run root ") + real + " belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail(why, std::string("the run root ") + real + " is writable by other users");
    s_root = real;
    s_rootFd = std::move(fd);
    // What was reported belongs to the files of the former root.
    std::lock_guard<std::mutex> lock(s_reportMutex);
    s_reported.clear();
    s_reportedCount = 0;
    return 0;
}

int HOST_TakeStandardDescriptors(void)
{
    for (int fd = 0; fd <= 2; ++fd) {
        // open() takes the lowest free number: the missing one.
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return -1;
    }
    return 0;
}

namespace {

// Before every other initialiser of the program: objects made before main
// (the wakes' event descriptors among them) would otherwise take the
// missing numbers, and the log would then write into one of them. Linkers
// run a constructor with a priority before the program's static objects,
// whatever the order of the files. A failure here is told by HOST_Init.
__attribute__((constructor(101))) void take_standard_descriptors_first()
{
    (void)HOST_TakeStandardDescriptors();
}

} // namespace

int HOST_ClaimRoot(std::string* why)
{
    const char* dir = getenv("RX_ROOT");
    if (check_root_name(dir, why) != 0)
        return HOST_CLAIM_FAILED;
    // Looked at before anything is made: a root that is not there or holds
    // nothing is no box, and stays as it was.
    if (folder_empty(dir))
        return HOST_CLAIM_NOT_MADE;
    if (HOST_SetRoot(dir, why) != 0)
        return HOST_CLAIM_FAILED;
    // The lock's file is made by the first holder; a second process only
    // opens it, and so changes nothing in the root.
    HOST_Fd fd(open_own_file(kRootLock, O_RDWR | O_CREAT, 0644, true));
    if (!fd)
        return fail(why, "cannot open the lock of the run root " + s_root + kRootLock + ": " + strerror(errno));
    // The holder may end between a refused lock and the question who holds
    // it: then the lock is tried again.
    for (int i = 0; i < 10; ++i) {
        struct flock lk {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (fcntl(fd.get(), F_SETLK, &lk) == 0) {
            s_lockFd = std::move(fd);
            return HOST_CLAIM_OK;
        }
        if (errno != EAGAIN && errno != EACCES)
            return fail(why, "cannot lock the run root " + s_root + ": " + strerror(errno));
        const pid_t holder = lock_holder(fd.get());
        if (holder >= 0) {
            fail(why, "the run root " + s_root + " is in use by " +
                          (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")));
            return HOST_CLAIM_IN_USE;
        }
    }
    return fail(why, "cannot lock the run root " + s_root + ": its holders keep changing");
}

pid_t HOST_RootHolder(void)
{
    // A second descriptor of the lock file, closed, would let go of this
    // process's own lock: the holder asks nothing.
    if (s_lockFd)
        return getpid();
    HOST_Fd fd(open_own_file(kRootLock, O_RDONLY, 0, false));
    return fd ? lock_holder(fd.get()) : -1;
}

int HOST_Init(std::string* why)
{
    if (HOST_TakeStandardDescriptors() != 0)
        return fail(why, std::string("cannot take the standard descriptors: ") + strerror(errno));
    if (HOST_SetRoot(getenv("RX_ROOT"), why) != 0)
        return -1;
    static const char* const dirs[] = {"/.host", "/tmp", "/etc", "/dev", "/mnt/mtd", "/root", "/proc", "/sys"};
    std::vector<std::string> parts;
    for (const char* d : dirs) {
        split_box_path(d, &parts);
        if (!open_folder(parts, parts.size(), true))
            return fail(why, std::string("cannot create ") + s_root + d + ": " + strerror(errno));
    }
    HOST_Fd mem = make_plain_file("/dev/mem", HOST_DEVMEM_SIZE);
    if (!mem || !make_plain_file("/dev/watchdog", 0))
        return fail(why, "cannot create the device stand-ins under " + s_root + "/dev: " + strerror(errno));
    if (back_register_pages(mem.get()) != 0)
        return fail(why, "no room for the register pages of " + s_root + "/dev/mem: " + strerror(errno));
    return 0;
}

const std::string& HOST_Root()
{
    return s_root;
}

std::string HOST_Path(const char* boxPath)
{
    std::vector<std::string> parts;
    if (s_root.empty() || !split_box_path(boxPath, &parts))
        return std::string();
    std::string folder = s_root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        folder += "/" + parts[i];
        struct stat st {};
        if (lstat(folder.c_str(), &st) != 0)
            break;
        if (S_ISLNK(st.st_mode))
            return std::string();
    }
    return s_root + boxPath;
}

int HOST_OpenFile(const char* boxPath, int flags, mode_t mode)
{
    return open_reported(boxPath, flags, mode, HOST_KIND_FILE);
}

int HOST_OpenSpecial(const char* boxPath, int flags, unsigned kinds, mode_t mode)
{
    return open_reported(boxPath, flags, mode, kinds & (HOST_KIND_FILE | HOST_KIND_FIFO));
}

void HOST_Report(const char* boxPath, const char* why)
{
    const int saved = errno;
    std::string line = std::string(boxPath != nullptr ? boxPath : "") + ": " + (why != nullptr ? why : "");
    bool fresh;
    {
        std::lock_guard<std::mutex> lock(s_reportMutex);
        fresh = s_reported.insert(line).second;
        s_reportedCount = s_reported.size();
    }
    if (fresh) {
        HOST_Record("devices.log", line);
        if (HOST_REPORT_FN hook = s_reportHook.load())
            hook(line.c_str());
    }
    errno = saved;
}

void HOST_ReportCleared(const char* boxPath)
{
    if (boxPath == nullptr || s_reportedCount.load(std::memory_order_relaxed) == 0)
        return;
    const std::string prefix = std::string(boxPath) + ": ";
    std::lock_guard<std::mutex> lock(s_reportMutex);
    for (auto it = s_reported.lower_bound(prefix);
         it != s_reported.end() && it->compare(0, prefix.size(), prefix) == 0;)
        it = s_reported.erase(it);
    s_reportedCount = s_reported.size();
}

void HOST_SetReportHook(HOST_REPORT_FN pfnHook)
{
    s_reportHook = pfnHook;
}

FILE* HOST_FOpen(const char* boxPath, const char* mode)
{
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    bool bBoth = strchr(mode, '+') != nullptr;
    int flags = 0;
    switch (mode[0]) {
    case 'r':
        flags = bBoth ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        flags = (bBoth ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = (bBoth ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    HOST_Fd fd(HOST_OpenFile(boxPath, flags, 0644));
    if (!fd)
        return nullptr;
    FILE* fp = fdopen(fd.get(), mode);
    if (fp != nullptr)
        fd.release();
    return fp;
}

int HOST_Stat(const char* boxPath, struct stat* pstStat)
{
    BoxPlace place;
    if (!resolve(boxPath, &place))
        return -1;
    return fstatat(place.folder.get(), place.name.c_str(), pstStat, AT_SYMLINK_NOFOLLOW);
}

int HOST_ReadLink(const char* boxPath, std::string* target)
{
    BoxPlace place;
    if (!resolve(boxPath, &place))
        return -1;
    char buf[PATH_MAX];
    ssize_t n = readlinkat(place.folder.get(), place.name.c_str(), buf, sizeof buf);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) == sizeof buf) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target->assign(buf, static_cast<size_t>(n));
    return 0;
}

int HOST_MakeDir(const char* boxPath, mode_t mode)
{
    BoxPlace place;
    if (!resolve(boxPath, &place) || mkdirat(place.folder.get(), place.name.c_str(), mode) != 0)
        return -1;
    HOST_Fd made(openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return made && fchmod(made.get(), mode) == 0 ? 0 : -1;
}

int HOST_RemoveDir(const char* boxPath)
{
    BoxPlace place;
    if (!resolve(boxPath, &place))
        return -1;
    return unlinkat(place.folder.get(), place.name.c_str(), AT_REMOVEDIR);
}

int HOST_RemoveFile(const char* boxPath)
{
    BoxPlace place;
    if (!resolve(boxPath, &place))
        return -1;
    return unlinkat(place.folder.get(), place.name.c_str(), 0);
}

int HOST_MakeFifo(const char* boxPath, mode_t mode)
{
    BoxPlace place;
    if (!resolve(boxPath, &place))
        return -1;
    return mkfifoat(place.folder.get(), place.name.c_str(), mode);
}

int HOST_WatchOpens(int fd)
{
    HOST_Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch)
        return -1;
    // The descriptor's own link names the file whatever path it was opened
    // by, so no path is walked again.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (inotify_add_watch(watch.get(), self.c_str(), IN_OPEN) < 0)
        return -1;
    return watch.release();
}

void HOST_UseOpenat2(bool bUse)
{
    s_bOpenat2 = bUse;
}

std::string HOST_WorkPath(const char* relName)
{
    return std::string(HOST_BOX_WORKDIR) + "/" + relName;
}

std::string HOST_RecordPath(const char* name)
{
    if (s_root.empty())
        return std::string();
    return s_root + "/.host/" + name;
}

int HOST_OpenRecord(const char* name, int flags)
{
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return open_own_file(("/.host/" + std::string(name)).c_str(), flags, 0644, true);
}

void HOST_Record(const char* name, const std::string& line)
{
    HOST_Fd fd(HOST_OpenRecord(name, O_WRONLY | O_CREAT | O_APPEND));
    if (!fd)
        return;
    std::string text = line + "\n";
    ssize_t n = write(fd.get(), text.data(), text.size());
    (void)n;
}

std::string HOST_ReadRecord(const char* name)
{
    HOST_FILE_PTR fp(HOST_FOpen(("/.host/" + std::string(name)).c_str(), "r"));
    std::string text;
    if (!fp)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp.get())) > 0)
        text.append(buf, n);
    return text;
}

int HOST_SyncFile(int fd)
{
    constexpr long kMostMs = 10000;
    const long ms = std::min(atol(HOST_ReadRecord("file_sync_ms").c_str()), kMostMs);
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return fsync(fd);
}

namespace {

int copy_then_unlink(const BoxPlace& src, const BoxPlace& dst)
{
    mode_t found = 0;
    HOST_Fd in(open_at_place(src, O_RDONLY, 0, HOST_KIND_FILE, &found));
    struct stat st {};
    if (!in || fstat(in.get(), &st) != 0) {
        if (errno == HOST_EFTYPE)
            errno = EXDEV; // folders and special files do not move across file systems here
        return -1;
    }
    HOST_Fd out(open_at_place(dst, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777, HOST_KIND_FILE, &found));
    if (!out)
        return -1;
    if (HOST_CopyData(in.get(), out.get(), UINT64_MAX, nullptr) != HOST_COPY_OK || close(out.release()) != 0)
        return -1;
    return unlinkat(src.folder.get(), src.name.c_str(), 0);
}

// True when the place holds a symbolic link (errno ELOOP).
bool is_link(const BoxPlace& place)
{
    struct stat st {};
    if (fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return false;
    errno = ELOOP;
    return true;
}

} // namespace

int HOST_CopyData(int inFd, int outFd, uint64_t u64Max, uint64_t* pu64Copied)
{
    uint64_t u64Done = 0;
    int result = HOST_COPY_OK;
    char buf[8192];
    while (u64Done < u64Max) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, u64Max - u64Done));
        ssize_t n = read(inFd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            result = HOST_COPY_READ_FAILED;
        if (n <= 0)
            break;
        for (ssize_t put = 0; put < n;) {
            ssize_t w = write(outFd, buf + put, static_cast<size_t>(n - put));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = EIO;
                result = HOST_COPY_WRITE_FAILED;
                break;
            }
            put += w;
            u64Done += static_cast<uint64_t>(w);
        }
        if (result != HOST_COPY_OK)
            break;
    }
    if (pu64Copied != nullptr)
        *pu64Copied = u64Done;
    return result;
}

int HOST_Rename(const char* boxSrc, const char* boxDst)
{
    BoxPlace src;
    BoxPlace dst;
    if (!resolve(boxSrc, &src) || !resolve(boxDst, &dst) || is_link(src))
        return -1;
    return renameat(src.folder.get(), src.name.c_str(), dst.folder.get(), dst.name.c_str());
}

int HOST_Move(const char* boxSrc, const char* boxDst)
{
    HOST_Record("commands.log", std::string("mv ") + (boxSrc ? boxSrc : "") + " " + (boxDst ? boxDst : ""));
    BoxPlace src;
    BoxPlace dst;
    if (!resolve(boxSrc, &src) || !resolve(boxDst, &dst) || is_link(src) || is_link(dst))
        return -1;
    struct stat st {};
    if (fstatat(dst.folder.get(), dst.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        // "mv FILE FOLDER" puts the file into the folder.
        HOST_Fd into(openat(dst.folder.get(), dst.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!into)
            return -1;
        dst.folder = std::move(into);
        dst.name = src.name;
        if (is_link(dst))
            return -1;
    }
    // A link planted between the checks and the rename is replaced, not
    // followed: rename never resolves its last components.
    if (renameat(src.folder.get(), src.name.c_str(), dst.folder.get(), dst.name.c_str()) == 0)
        return 0;
    if (errno != EXDEV)
        return -1;
    return copy_then_unlink(src, dst);
}
