// rx_daemon_sim [--iface NAME]: a stand-in for the box's service daemon, run
// beside rx_main on the same run root (RX_ROOT). It reads requests from the
// pipe "/mnt/mtd/fifodeamon" and answers on "/mnt/mtd/fifodeamonwr":
//
//   "ss udhcpc start <mac>!"  runs a real DHCP client (udhcpc) on the interface
//                             (default eth0) until it has a lease or gives up,
//                             leaves the lease in "/etc/network.conf" and
//                             answers "ss udhcpc return <exit status>";
//   "ss udhcpc stop!"         ends a running DHCP client;
//   "ss http start!", "ss http stop!" are only noted.
//
// Every request and answer is printed on standard output, one a line. The
// DHCP client's event script only reports the lease; it never touches the
// interface, which the box configures itself. DHCP is spoken only inside a
// test LAN: outside one a start request is answered as failed without running
// anything, so that nothing reaches the machine's own network.
#include "platform/host_net.h"
#include "platform/host_root.h"
#include "system/daemon_fifo.h"
#include "tools/tool_args.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::atomic<bool> s_stop{false};

void on_signal(int)
{
    s_stop = true;
}

// The DHCP client's event script: on a lease it writes the markers the box
// reads, to the file named by RX_LEASE_FILE.
const char kScript[] = "#!/bin/sh\n"
                       "case \"$1\" in\n"
                       "bound|renew)\n"
                       "    set -- $router\n"
                       "    gw=$1\n"
                       "    set -- $dns\n"
                       "    {\n"
                       "        echo true\n"
                       "        echo \"IP:$ip\"\n"
                       "        echo \"NETMASK:$subnet\"\n"
                       "        [ -n \"$gw\" ] && echo \"GATEWAY:$gw\"\n"
                       "        [ -n \"$1\" ] && echo \"DNS0:$1\"\n"
                       "        [ -n \"$2\" ] && echo \"DNS1:$2\"\n"
                       "    } > \"$RX_LEASE_FILE.new\"\n"
                       "    mv \"$RX_LEASE_FILE.new\" \"$RX_LEASE_FILE\"\n"
                       "    ;;\n"
                       "esac\n"
                       "exit 0\n";

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

void note(const std::string& line)
{
    printf("%s\n", line.c_str());
    fflush(stdout);
}

class Daemon {
  public:
    Daemon(std::string iface, std::string work) : iface_(std::move(iface)), work_(std::move(work)) {}

    bool Open()
    {
        MAIN_DaemonFifo_Make();
        // Both ends held read-write: a box that closes or reopens its end
        // never makes them read as ended or fail to open.
        req_ = HOST_Fd(HOST_OpenSpecial(MAIN_DAEMON_FIFO_REQ, O_RDWR | O_NONBLOCK, HOST_KIND_FIFO));
        ans_ = HOST_Fd(HOST_OpenSpecial(MAIN_DAEMON_FIFO_ANS, O_RDWR | O_NONBLOCK, HOST_KIND_FIFO));
        script_ = work_ + "/lease.sh";
        lease_ = work_ + "/lease";
        HOST_Fd script(open(script_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
        return req_ && ans_ && script && write(script.get(), kScript, sizeof kScript - 1) == sizeof kScript - 1;
    }

    void Run()
    {
        note("ready");
        while (!s_stop) {
            struct pollfd pfd {
                req_.get(), POLLIN, 0
            };
            if (poll(&pfd, 1, 100) > 0)
                ReadRequests();
            Reap(false);
        }
        Stop();
    }

  private:
    void ReadRequests()
    {
        char buf[512];
        ssize_t n;
        while ((n = read(req_.get(), buf, sizeof buf)) > 0)
            pending_.append(buf, static_cast<size_t>(n));
        // Requests carry no line end; each ends with '!'.
        size_t end;
        while ((end = pending_.find('!')) != std::string::npos) {
            std::string request = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            request.erase(0, request.find_first_not_of(std::string(" \t\r\n\0", 5)));
            Handle(request);
        }
        if (pending_.size() > 4096)
            pending_.clear();
    }

    void Handle(const std::string& request)
    {
        note("request: " + request);
        if (request.rfind("ss udhcpc start", 0) == 0) {
            Start();
        } else if (request == "ss udhcpc stop") {
            Stop();
        }
    }

    void Start()
    {
        Stop();
        HOST_RemoveFile("/etc/network.conf");
        unlink(lease_.c_str());
        if (!HOST_InTestNamespace()) {
            note("refused: not in a test LAN");
            Answer(1);
            return;
        }
        std::string env = "RX_LEASE_FILE=" + lease_;
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e)
            envp.push_back(*e);
        envp.push_back(&env[0]);
        envp.push_back(nullptr);
        std::vector<std::string> args = {"udhcpc", "-i", iface_, "-f", "-q", "-n", "-t", "5", "-T", "1", "-s", script_};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawnp(&child_, "udhcpc", nullptr, nullptr, argv.data(), envp.data()) != 0) {
            child_ = -1;
            note("cannot run udhcpc");
            Answer(127);
        }
    }

    // Ends a running DHCP client (the one this daemon started).
    void Stop()
    {
        if (child_ <= 0)
            return;
        kill(child_, SIGTERM);
        Reap(true);
    }

    void Reap(bool bWait)
    {
        if (child_ <= 0)
            return;
        int status = 0;
        if (waitpid(child_, &status, bWait ? 0 : WNOHANG) != child_)
            return;
        child_ = -1;
        CopyLease();
        Answer(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }

    // The script's lease becomes the box's lease file before the answer.
    void CopyLease()
    {
        HOST_Fd in(open(lease_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in)
            return;
        char text[1024];
        ssize_t n = read(in.get(), text, sizeof text);
        HOST_Fd out(HOST_OpenFile("/etc/network.conf", O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (n > 0 && out && write(out.get(), text, static_cast<size_t>(n)) == n)
            note("lease: " + std::string(text, static_cast<size_t>(n)));
    }

    void Answer(int code)
    {
        std::string answer = "ss udhcpc return " + std::to_string(code);
        if (write(ans_.get(), answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()))
            note("answer: " + answer);
    }

    std::string iface_;
    std::string work_;
    std::string script_;
    std::string lease_;
    HOST_Fd req_;
    HOST_Fd ans_;
    std::string pending_;
    pid_t child_ = -1;
};

} // namespace

int main(int argc, char** argv)
{
    ToolArgs args("rx_daemon_sim", "[OPTION]...   (RX_ROOT names the run root)",
                  "Stands in for the box's service daemon beside rx_main on the run root RX_ROOT (a\n"
                  "relative path is taken from the working directory): reads the daemon's requests\n"
                  "from RX_ROOT/mnt/mtd/fifodeamon and answers on fifodeamonwr. \"ss udhcpc start\"\n"
                  "runs a real DHCP client (udhcpc) on the interface until it has a lease, leaves\n"
                  "the lease in RX_ROOT/etc/network.conf and answers \"ss udhcpc return STATUS\";\n"
                  "the other requests are only noted. DHCP is spoken only inside a test LAN's\n"
                  "network namespace: elsewhere a start is answered as failed. Every request and\n"
                  "answer is printed, one a line. Runs until SIGTERM or SIGINT (Ctrl-C). Exits 0\n"
                  "after a stop, 1 when it cannot start, 2 on a wrong command line.",
                  {
                      {"--iface", TOOL_TEXT, "NAME", "the interface the DHCP client runs on (default eth0)"},
                  });
    const int parsed = args.Parse(argc, argv);
    if (parsed >= 0)
        return parsed;
    if (!args.Operands().empty())
        return args.Fail("unexpected argument " + args.Operands()[0] + " (RX_ROOT names the run root)");
    const std::string iface = args.Text("--iface", "eth0");
    const char* env = getenv("RX_ROOT");
    const std::string root = env != nullptr && env[0] != '\0' ? TOOL_Absolute(env) : "";
    std::string why;
    if (HOST_SetRoot(root.c_str(), &why) != 0)
        return args.Error(why);
    const char* tmp = getenv("TMPDIR");
    std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/rx-daemon-XXXXXX";
    if (mkdtemp(&work[0]) == nullptr) {
        perror("rx_daemon_sim: mkdtemp");
        return 1;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGPIPE, SIG_IGN);
    int ret = 0;
    {
        Daemon daemon(iface, work);
        if (daemon.Open()) {
            daemon.Run();
        } else {
            fprintf(stderr, "rx_daemon_sim: cannot open the service daemon's pipes under %s\n", HOST_Root().c_str());
            ret = 1;
        }
    }
    nftw(work.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
    return ret;
}
