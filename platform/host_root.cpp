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
#include "platform/host_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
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

int open_beneath(const char* boxPath, int flags, mode_t mode, bool bCreateFolders)
{
    BoxPlace place;
    if (!resolve(boxPath, &place, bCreateFolders))
        return -1;
    return openat(place.folder.get(), place.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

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
    HOST_Fd fd(open_beneath(boxPath, O_RDWR | O_CREAT | O_NONBLOCK, 0644, false));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0)
        return HOST_Fd();
    if (!S_ISREG(st.st_mode) || (size > 0 && st.st_size < size && ftruncate(fd.get(), size) != 0)) {
        errno = S_ISREG(st.st_mode) ? errno : EACCES;
        return HOST_Fd();
    }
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

} // namespace

int HOST_SetRoot(const char* dir, std::string* why)
{
    if (dir == nullptr || dir[0] == '\0')
        return fail(why, "RX_ROOT is not set: the decoder runs on a PC only inside a run root "
                         "(for example RX_ROOT=$(mktemp -d))");
    if (dir[0] != '/')
        return fail(why, std::string("RX_ROOT must be an absolute path: ") + dir);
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
    return 0;
}

int HOST_Init(std::string* why)
{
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
    return open_beneath(boxPath, flags, mode, false);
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

void HOST_Record(const char* name, const std::string& line)
{
    HOST_Fd fd(open_beneath(("/.host/" + std::string(name)).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644, true));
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

namespace {

int copy_then_unlink(const BoxPlace& src, const BoxPlace& dst)
{
    HOST_Fd in(openat(src.folder.get(), src.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in || fstat(in.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EXDEV; // folders and special files do not move across file systems here
        return -1;
    }
    HOST_Fd out(openat(dst.folder.get(), dst.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       st.st_mode & 0777));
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
