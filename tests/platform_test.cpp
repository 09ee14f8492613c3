// The host layer: run root, runner, device stand-ins and interface mapping.
#include "platform/host_dev.h"
#include "platform/host_net.h"
#include "platform/host_root.h"
#include "platform/host_runner.h"
#include "tests/support/bind_probe.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <linux/watchdog.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void write_file(const std::string& path, const std::string& text)
{
    FILE* fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr) << path;
    fputs(text.c_str(), fp);
    fclose(fp);
}

// Replaces the folder or file at a box path by a link to `target`.
void plant_link(const TestRunRoot& root, const char* boxPath, const std::string& target)
{
    RunProgram({"rm", "-rf", root.path(boxPath)});
    ASSERT_EQ(symlink(target.c_str(), root.path(boxPath).c_str()), 0) << boxPath;
}

// Runs `body` in a child process with a mount namespace of its own, so that
// what it mounts (a small tmpfs to fill up, a second file system for a move)
// ends with it and never reaches the machine. Returns the child's wait status,
// or -1 where this machine allows no mount namespace.
int run_in_mount_namespace(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            // Without privileges: a user namespace in which this user is root.
            uid_t uid = getuid();
            gid_t gid = getgid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                _exit(77);
            if (FILE* groups = fopen("/proc/self/setgroups", "w")) {
                fputs("deny", groups);
                fclose(groups);
            }
            FILE* fp = fopen("/proc/self/uid_map", "w");
            if (fp == nullptr || fprintf(fp, "%d %d 1\n", uid, uid) < 0 || fclose(fp) != 0)
                _exit(77);
            fp = fopen("/proc/self/gid_map", "w");
            if (fp != nullptr) {
                fprintf(fp, "%d %d 1\n", gid, gid);
                fclose(fp);
            }
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 77 ? -1 : status;
}

std::string describe(int status)
{
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// Writes until the file system is full.
void fill_up(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    static char block[65536];
    while (fd >= 0 && write(fd, block, sizeof block) > 0) {
    }
    while (fd >= 0 && write(fd, block, 1) > 0) {
    }
    close(fd);
}

} // namespace

TEST(HostRoot, RefusesMissingRelativeAndMachineRoot)
{
    std::string why;
    EXPECT_EQ(HOST_SetRoot(nullptr, &why), -1);
    EXPECT_NE(why.find("RX_ROOT is not set"), std::string::npos);
    EXPECT_EQ(HOST_SetRoot("relative/dir", &why), -1);
    EXPECT_EQ(HOST_SetRoot("/", &why), -1);
    EXPECT_EQ(HOST_SetRoot("/tmp/..", &why), -1);
}

TEST(HostRoot, BoxPathsResolveUnderTheRoot)
{
    TestRunRoot root;
    EXPECT_EQ(HOST_Path("/etc/app.ini"), root.dir() + "/etc/app.ini");
    EXPECT_EQ(HOST_Path("etc/app.ini"), "");
    EXPECT_EQ(HOST_Path(nullptr), "");
    // The board's device stand-ins exist as plain files.
    struct stat st {};
    ASSERT_EQ(stat(root.path("/dev/mem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GE(st.st_size, HOST_DEVMEM_SIZE);
    EXPECT_TRUE(root.exists("/dev/watchdog"));
}

TEST(HostRoot, DotDotIsRefusedInEveryBoxPath)
{
    TestRunRoot root;
    for (const char* path : {"/..", "/../etc/passwd", "/etc/../../x", "/tmp/a/..", "/mnt/mtd/../../.."}) {
        EXPECT_EQ(HOST_Path(path), "") << path;
        errno = 0;
        EXPECT_EQ(HOST_OpenFile(path, O_RDONLY), -1) << path;
        EXPECT_EQ(errno, EINVAL) << path;
    }
    EXPECT_EQ(HOST_Path("/tmp/..hidden"), root.dir() + "/tmp/..hidden") << "only a whole \"..\" component";
    EXPECT_EQ(HOST_Path("/tmp/./x"), root.dir() + "/tmp/./x");
}

TEST(HostRoot, RefusesARootThatOthersCanWriteOrOwn)
{
    TestFolder base;
    struct Case {
        mode_t mode;
        uid_t owner;
        const char* why;
    };
    const Case cases[] = {
        {0700, geteuid(), nullptr},
        {0755, geteuid(), nullptr},
        {0775, geteuid(), "writable by other users"},
        {0757, geteuid(), "writable by other users"},
        {01777, geteuid(), "writable by other users"},
        {0700, geteuid() + 1, "belongs to another user"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string dir = base.path(std::to_string(n++));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        if (c.owner != geteuid() && chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)) != 0)
            continue; // only a privileged run can give a folder away
        std::string why;
        EXPECT_EQ(HOST_SetRoot(dir.c_str(), &why), c.why ? -1 : 0) << dir << " " << why;
        if (c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

TEST(HostRoot, DeviceStandInsMustBePlainFiles)
{
    TestRunRoot root;
    unlink(root.path("/dev/mem").c_str());
    ASSERT_EQ(symlink("/dev/null", root.path("/dev/mem").c_str()), 0);
    EXPECT_EQ(HOST_Open("/dev/mem", O_RDWR), -1);
}

TEST(HostRoot, MoveRecordsTheCommandAndStaysInTheRoot)
{
    TestRunRoot root;
    root.write("/root/Video-over-IP.jpg", "picture");
    ASSERT_EQ(HOST_Move("/root/Video-over-IP.jpg", "/mnt/mtd"), 0);
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), "picture");
    EXPECT_FALSE(root.exists("/root/Video-over-IP.jpg"));
    EXPECT_EQ(root.read("/.host/commands.log"), "mv /root/Video-over-IP.jpg /mnt/mtd\n");
}

// Both ends of a move are below the root and neither end is a link; rename
// and, across file systems, the copy open nothing through a link.
TEST(HostRoot, MovesRefuseALinkAtEitherEnd)
{
    TestRunRoot root;
    TestFolder outside;
    write_file(outside.path("passwd"), "outside");
    write_file(outside.path("Video-over-IP.jpg"), "outside");

    struct Case {
        const char* linkAt; // box path replaced by a link
        std::string target;
        const char* src;
        const char* dst;
    };
    const Case cases[] = {
        {"/etc/passwd", outside.dir(), "/mnt/mtd/passwd", "/etc/passwd"},
        {"/etc/passwd", outside.path("passwd"), "/mnt/mtd/passwd", "/etc/passwd"},
        {"/mnt/mtd/Video-over-IP.jpg", outside.path("Video-over-IP.jpg"), "/root/Video-over-IP.jpg", "/mnt/mtd"},
        {"/mnt/mtd/passwd", outside.path("passwd"), "/mnt/mtd/passwd", "/etc/passwd"},
    };
    for (const Case& c : cases) {
        root.write("/mnt/mtd/passwd", "box");
        root.write("/root/Video-over-IP.jpg", "box");
        plant_link(root, c.linkAt, c.target);
        errno = 0;
        EXPECT_EQ(HOST_Move(c.src, c.dst), -1) << c.linkAt;
        EXPECT_EQ(errno, ELOOP) << c.linkAt;
        EXPECT_EQ(ReadFileText(outside.path("passwd")), "outside");
        EXPECT_EQ(ReadFileText(outside.path("Video-over-IP.jpg")), "outside");
        unlink(root.path(c.linkAt).c_str());
    }
    EXPECT_EQ(ReadFileText(root.path("/etc/passwd")), "") << "nothing read from outside";

    root.write("/mnt/mtd/passwd", "box");

    ASSERT_EQ(HOST_Move("/mnt/mtd/passwd", "/etc/passwd"), 0) << "without links the move works";
    EXPECT_EQ(root.read("/etc/passwd"), "box");
}

TEST(HostRoot, MoveAcrossFileSystemsCopiesWithoutFollowingLinks)
{
    TestRunRoot root;
    TestFolder outside;
    write_file(outside.path("Video-over-IP.jpg"), "outside");
    std::string mtd = root.path("/mnt/mtd");
    int status = run_in_mount_namespace([&] {
        std::string why;
        if (mount("tmpfs", mtd.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
            return 77;
        // A descriptor taken before the namespace was made would not see the mount.
        if (HOST_SetRoot(root.dir().c_str(), &why) != 0)
            return 3;
        root.write("/root/Video-over-IP.jpg", "box");
        symlink(outside.path("Video-over-IP.jpg").c_str(), (mtd + "/Video-over-IP.jpg").c_str());
        if (HOST_Move("/root/Video-over-IP.jpg", "/mnt/mtd") != -1 || errno != ELOOP)
            return 1;
        unlink((mtd + "/Video-over-IP.jpg").c_str());
        if (HOST_Move("/root/Video-over-IP.jpg", "/mnt/mtd") != 0 || root.read("/mnt/mtd/Video-over-IP.jpg") != "box" ||
            root.exists("/root/Video-over-IP.jpg"))
            return 2;
        return 0;
    });
    if (status == -1)
        GTEST_SKIP() << "no mount namespace on this machine";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    EXPECT_EQ(ReadFileText(outside.path("Video-over-IP.jpg")), "outside");
}

TEST(HostRoot, BothResolversRefuseLinkedFolders)
{
    TestRunRoot root;
    TestFolder outside;
    write_file(outside.path("app.ini"), "outside");
    ASSERT_EQ(symlink(outside.dir().c_str(), root.path("/etc/linked").c_str()), 0);
    ASSERT_EQ(symlink("../tmp", root.path("/etc/inside").c_str()), 0);
    root.write("/tmp/app.ini", "inside");
    for (bool openat2 : {true, false}) {
        HOST_UseOpenat2(openat2);
        for (const char* path : {"/etc/linked/app.ini", "/etc/inside/app.ini"}) {
            errno = 0;
            EXPECT_EQ(HOST_OpenFile(path, O_RDONLY), -1) << path;
            EXPECT_EQ(errno, ELOOP) << path << (openat2 ? " openat2" : " walk");
            EXPECT_EQ(HOST_FOpen(path, "w"), nullptr) << path;
            struct stat st {};
            EXPECT_EQ(HOST_Stat(path, &st), -1) << path;
            EXPECT_EQ(HOST_Path(path), "") << path;
        }
        EXPECT_EQ(HOST_OpenFile("/etc/linked", O_RDONLY), -1) << "nor is the link itself opened";
        HOST_FILE_PTR fp(HOST_FOpen("/tmp/app.ini", "r"));
        ASSERT_TRUE(fp);
        char text[16] = {0};
        EXPECT_GT(fread(text, 1, sizeof text - 1, fp.get()), 0u);
        EXPECT_STREQ(text, "inside");
    }
    EXPECT_EQ(ReadFileText(outside.path("app.ini")), "outside");
}

namespace {

// Runs `open` on a thread of its own; false when it did not return within ten
// seconds (it waited on the FIFO at `fifo`, which is then opened at both ends
// so that the thread can end).
bool returns_without_waiting(const std::function<void()>& open, const std::string& fifo)
{
    auto done = std::async(std::launch::async, open);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        return true;
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    done.wait();
    if (fd >= 0)
        close(fd);
    return false;
}

// A listening UNIX socket at `path`; -1 when none can be made.
int make_socket_file(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Whatever lies at a box file's place besides a regular file is refused at
// once, in every open mode, and reported once per path and reason: a FIFO
// without a writer or reader never holds the caller.
TEST(HostRoot, BoxFilesOpenOnlyAsRegularFilesAndNeverWait)
{
    TestRunRoot root;
    const char* box = "/tmp/snap.jpg";
    const std::string at = root.path(box);
    root.write("/tmp/inside", "x");
    int sock = -1;
    struct Case {
        const char* what;
        std::function<bool()> plant;
        int err;
        const char* reported;
    };
    const Case cases[] = {
        {"FIFO", [&] { return mkfifo(at.c_str(), 0644) == 0; }, HOST_EFTYPE, "not a regular file (a FIFO)"},
        {"socket", [&] { return (sock = make_socket_file(at)) >= 0; }, HOST_EFTYPE, "not a regular file (a socket)"},
        {"folder", [&] { return mkdir(at.c_str(), 0755) == 0; }, HOST_EFTYPE, "not a regular file (a folder)"},
        {"link", [&] { return symlink(root.path("/tmp/inside").c_str(), at.c_str()) == 0; }, ELOOP, "a link"},
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunProgram({"rm", "-rf", at});
        ASSERT_TRUE(c.plant());
        for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_APPEND}) {
            int fd = 0;
            int err = 0;
            ASSERT_TRUE(returns_without_waiting(
                [&] {
                    fd = HOST_OpenFile(box, flags);
                    err = errno;
                },
                at))
                << "flags " << flags;
            EXPECT_EQ(fd, -1) << "flags " << flags;
            EXPECT_EQ(err, c.err) << "flags " << flags;
        }
        FILE* fp = nullptr;
        ASSERT_TRUE(returns_without_waiting([&] { fp = HOST_FOpen(box, "r"); }, at));
        EXPECT_EQ(fp, nullptr);
        expected += std::string(box) + ": " + c.reported + "\n";
        EXPECT_EQ(root.read("/.host/devices.log"), expected) << "once, however often it was met";
        if (sock >= 0)
            close(sock);
        sock = -1;
    }

    // A regular file opens; O_NONBLOCK stays only where it was asked for, and
    // a fault met after a good open is reported again.
    RunProgram({"rm", "-rf", at});
    root.write(box, "jpeg");
    for (int flags : {O_RDONLY, O_RDWR | O_NONBLOCK}) {
        HOST_Fd fd(HOST_OpenFile(box, flags));
        ASSERT_TRUE(fd);
        EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, flags & O_NONBLOCK);
    }
    HOST_Fd folder(HOST_OpenFile("/tmp", O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(folder) << "a folder opens where one is asked for";
    RunProgram({"rm", "-f", at});
    ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
    EXPECT_EQ(HOST_OpenFile(box, O_RDONLY), -1);
    EXPECT_EQ(root.read("/.host/devices.log"), expected + box + ": not a regular file (a FIFO)\n");
}

// A named pipe opened on purpose: only a FIFO, never waiting for its other
// end; its reads wait only where the caller asks for it.
TEST(HostRoot, PipesOpenOnlyWhereOneIsMeant)
{
    TestRunRoot root;
    const char* box = "/mnt/mtd/fifodeamon";
    const std::string at = root.path(box);
    ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    int fd = -1;
    ASSERT_TRUE(returns_without_waiting([&] { fd = HOST_OpenSpecial(box, O_RDONLY, HOST_KIND_FIFO); }, at));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads wait, as asked";
    close(fd);
    int err = 0;
    ASSERT_TRUE(returns_without_waiting(
        [&] {
            fd = HOST_OpenSpecial(box, O_WRONLY, HOST_KIND_FIFO);
            err = errno;
        },
        at));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, ENXIO) << "nobody reads it";

    unlink(at.c_str());
    root.write(box, "");
    EXPECT_EQ(HOST_OpenSpecial(box, O_WRONLY | O_NONBLOCK, HOST_KIND_FIFO), -1);
    EXPECT_EQ(errno, HOST_EFTYPE);
    EXPECT_EQ(root.read("/.host/devices.log"), std::string(box) + ": not a FIFO (a regular file)\n");

    // The host layer's own records never wait either.
    ASSERT_EQ(unlink(root.path("/.host/commands.log").c_str()) == 0 || errno == ENOENT, true);
    ASSERT_EQ(mkfifo(root.path("/.host/commands.log").c_str(), 0600), 0);
    EXPECT_TRUE(returns_without_waiting([] { HOST_System("true"); }, root.path("/.host/commands.log")));
}

TEST(HostRoot, MakeDirSetsTheModeWhateverTheUmask)
{
    TestRunRoot root;
    mode_t old = umask(0);
    EXPECT_EQ(HOST_MakeDir("/root/a", 0755), 0);
    umask(077);
    EXPECT_EQ(HOST_MakeDir("/root/b", 0755), 0);
    umask(old);
    for (const char* path : {"/root/a", "/root/b"}) {
        struct stat st {};
        ASSERT_EQ(HOST_Stat(path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
    }
    EXPECT_EQ(HOST_MakeDir("/root/a", 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(HOST_RemoveDir("/root/a"), 0);
    EXPECT_FALSE(root.exists("/root/a"));
}

// The register pages are given their disk blocks when the root is made, so a
// register write on a full disk works instead of ending the process with
// SIGBUS; a disk already full then is refused at start with a message.
TEST(HostRegisters, PagesAreBackedBeforeTheDiskFills)
{
    TestFolder disk;
    int status = run_in_mount_namespace([&] {
        if (mount("tmpfs", disk.dir().c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
            return 77;
        std::string why;
        if (HOST_SetRoot((disk.dir() + "/root").c_str(), &why) != 0 ||
            setenv("RX_ROOT", (disk.dir() + "/root").c_str(), 1) != 0 || HOST_Init(&why) != 0) {
            fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        struct stat st {};
        if (HOST_Stat("/dev/mem", &st) != 0 || st.st_size < HOST_DEVMEM_SIZE ||
            st.st_blocks * 512 > static_cast<long long>(sizeof HOST_REGISTER_PAGES / sizeof(uint32_t)) * 4096 * 2)
            return 2; // sparse: only the register pages take disk room
        fill_up(disk.dir() + "/filler");
        HOST_Fd fd(HOST_Open("/dev/mem", O_RDWR | O_SYNC));
        for (uint32_t page : HOST_REGISTER_PAGES) {
            void* p = mmap(nullptr, HOST_DEVMEM_PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), page);
            if (p == MAP_FAILED)
                return 3;
            static_cast<volatile uint32_t*>(p)[3] = page; // SIGBUS here on an unbacked page
            munmap(p, HOST_DEVMEM_PAGE);
        }
        return 0;
    });
    if (status == -1)
        GTEST_SKIP() << "no mount namespace on this machine";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);

    status = run_in_mount_namespace([&] {
        if (mount("tmpfs", disk.dir().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            return 77;
        fill_up(disk.dir() + "/filler");
        std::string why;
        setenv("RX_ROOT", (disk.dir() + "/root").c_str(), 1);
        if (HOST_Init(&why) != -1 || why.find("no room for the register pages") == std::string::npos) {
            fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

TEST(HostDev, UartPathMayLinkOnlyToAPseudoTerminal)
{
    TestRunRoot root;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ASSERT_EQ(symlink(ptsname(master), root.path("/dev/ttyAMA1").c_str()), 0);
    int fd = HOST_Open("/dev/ttyAMA1", O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << strerror(errno);
    close(fd);
    close(master);

    TestFolder outside;
    write_file(outside.path("tty"), "outside");
    for (std::string target :
         {outside.path("tty"), std::string("/dev/null"), std::string("/dev/pts/../null"), std::string("/dev/pts/")}) {
        unlink(root.path("/dev/ttyAMA1").c_str());
        ASSERT_EQ(symlink(target.c_str(), root.path("/dev/ttyAMA1").c_str()), 0);
        EXPECT_EQ(HOST_Open("/dev/ttyAMA1", O_RDWR | O_NOCTTY), -1) << target;
    }
}

TEST(HostRunner, RecordsCommandsAndReturnsScriptedResults)
{
    TestRunRoot root;
    HOST_ScriptCommand("false", 3);
    EXPECT_EQ(HOST_System("true now"), 0);
    EXPECT_EQ(HOST_System("false x"), 3 << 8);
    root.write("/.host/script", "7\tudhcpc\tlease 1\\nlease 2\n");
    FILE* fp = HOST_Popen("udhcpc -i eth0", "r");
    ASSERT_NE(fp, nullptr);
    char line[32];
    ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "lease 1\n");
    ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "lease 2");
    EXPECT_EQ(HOST_Pclose(fp), 7 << 8);
    EXPECT_EQ(root.read("/.host/commands.log"), "true now\nfalse x\nudhcpc -i eth0\n");
    EXPECT_EQ(HOST_System(nullptr), -1);
}

TEST(HostRunner, ArgumentVectorsAreRecordedQuoted)
{
    TestRunRoot root;
    HOST_ScriptCommand("hostname 'a b'", 4);
    struct Case {
        std::vector<const char*> argv;
        const char* line;
    };
    const Case cases[] = {
        {{"hostname", "box-1.local"}, "hostname box-1.local"},
        {{"hostname", "a b"}, "hostname 'a b'"},
        {{"hostname", "x; reboot"}, "hostname 'x; reboot'"},
        {{"hostname", "it's $(id)"}, "hostname 'it'\\''s $(id)'"},
        {{"hostname", ""}, "hostname ''"},
        {{"hostname", "a\nreboot"}, "hostname $'a\\nreboot'"},
        {{"hostname", "q'\t\x01\\"}, "hostname $'q\\'\\t\\x01\\\\'"},
    };
    std::string expected;
    for (const Case& c : cases) {
        std::vector<const char*> argv = c.argv;
        argv.push_back(nullptr);
        int status = HOST_SystemArgv(argv.data());
        EXPECT_EQ(status, strcmp(c.line, "hostname 'a b'") == 0 ? 4 << 8 : 0) << c.line;
        expected += std::string(c.line) + "\n";
    }
    const char* const udhcpc[] = {"udhcpc", "-i", "eth0", nullptr};
    HOST_ScriptCommand("udhcpc -i eth0", 0, "lease");
    FILE* fp = HOST_PopenArgv(udhcpc, "r");
    ASSERT_NE(fp, nullptr);
    char line[16] = {0};
    EXPECT_NE(fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "lease");
    HOST_Pclose(fp);
    expected += "udhcpc -i eth0\n";
    EXPECT_EQ(root.read("/.host/commands.log"), expected);

    const char* const none[] = {nullptr};
    EXPECT_EQ(HOST_SystemArgv(none), -1);
    EXPECT_EQ(HOST_SystemArgv(nullptr), -1);
    EXPECT_EQ(HOST_PopenArgv(none, "r"), nullptr);
}

TEST(HostRunner, StreamsMakeNoFileInTheMachinesTmp)
{
    TestRunRoot root;
    for (const char* mode : {"r", "w"}) {
        FILE* fp = HOST_Popen("killall -9 WebUpdate", mode);
        ASSERT_NE(fp, nullptr);
        char target[256] = {0};
        std::string link = "/proc/self/fd/" + std::to_string(fileno(fp));
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(strncmp(target, "/memfd:", 7), 0) << target;
        HOST_Pclose(fp);
    }
}

TEST(HostRunner, RebootIsRecordedAsABoardReset)
{
    TestRunRoot root;
    HOST_System("reboot -d 1 &");
    EXPECT_EQ(HOST_BoardResets(), "reboot command: reboot -d 1 &\n");
}

TEST(HostWatchdog, KeepsTimeoutFeedsAndRecordsAnArmedClose)
{
    TestRunRoot root;
    int fd = HOST_Open("/dev/watchdog", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HOST_Open("/dev/watchdog", O_RDWR), -1) << "one opener at a time";
    int timeout = 5;
    int opts = WDIOS_ENABLECARD;
    EXPECT_EQ(HOST_Ioctl(fd, WDIOC_SETTIMEOUT, &timeout), 0);
    EXPECT_EQ(HOST_Ioctl(fd, WDIOC_SETOPTIONS, &opts), 0);
    EXPECT_EQ(HOST_Ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
    EXPECT_EQ(HOST_Ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
    HOST_WDT_STATE_S st = HOST_WdtState();
    EXPECT_EQ(st.s32Timeout, 5);
    EXPECT_EQ(st.bEnabled, 1);
    EXPECT_EQ(st.s64Feeds, 2);
    EXPECT_EQ(root.read("/.host/watchdog"), "open=1 timeout=5 enabled=1 opens=1 feeds=2\n");
    // A feed rewrites only the count; its growing digits leave nothing behind.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(HOST_Ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
    EXPECT_EQ(root.read("/.host/watchdog"), "open=1 timeout=5 enabled=1 opens=1 feeds=10\n");
    EXPECT_EQ(HOST_Close(fd), 0);
    EXPECT_EQ(HOST_BoardResets(), "watchdog closed while armed: board resets in 5 s\n");
}

TEST(HostNet, Eth0StandsForRxIfaceWithAFallbackMac)
{
    unsetenv("RX_IFACE");
    EXPECT_EQ(HOST_IfaceName("eth0"), "lo");
    EXPECT_EQ(HOST_IfaceName("wlan0"), "wlan0");
    setenv("RX_IFACE", "lo", 1);
    unsigned char mac[6];
    unsetenv("RX_MAC");
    ASSERT_EQ(HOST_IfaceGetMac("eth0", mac), 0);
    const unsigned char fallback[6] = {0x02, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(memcmp(mac, fallback, 6), 0);
    setenv("RX_MAC", "00:11:22:aa:bb:cc", 1);
    ASSERT_EQ(HOST_IfaceGetMac("eth0", mac), 0);
    const unsigned char given[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(memcmp(mac, given, 6), 0);
    setenv("RX_MAC", "00:00:00:00:00:00", 1);
    ASSERT_EQ(HOST_IfaceGetMac("eth0", mac), 0);
    EXPECT_EQ(memcmp(mac, fallback, 6), 0) << "an all-zero MAC means 'no source' and is never used";
    setenv("RX_IFACE", "rxnosuchif0", 1);
    EXPECT_EQ(HOST_IfaceGetMac("eth0", mac), -1);
}

namespace {

const char kGroup[] = "239.255.255.250";

// The box's listeners on the loopback interface of a namespace of their own.
class HostListen : public LoopbackLanInProcessTest {
  protected:
    void SetUp() override
    {
        setenv("RX_IFACE", "lo", 1);
        LoopbackLanInProcessTest::SetUp();
    }
};

sockaddr_in bound_address(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

uint16_t bound_port(int fd)
{
    return ntohs(bound_address(fd).sin_port);
}

void send_text(int fd, const char* address, uint16_t port, const std::string& text)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
}

// The next datagram on `fd`, waiting for it up to 5 s.
std::string next_text(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char buf[64] = {0};
    if (poll(&p, 1, 5000) != 1)
        return "<none>";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

// Whether a TCP connection on local port `port` is in TIME_WAIT (state 06 in
// the kernel's table: "sl local_address rem_address st ...").
bool time_wait_on(uint16_t port)
{
    char local[8];
    snprintf(local, sizeof local, ":%04X", port);
    std::istringstream table(ReadFileText("/proc/thread-self/net/tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sl, localAddress, remote, state;
        fields >> sl >> localAddress >> remote >> state;
        if (localAddress.size() > 5 && localAddress.compare(localAddress.size() - 5, 5, local) == 0 && state == "06")
            return true;
    }
    return false;
}

} // namespace

// Neither as root nor as another user, with no option, SO_REUSEADDR or
// SO_REUSEPORT, at the box's address or the wildcard one, does a second socket
// bind beside a UDP or TCP listener of the box.
TEST_F(HostListen, NoSecondSocketBindsBesideAListener)
{
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        HOST_Fd listener(HOST_ListenSocket("eth0", type, 0));
        ASSERT_TRUE(listener) << strerror(errno);
        EXPECT_EQ(bound_address(listener.get()).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        for (uid_t uid : {uid_t{0}, kProbeNobody})
            for (const char* address : {"127.0.0.1", ""})
                for (int option : {0, SO_REUSEADDR, SO_REUSEPORT}) {
                    const BindProbe probe{type, address, bound_port(listener.get()), option};
                    EXPECT_EQ(ProbeBind(probe, uid), EADDRINUSE) << ProbeText(probe, uid);
                }
    }
}

// The group's socket is shared between sockets of the same user bound to the
// group, each of which gets every group datagram, and takes nothing sent to
// the box's own address.
TEST_F(HostListen, OnlyTheGroupIsSharedAndOnlyWithTheSameUser)
{
    HOST_Fd box(HOST_ListenSocket("eth0", SOCK_DGRAM, 0));
    ASSERT_TRUE(box) << strerror(errno);
    const uint16_t port = bound_port(box.get());
    HOST_Fd group(HOST_GroupSocket("eth0", kGroup, port));
    HOST_Fd other(HOST_GroupSocket("eth0", kGroup, port));
    ASSERT_TRUE(group) << strerror(errno);
    ASSERT_TRUE(other) << "another box or tool of the same user: " << strerror(errno);
    for (int option : {0, SO_REUSEADDR, SO_REUSEPORT}) {
        const BindProbe probe{SOCK_DGRAM, kGroup, port, option};
        EXPECT_EQ(ProbeBind(probe, kProbeNobody), EADDRINUSE) << ProbeText(probe, kProbeNobody);
    }

    HOST_Fd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(HOST_MulticastIface(sender.get(), "eth0"), 0);
    send_text(sender.get(), "127.0.0.1", port, "to the box");
    send_text(sender.get(), kGroup, port, "to the group");
    EXPECT_EQ(next_text(box.get()), "to the box");
    // Had the box's datagram reached a group socket, it would come first.
    EXPECT_EQ(next_text(group.get()), "to the group");
    EXPECT_EQ(next_text(other.get()), "to the group");

    errno = 0;
    EXPECT_EQ(HOST_GroupSocket("eth0", "127.0.0.1", port), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A listener closed while its connections wait in TIME_WAIT listens again on
// its port at once (SO_REUSEADDR, which lets no one bind beside a listener).
TEST_F(HostListen, ATcpListenerRestartsWhileItsConnectionsWait)
{
    HOST_Fd listener(HOST_ListenSocket("eth0", SOCK_STREAM, 0));
    ASSERT_TRUE(listener) << strerror(errno);
    const uint16_t port = bound_port(listener.get());
    HOST_Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = bound_address(listener.get());
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    HOST_Fd served(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(served);
    served.reset(); // the server closes first: its end waits
    char byte;
    EXPECT_EQ(read(client.get(), &byte, 1), 0);
    client.reset();
    ASSERT_TRUE(WaitFor([&] { return time_wait_on(port); }, 10000));
    listener.reset();

    HOST_Fd again(HOST_ListenSocket("eth0", SOCK_STREAM, port));
    EXPECT_TRUE(again) << strerror(errno);
}

// When the box's address changes, a renewed socket is bound to the new one
// under the same descriptor number.
TEST_F(HostListen, ARenewedListenerFollowsTheAddress)
{
    HOST_Fd sock(HOST_ListenSocket("eth0", SOCK_DGRAM, 0));
    ASSERT_TRUE(sock) << strerror(errno);
    const uint16_t port = bound_port(sock.get());
    EXPECT_EQ(HOST_ListenRenew(sock.get(), "eth0"), 0) << "unchanged";

    // The new address is the interface's first once the old one is gone.
    IpIn(net, {"addr", "add", "10.88.0.1/24", "dev", "lo"});
    IpIn(net, {"addr", "del", "127.0.0.1/8", "dev", "lo"});
    ASSERT_EQ(HOST_ListenRenew(sock.get(), "eth0"), 1) << strerror(errno);
    sockaddr_in now = bound_address(sock.get());
    EXPECT_EQ(ntohs(now.sin_port), port);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &now.sin_addr, text, sizeof text), "10.88.0.1");
    EXPECT_EQ(fcntl(sock.get(), F_GETFD), FD_CLOEXEC);
    HOST_Fd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    send_text(sender.get(), "10.88.0.1", port, "after the change");
    EXPECT_EQ(next_text(sock.get()), "after the change");
    EXPECT_EQ(HOST_ListenRenew(sock.get(), "eth0"), 0);
}

TEST(RxMkroot, MakesARootWithoutFollowingLinks)
{
    TestFolder base;
    TestFolder outside;
    const std::string dir = base.path("root");
    const std::string mkroot = RX_BINARY_DIR "/rx_mkroot";
    std::string out;
    ASSERT_EQ(RunProgram({mkroot, dir}, &out), 0) << out;
    EXPECT_EQ(ReadFileText(dir + "/mnt/mtd/version"), "1.0.0");
    EXPECT_EQ(ReadFileText(dir + "/mnt/mtd/model"), "PWZ-K7600");
    for (const char* fifo : {"/mnt/mtd/fifodeamon", "/mnt/mtd/fifodeamonwr"}) {
        struct stat st {};
        EXPECT_TRUE(lstat((dir + fifo).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << fifo;
    }

    // A dangling link where a factory file goes is left alone, not written through.
    ASSERT_EQ(unlink((dir + "/mnt/mtd/model").c_str()), 0);
    ASSERT_EQ(symlink(outside.path("model").c_str(), (dir + "/mnt/mtd/model").c_str()), 0);
    EXPECT_EQ(RunProgram({mkroot, dir}, &out), 0) << out;
    EXPECT_EQ(access(outside.path("model").c_str(), F_OK), -1);

    // A linked box folder makes the root unusable.
    RunProgram({"rm", "-rf", dir + "/mnt"});
    ASSERT_EQ(symlink(outside.dir().c_str(), (dir + "/mnt").c_str()), 0);
    out.clear();
    EXPECT_EQ(RunProgram({mkroot, dir}, &out), 1);
    EXPECT_NE(out.find("rx_mkroot: cannot create"), std::string::npos) << out;
    EXPECT_EQ(access(outside.path("mtd").c_str(), F_OK), -1);
}
