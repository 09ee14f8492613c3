// scripts/run as a user runs it: stopped during its build and while its
// decoder runs, by a signal to the script (a supervisor, `kill`, `timeout`)
// and by Ctrl-C on its terminal, and started a second time beside a running
// decoder. The build is a stand-in cmake (the script's own build would take
// minutes); the decoder is the real rx_main.
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"
#include "tools/ctl_peer.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string kScript = RX_SOURCE_DIR "/scripts/run";

void write_program(const std::string& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Whether process `pid` has ended (a zombie not yet reaped by whoever
// inherited it counts as ended).
bool ended(pid_t pid)
{
    const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return stat.empty() || (name != std::string::npos && stat.compare(name + 2, 1, "Z") == 0);
}

// The process holding the run root's lock, 0 when none does.
pid_t root_holder(const TestRunRoot& root)
{
    const int fd = open(root.path("/.host/lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    const int ret = fcntl(fd, F_GETLK, &lk);
    close(fd);
    return ret == 0 && lk.l_type != F_UNLCK ? lk.l_pid : 0;
}

// The stand-ins of the build: a cmake that records how it was asked (and,
// with RUN_STALL set, builds until it is stopped: a compiler that runs in its
// process group, whose pid it leaves in $RUN_STALL), and a build tree whose
// rx_mkroot records its call and whose rx_main is the real one.
struct BuildStandIns {
    TestFolder bin;
    TestFolder tree;
    std::string steps = bin.path("steps.txt");

    BuildStandIns()
    {
        write_program(bin.path("cmake"), "echo \"cmake $*\" >>\"$RUN_STEPS\"\n"
                                         "[ \"$1\" != -S ] || : >\"$4/Makefile\"\n"
                                         "if [ \"$1\" = --build ] && [ -n \"${RUN_STALL:-}\" ]; then\n"
                                         "  echo $$ >\"$RUN_STALL.cmake\"\n"
                                         "  sh -c 'echo $$ >\"$RUN_STALL.tmp\" && mv \"$RUN_STALL.tmp\" "
                                         "\"$RUN_STALL\" && exec sleep 600'\n"
                                         "fi");
        write_program(tree.path("rx_mkroot"), "echo \"rx_mkroot $*\" >>\"$RUN_STEPS\"");
        EXPECT_EQ(symlink(RX_MAIN_PATH, tree.path("rx_main").c_str()), 0);
    }
    // The script's environment, with the build tree configured or not.
    std::vector<std::string> Env(const TestRunRoot& root, bool bConfigured) const
    {
        if (bConfigured)
            std::ofstream(tree.path("Makefile")) << "";
        const char* path = getenv("PATH");
        return {"PATH=" + bin.dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                "RX_BUILD=" + tree.dir(),
                "RX_ROOT=" + root.dir(),
                "RUN_STEPS=" + steps,
                "RX_IFACE=lo",
                "RX_MAC=00:11:22:33:44:55"};
    }
};

} // namespace

// A stop signal while the script builds ends the build, its compilers with
// it, and then the script, with the status of a process the signal ended.
// Before, the script ended and left the build running.
TEST(RunScript, AStopSignalDuringTheBuildEndsTheBuildAndTheScript)
{
    for (const int s32Signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(s32Signal));
        TestRunRoot root;
        BuildStandIns build;
        TestFolder files;
        const std::string stall = files.path("stall");
        std::vector<std::string> env = build.Env(root, false);
        env.push_back("RUN_STALL=" + stall);
        TestProcess script;
        ASSERT_TRUE(script.Start({"/bin/bash", kScript}, files.path("out.txt"), env));
        ASSERT_TRUE(WaitFor([&] { return !ReadFileText(stall).empty(); }, 60000)) << ReadFileText(files.path("out.txt"));
        const pid_t cmake = atoi(ReadFileText(stall + ".cmake").c_str());
        const pid_t compiler = atoi(ReadFileText(stall).c_str());
        ASSERT_GT(cmake, 0);
        ASSERT_GT(compiler, 0);
        ASSERT_EQ(kill(script.pid(), s32Signal), 0);
        int status = 0;
        ASSERT_TRUE(script.Wait(30000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + s32Signal) << status;
        EXPECT_TRUE(WaitFor([&] { return ended(cmake) && ended(compiler); }, 10000)) << "the build is left running";
        EXPECT_EQ(ReadFileText(build.steps).find("rx_mkroot"), std::string::npos) << "nothing after the build";
        kill(compiler, SIGKILL);
    }
}

namespace {

// The script on a terminal of its own (a pseudo-terminal), as a user starts
// it: what it prints is read all along, so that it never waits on a full
// terminal.
class OnTerminal {
  public:
    ~OnTerminal()
    {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        bStop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (master_ >= 0)
            close(master_);
    }
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> all;
        for (char** e = environ; *e != nullptr; ++e)
            all.emplace_back(*e);
        all.insert(all.end(), env.begin(), env.end()); // the later one of a name wins
        std::vector<char*> envp;
        for (const std::string& e : all)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        if (pid_ < 0)
            return false;
        reader_ = std::thread([this] {
            char buf[4096];
            while (!bStop_) {
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0)
                    break; // the terminal's last holder has gone
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buf, static_cast<size_t>(n));
            }
        });
        return true;
    }
    // What a user types.
    void Type(const std::string& keys) const { EXPECT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool Wait(int timeoutMs, int* status)
    {
        return WaitFor([&] { return waitpid(pid_, status, WNOHANG) == pid_; }, timeoutMs);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::thread reader_;
    std::atomic<bool> bStop_{false};
    std::mutex mutex_;
    std::string text_;
};

} // namespace

// The script runs the decoder until it is stopped: by a signal sent to the
// script alone, which it passes on, or by Ctrl-C on its terminal, which
// reaches the decoder once (a second one would end it before its settings
// are written). Either way the decoder writes a setting made a moment
// before, ends by the signal, and the script ends with its status, leaving
// nothing behind: the run root is free. A second scripts/run beside the
// running one ends at once with status 1 and runs no step: nothing is built
// and nothing is made in the root.
class RunScriptBox : public LoopbackLanTest {};

TEST_F(RunScriptBox, StopsItsDecoderWithItsSettingsAndASecondOneChangesNothing)
{
    TestRunRoot root;
    // A decoder that a failing test leaves behind (in a process group of
    // its own) is ended before its root goes.
    struct EndLeftDecoder {
        const TestRunRoot& root;
        ~EndLeftDecoder()
        {
            if (const pid_t pid = root_holder(root))
                kill(pid, SIGKILL);
        }
    } endLeft{root};
    BuildStandIns build;
    const std::vector<std::string> env = build.Env(root, true);
    std::vector<std::string> command = Exec({"/bin/bash", kScript});
    // The controller's socket is made in the box's namespace and stays there.
    CtlPeer peer;
    RunIn(net, [&] {
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
    });
    auto ask = [&](const std::string& cmd) { return peer.Ask("127.0.0.1", 8002, CtlRequest(cmd, "All"), 60000); };
    auto set_alias = [&](const std::string& name) {
        peer.Send("127.0.0.1", 8002, CtlRequest("config set alias", "All", R"("alias": {"name": ")" + name + R"("})"));
        ASSERT_TRUE(WaitFor([&] { return ask("config get rx params").find(name) != std::string::npos; }, 20000));
    };

    // Stopped by a signal to the script.
    {
        TestFolder files;
        TestProcess script;
        ASSERT_TRUE(script.Start(command, files.path("out.txt"), env));
        ASSERT_NE(ask("config get id"), "") << ReadFileText(files.path("out.txt"));
        const pid_t decoder = root_holder(root);
        ASSERT_GT(decoder, 0);
        ASSERT_NE(decoder, script.pid()) << "the decoder runs as a step of its own";

        const std::string steps = ReadFileText(build.steps);
        TestProcess second;
        ASSERT_TRUE(second.Start(command, files.path("second.txt"), env));
        int status = -1;
        ASSERT_TRUE(second.Wait(30000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string out = ReadFileText(files.path("second.txt"));
        EXPECT_NE(out.find("scripts/run: the run root "), std::string::npos) << out;
        EXPECT_NE(out.find(" is in use by process " + std::to_string(decoder) + "\n"), std::string::npos) << out;
        EXPECT_EQ(ReadFileText(build.steps), steps) << "the second run ran a step";

        set_alias("StoppedByTerm");
        ASSERT_EQ(kill(script.pid(), SIGTERM), 0);
        ASSERT_TRUE(script.Wait(60000, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
        EXPECT_TRUE(ended(decoder));
        EXPECT_EQ(root_holder(root), 0);
        EXPECT_EQ(root.saved("alias"), "StoppedByTerm");
        EXPECT_EQ(CountOf(ReadFileText(files.path("out.txt")), "]: signal 15: the decoder stops\n"), 1u);
    }

    // Ctrl-C on its terminal.
    {
        OnTerminal terminal;
        ASSERT_TRUE(terminal.Start(command, env));
        ASSERT_NE(ask("config get id"), "") << terminal.Text();
        const pid_t decoder = root_holder(root);
        ASSERT_GT(decoder, 0);
        set_alias("StoppedByCtrlC");
        terminal.Type("\x03");
        int status = 0;
        ASSERT_TRUE(terminal.Wait(60000, &status)) << terminal.Text();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
        EXPECT_TRUE(ended(decoder));
        EXPECT_EQ(root_holder(root), 0);
        EXPECT_EQ(root.saved("alias"), "StoppedByCtrlC");
        EXPECT_EQ(CountOf(terminal.Text(), "]: signal 2: the decoder stops"), 1u) << terminal.Text();
    }
}
