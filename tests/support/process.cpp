/*
 * Starts test programs as child processes and collects them. TestExecArgs builds an owned argv and
 * environment, with the build's emulator in front of target programs and the caller's overrides
 * merged in. TestProcess::Start spawns from it into a new process group with output going to a
 * file. Wait, Running and Stop reap the child, each one setting pid_ to -1 once it is gone.
 * RunProgram ties these together, capturing the output through a temporary file.
 */
#include "tests/support/process.h"

#include "tests/support/emulation.h"
#include "tests/support/temp_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

TestExecArgs::TestExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    if (argv.empty())
        return;
    if (!TestEmulator().empty() && IsTargetProgram(argv[0]))
        command_ = TestEmulator();
    command_.insert(command_.end(), argv.begin(), argv.end());
    // argv_ points into command_'s strings, so command_ must not change after this loop.
    for (const std::string& a : command_)
        argv_.push_back(const_cast<char*>(a.c_str()));
    argv_.push_back(nullptr);

    for (char** e = environ; *e != nullptr; ++e)
        environment_.emplace_back(*e);
    for (const std::string& e : env) {
        size_t eq = e.find('=');
        // The prefix keeps its '=', so "LANG" matches only LANG= and not LANGUAGE=. A bare name
        // removes the entry, and NAME=VALUE replaces it: "TZ=UTC" drops every inherited TZ= and
        // appends TZ=UTC.
        std::string name = eq == std::string::npos ? e + "=" : e.substr(0, eq + 1);
        for (auto it = environment_.begin(); it != environment_.end();) {
            // erase returns the next element, so the iterator moves on by itself only when nothing
            // was removed.
            it = it->compare(0, name.size(), name) == 0 ? environment_.erase(it) : it + 1;
        }
        if (eq != std::string::npos)
            environment_.push_back(e);
    }
    for (const std::string& e : environment_)
        envp_.push_back(const_cast<char*>(e.c_str()));
    envp_.push_back(nullptr);
}

bool TestProcess::Start(const std::vector<std::string>& argv, const std::string& outputPath,
                        const std::vector<std::string>& env)
{
    const TestExecArgs exec(argv, env);
    if (exec.empty())
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* out = outputPath.empty() ? "/dev/null" : outputPath.c_str();
    // Output is appended, so several runs may share one file; stderr is then duplicated from this
    // new stdout.
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that stopping it reaches its children too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // Group id 0 makes the child's own pid its group id, which Stop signals as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask, so the child does not inherit signals blocked on the spawning thread.
    posix_spawnattr_setsigmask(&attr, &none);
    // posix_spawnp searches PATH for argv[0]; on failure pid_ is reset so the other methods see no
    // child.
    int ret = posix_spawnp(&pid_, exec.argv()[0], &actions, &attr, exec.argv(), exec.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (ret != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool TestProcess::Wait(int timeoutMs, int* status)
{
    if (pid_ < 0)
        return false;
    int st = 0;
    bool done = WaitFor(
        [&] {
            // Checked without blocking; ECHILD means the child was already reaped elsewhere, and
            // that ends the wait too.
            pid_t r = waitpid(pid_, &st, WNOHANG);
            return r == pid_ || (r < 0 && errno == ECHILD);
        },
        timeoutMs);
    if (!done)
        return false;
    // Only a finished wait forgets the child; on a timeout pid_ stays so the caller can Stop it.
    pid_ = -1;
    if (status)
        *status = st;
    return true;
}

bool TestProcess::Signal(int s32Signal) const
{
    // pid_ > 0 also keeps kill from reaching a process group or every process, as 0 or -1 would.
    return pid_ > 0 && kill(pid_, s32Signal) == 0;
}

bool TestProcess::Running()
{
    if (pid_ < 0)
        return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void TestProcess::Stop()
{
    if (pid_ < 0)
        return;
    // Until the child is reaped its id is not given to another process, so
    // the group it names is still the child's own: what the child started
    // and left behind is ended with it, and nothing else.
    bool gone = false; // reaped by someone else: the id may be another's now
    auto ended = [&] {
        siginfo_t info{};
        // WNOWAIT sees the exit without reaping, so the pid stays reserved while the group is
        // signalled.
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            gone = errno == ECHILD;
            return gone;
        }
        return info.si_pid == pid_;
    };
    // SIGTERM goes to the whole group, which then has up to 3 s to end.
    if (!ended())
        kill(-pid_, SIGTERM);
    WaitFor(ended, 3000);
    // SIGKILL goes to the group even when the child ended on SIGTERM, which ends anything of its
    // group still left; the blocking waitpid then reaps the child.
    if (!gone) {
        kill(-pid_, SIGKILL);
        // SIGKILL cannot be refused: this wait ends.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

int RunProgram(const std::vector<std::string>& argv, std::string* output, int timeoutMs)
{
    // mkstemp replaces the XXXXXX in place, so tmpl then names the file it made.
    char tmpl[] = "/tmp/rx-run-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return -1;
    // Only the name is needed; the child opens the file again for appending.
    close(fd);
    TestProcess proc;
    int status = 0;
    int result = -1;
    bool stopped = false;
    if (proc.Start(argv, tmpl)) {
        if (proc.Wait(timeoutMs, &status)) {
            // A child ended by a signal leaves result at -1, the same as a failed start or a
            // timeout.
            if (WIFEXITED(status))
                result = WEXITSTATUS(status);
        } else {
            proc.Stop();
            stopped = true;
        }
    }
    if (output) {
        *output += ReadFileText(tmpl);
        if (stopped)
            *output += "[" + argv[0] + " did not end within " + std::to_string(timeoutMs) + " ms and was stopped]\n";
    }
    // The output file is removed in every case, a failed start included.
    unlink(tmpl);
    return result;
}
