// Host layer: the run root (see host_root.h).
//
// The root is set once at start (HOST_Init from RX_ROOT, or HOST_SetRoot from a
// test) before any other thread exists, and only read afterwards.
#include "platform/host_root.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string s_root;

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

// A device stand-in is a plain file; creating one never touches a real device.
int make_plain_file(const std::string& path, long long size)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st {};
    int ret = fstat(fd, &st);
    if (ret == 0 && !S_ISREG(st.st_mode))
        ret = -1;
    if (ret == 0 && size > 0 && st.st_size < size)
        ret = ftruncate(fd, size);
    close(fd);
    return ret;
}

} // namespace

int HOST_SetRoot(const char* dir, std::string* why)
{
    if (dir == nullptr || dir[0] == '\0') {
        if (why)
            *why = "RX_ROOT is not set: the decoder runs on a PC only inside a run root "
                   "(for example RX_ROOT=$(mktemp -d))";
        return -1;
    }
    if (dir[0] != '/') {
        if (why)
            *why = std::string("RX_ROOT must be an absolute path: ") + dir;
        return -1;
    }
    if (make_dirs(dir) != 0) {
        if (why)
            *why = std::string("cannot create the run root ") + dir + ": " + strerror(errno);
        return -1;
    }
    char real[PATH_MAX];
    if (realpath(dir, real) == nullptr) {
        if (why)
            *why = std::string("cannot resolve the run root ") + dir + ": " + strerror(errno);
        return -1;
    }
    if (strcmp(real, "/") == 0) {
        if (why)
            *why = "RX_ROOT may not be the machine's own root folder";
        return -1;
    }
    s_root = real;
    return 0;
}

int HOST_Init(std::string* why)
{
    if (HOST_SetRoot(getenv("RX_ROOT"), why) != 0)
        return -1;
    static const char* const dirs[] = {"/.host", "/tmp", "/etc", "/dev", "/mnt/mtd", "/root", "/proc", "/sys"};
    for (const char* d : dirs) {
        if (make_dirs(s_root + d) != 0) {
            if (why)
                *why = std::string("cannot create ") + s_root + d + ": " + strerror(errno);
            return -1;
        }
    }
    if (make_plain_file(s_root + "/dev/mem", HOST_DEVMEM_SIZE) != 0 ||
        make_plain_file(s_root + "/dev/watchdog", 0) != 0) {
        if (why)
            *why = "cannot create the device stand-ins under " + s_root + "/dev";
        return -1;
    }
    return 0;
}

const std::string& HOST_Root()
{
    return s_root;
}

std::string HOST_Path(const char* boxPath)
{
    if (s_root.empty() || boxPath == nullptr || boxPath[0] != '/')
        return std::string();
    return s_root + boxPath;
}

std::string HOST_RecordPath(const char* name)
{
    if (s_root.empty())
        return std::string();
    return s_root + "/.host/" + name;
}

void HOST_Record(const char* name, const std::string& line)
{
    std::string path = HOST_RecordPath(name);
    if (path.empty())
        return;
    make_dirs(s_root + "/.host");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

namespace {

int copy_then_unlink(const std::string& src, const std::string& dst)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return -1;
    }
    char buf[8192];
    ssize_t n;
    int ret = 0;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            ret = -1;
            break;
        }
    }
    if (n < 0)
        ret = -1;
    close(in);
    if (close(out) != 0)
        ret = -1;
    return ret == 0 ? unlink(src.c_str()) : -1;
}

} // namespace

int HOST_Move(const char* boxSrc, const char* boxDst)
{
    HOST_Record("commands.log", std::string("mv ") + boxSrc + " " + boxDst);
    std::string src = HOST_Path(boxSrc);
    std::string dst = HOST_Path(boxDst);
    if (src.empty() || dst.empty())
        return -1;
    struct stat st {};
    if (stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const char* base = strrchr(boxSrc, '/');
        dst += base ? base : "/";
    }
    if (rename(src.c_str(), dst.c_str()) == 0)
        return 0;
    if (errno != EXDEV)
        return -1;
    return copy_then_unlink(src, dst);
}
