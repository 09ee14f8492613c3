// scripts/run as a user runs it: stopped during its build, while its decoder
// runs and between two runs of it, by a signal to the script (a supervisor,
// `kill`, `timeout`) and by Ctrl-C on its terminal, and started a second time
// beside a running decoder. The build is a stand-in cmake (the script's own
// build would take minutes); the decoder is the real rx_main, except where
// the script is to be caught between two of its runs.
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"
#include "tests/support/terminal.h"
#include "tools/ctl_peer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kScript = RX_SOURCE_DIR "/scripts/run";

void write_program(const std::string& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// The state letter of process `pid` ("S", "T" stopped, "Z" zombie, ...),
// '\0' when there is no such process.
char state_of(pid_t pid)
{
    const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() ? stat[name + 2] : '\0';
}

// Whether process `pid` has ended (a zombie not yet reaped by whoever
// inherited it counts as ended).
bool ended(pid_t pid)
{
    const char state = state_of(pid);
    return state == '\0' || state == 'Z';
}

// Whether `status`, as waitpid gives it, is that of a process ended by
// `s32Signal`.
bool killed_by(int status, int s32Signal)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == s32Signal;
}

// The stand-ins of the build: a cmake that records how it was asked and
// tells its progress on its output, as a build does (and, with RUN_STALL set,
// builds until it is stopped: a compiler that runs in its process group,
// whose pid it leaves in $RUN_STALL), and a build tree whose rx_mkroot
// records its call and whose rx_main is the real one, or the program
// `decoder` given.
struct BuildStandIns {
    TestFolder bin;
    TestFolder tree;
    std::string steps = bin.path("steps.txt");

    explicit BuildStandIns(const std::string& decoder = "")
    {
        write_program(bin.path("cmake"), "echo \"cmake $*\" >>\"$RUN_STEPS\"\n"
                                         "[ \"$1\" != -S ] || : >\"$4/Makefile\"\n"
                                         "[ \"$1\" != --build ] || echo '[100%] Built target rx_run_programs'\n"
                                         "if [ \"$1\" = --build ] && [ -n \"${RUN_STALL:-}\" ]; then\n"
                                         "  echo $$ >\"$RUN_STALL.cmake\"\n"
                                         "  sh -c 'echo $$ >\"$RUN_STALL.tmp\" && mv \"$RUN_STALL.tmp\" "
                                         "\"$RUN_STALL\" && exec sleep 600'\n"
                                         "fi");
        write_program(tree.path("rx_mkroot"), "echo \"rx_mkroot $*\" >>\"$RUN_STEPS\"");
        if (decoder.empty())
            EXPECT_EQ(symlink(RX_MAIN_PATH, tree.path("rx_main").c_str()), 0);
        else
            write_program(tree.path("rx_main"), decoder);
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
// it, and then the script, by the same signal. Before, the script ended and
// left the build running.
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
        EXPECT_TRUE(killed_by(status, s32Signal)) << status;
        EXPECT_TRUE(WaitFor([&] { return ended(cmake) && ended(compiler); }, 10000)) << "the build is left running";
        EXPECT_EQ(ReadFileText(build.steps).find("rx_mkroot"), std::string::npos) << "nothing after the build";
        kill(compiler, SIGKILL);
    }
}

// A stop signal that comes after the decoder ended for a board reset (75)
// and before the script started it again ends the script by that signal, and
// no new decoder starts. Before, the script ended with the reset's status.
// The decoder is a stand-in that holds the script in that gap: it stops the
// script (SIGSTOP) and ends with 75; the signal is sent once both happened,
// then the script goes on (SIGCONT).
TEST(RunScript, AStopSignalBetweenTwoRunsOfTheDecoderEndsTheScriptByIt)
{
    for (const int s32Signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(s32Signal));
        TestRunRoot root;
        TestFolder files;
        const std::string decoders = files.path("decoders.txt");
        BuildStandIns build("echo $$ >>\"$RUN_DECODERS\"\n"
                            "[ \"$(wc -l <\"$RUN_DECODERS\")\" -eq 1 ] || exec sleep 600\n"
                            "kill -STOP $PPID\n"
                            "exit 75");
        std::vector<std::string> env = build.Env(root, true);
        env.push_back("RUN_DECODERS=" + decoders);
        TestProcess script;
        ASSERT_TRUE(script.Start({"/bin/bash", kScript}, files.path("out.txt"), env));
        // Stopped first: the decoder's id is written by then.
        ASSERT_TRUE(WaitFor(
            [&] { return state_of(script.pid()) == 'T' && ended(atoi(ReadFileText(decoders).c_str())); }, 60000))
            << ReadFileText(files.path("out.txt"));
        ASSERT_EQ(kill(script.pid(), s32Signal), 0);
        ASSERT_EQ(kill(script.pid(), SIGCONT), 0);
        int status = 0;
        ASSERT_TRUE(script.Wait(30000, &status));
        EXPECT_TRUE(killed_by(status, s32Signal)) << status;
        EXPECT_EQ(CountOf(ReadFileText(decoders), "\n"), 1u) << "a new decoder started";
    }
}

// A hang-up reaches the decoder once, since a second signal a second or more
// after the first ends it at once. When the terminal of an interactive shell
// that runs the script goes, the script is hung up twice: by the shell,
// which passes the hang-up on to its jobs, and by the kernel, which sends
// one to the terminal's foreground group as the shell ends (two that come
// close together may merge into one on the way, so this case does not fail
// every time without the mend); and a supervisor may send two. A hang-up is
// never a user who presses twice. The decoder is a stand-in that records
// each hang-up it gets and ends two seconds after the first (a second one
// comes within milliseconds).
TEST(RunScript, AHangUpReachesTheDecoderOnce)
{
    for (const bool bTerminal : {true, false}) {
        SCOPED_TRACE(bTerminal ? "the terminal goes" : "two sent to the script");
        TestRunRoot root;
        TestFolder files;
        const std::string signals = files.path("signals.txt");
        // Each delivery is one byte on the wake-up pipe: two hang-ups never
        // merge into one there, as they may in a shell's trap.
        BuildStandIns build(R"py(exec python3 -c '
import os, select, signal, time
r, w = os.pipe()
os.set_blocking(w, False)
signal.signal(signal.SIGHUP, lambda *_: None)
signal.set_wakeup_fd(w)
log = open(os.environ["RUN_SIGNALS"], "a", buffering=1)
log.write("started\n")
until = None
while until is None or time.monotonic() < until:
    wait = None if until is None else until - time.monotonic()
    if select.select([r], [], [], wait)[0]:
        for _ in os.read(r, 64):
            log.write("hup\n")
        until = until or time.monotonic() + 2
log.write("ended\n")
')py");
        std::vector<std::string> env = build.Env(root, true);
        env.push_back("RUN_SIGNALS=" + signals);
        auto has = [&](const char* line) { return ReadFileText(signals).find(line) != std::string::npos; };
        OnTerminal terminal;
        TestProcess script;
        if (bTerminal) {
            ASSERT_TRUE(terminal.Start({"/bin/bash", "--norc", "--noprofile", "-i"}, env));
            terminal.Type(kScript + "\n");
            ASSERT_TRUE(WaitFor([&] { return has("started"); }, 60000)) << terminal.Text();
            terminal.Hangup();
        } else {
            ASSERT_TRUE(script.Start({"/bin/bash", kScript}, files.path("out.txt"), env));
            ASSERT_TRUE(WaitFor([&] { return has("started"); }, 60000)) << ReadFileText(files.path("out.txt"));
            ASSERT_TRUE(script.Signal(SIGHUP));
            ASSERT_TRUE(WaitFor([&] { return has("hup"); }, 60000));
            ASSERT_TRUE(script.Signal(SIGHUP));
        }
        ASSERT_TRUE(WaitFor([&] { return has("ended"); }, 60000));
        EXPECT_EQ(ReadFileText(signals), "started\nhup\nended\n");
        if (!bTerminal) {
            int status = 0;
            ASSERT_TRUE(script.Wait(30000, &status));
            EXPECT_TRUE(killed_by(status, SIGHUP)) << status;
        }
    }
}

// The script runs the decoder until it is stopped: by a signal sent to the
// script alone, which it passes on, or by Ctrl-C on its terminal, which
// reaches the decoder once (a second one a second or more later would end it
// at once). Either way the decoder writes a setting made a moment
// before, ends by the signal, and the script ends by it too, leaving nothing
// behind: the run root is free. A second scripts/run beside the running one
// ends at once with status 1 and runs no step: nothing is built and nothing
// is made in the root.
class RunScriptBox : public LoopbackLanTest {};

namespace {

// A decoder that a failing test leaves behind (in a process group of its
// own) is ended before its root goes.
struct EndLeftDecoder {
    const TestRunRoot& root;
    ~EndLeftDecoder()
    {
        if (const pid_t pid = root.Holder())
            kill(pid, SIGKILL);
    }
};

} // namespace

TEST_F(RunScriptBox, StopsItsDecoderWithItsSettingsAndASecondOneChangesNothing)
{
    TestRunRoot root;
    EndLeftDecoder endLeft{root};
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
    auto set_alias = [&](const std::string& name) { ASSERT_TRUE(peer.SetAlias("127.0.0.1", 8002, name, 20000)); };

    // Stopped by a signal to the script.
    {
        TestFolder files;
        TestProcess script;
        ASSERT_TRUE(script.Start(command, files.path("out.txt"), env));
        ASSERT_NE(ask("config get id"), "") << ReadFileText(files.path("out.txt"));
        const pid_t decoder = root.Holder();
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
        EXPECT_TRUE(killed_by(status, SIGTERM)) << status;
        EXPECT_TRUE(ended(decoder));
        EXPECT_EQ(root.Holder(), 0);
        EXPECT_EQ(root.saved("alias"), "StoppedByTerm");
        EXPECT_EQ(CountOf(ReadFileText(files.path("out.txt")), "]: signal 15: the decoder stops\n"), 1u);
    }

    // Ctrl-C on its terminal: the script alone; on a terminal that stops a
    // background job writing to it (`stty tostop`), where no step may be
    // one; and in a shell loop that would start it again, which the same
    // Ctrl-C ends. Before, each step was such a job and was stopped for
    // good, and the loop started a second run.
    const struct {
        const char* name;
        std::vector<std::string> argv;
    } terminals[] = {
        {"alone", command},
        {"tostop", Exec({"/bin/sh", "-c", "stty tostop && exec \"$0\" \"$@\"", "/bin/bash", kScript})},
        {"loop", Exec({"/bin/bash", "-c", "for i in 1 2; do \"$0\"; done", kScript})},
    };
    for (const auto& t : terminals) {
        SCOPED_TRACE(t.name);
        const size_t builds = CountOf(ReadFileText(build.steps), "cmake --build");
        OnTerminal terminal;
        ASSERT_TRUE(terminal.Start(t.argv, env));
        ASSERT_NE(ask("config get id"), "") << terminal.Text();
        const pid_t decoder = root.Holder();
        ASSERT_GT(decoder, 0);
        const std::string alias = std::string("StoppedByCtrlC") + t.name;
        set_alias(alias);
        terminal.Type("\x03");
        int status = 0;
        ASSERT_TRUE(terminal.Wait(60000, &status)) << terminal.Text();
        EXPECT_TRUE(killed_by(status, SIGINT)) << status;
        EXPECT_TRUE(ended(decoder));
        EXPECT_EQ(root.Holder(), 0);
        EXPECT_EQ(root.saved("alias"), alias);
        EXPECT_EQ(CountOf(terminal.Text(), "]: signal 2: the decoder stops"), 1u) << terminal.Text();
        EXPECT_EQ(CountOf(ReadFileText(build.steps), "cmake --build"), builds + 1) << "one run of the script";
    }
}

// A supervisor that stops a service signals every process of it at once: the
// decoder gets SIGTERM from it and, a moment later, from the script, which
// passes its own on. The two are one stop: the setting made a moment before
// is written, and the script ends by the signal. Before, the second signal
// ended the decoder before its save (the setting was lost in 6 of 7 tries).
TEST_F(RunScriptBox, ASupervisorSignallingTheScriptAndItsDecoderTogetherLosesNoSetting)
{
    TestRunRoot root;
    EndLeftDecoder endLeft{root};
    BuildStandIns build;
    const std::vector<std::string> env = build.Env(root, true);
    CtlPeer peer;
    RunIn(net, [&] {
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
    });
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        TestFolder files;
        TestProcess script;
        ASSERT_TRUE(script.Start(Exec({"/bin/bash", kScript}), files.path("out.txt"), env));
        ASSERT_NE(peer.Ask("127.0.0.1", 8002, CtlRequest("config get id", "All"), 60000), "")
            << ReadFileText(files.path("out.txt"));
        const pid_t decoder = root.Holder();
        ASSERT_GT(decoder, 0);
        const std::string alias = "Together" + std::to_string(round);
        ASSERT_TRUE(peer.SetAlias("127.0.0.1", 8002, alias, 20000));
        ASSERT_EQ(kill(decoder, SIGTERM), 0);
        ASSERT_EQ(kill(script.pid(), SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(script.Wait(60000, &status));
        EXPECT_TRUE(killed_by(status, SIGTERM)) << status;
        EXPECT_EQ(root.Holder(), 0);
        EXPECT_EQ(root.saved("alias"), alias) << ReadFileText(files.path("out.txt"));
    }
}
