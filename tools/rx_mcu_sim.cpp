// rx_mcu_sim ROOT [--dev /dev/ttyAMA2] [--record FILE] [--late MS] [--busy]
//            [--control FIFO]   (rx_mcu_sim --help tells more)
//
// Stands in for the on-board MCU of a decoder running on the run root ROOT:
// links the MCU UART under ROOT to a new pseudo-terminal, prints
// "ready <slave>" and then records every packet the decoder sends, one
// "kind HEX" line each (to standard output, and to FILE with --record).
// --busy holds the busy line high; --late MS holds it high for MS after each
// packet. With --control, lines written to the FIFO steer it while it runs:
// "busy 0|1", "late MS", "read 0|1" (stop taking bytes off the line) and
// "send HEX" (bytes up the line to the decoder). Ends on SIGTERM or SIGINT,
// and when the process that started it ends.
#include "tools/mcu_sim.h"
#include "tools/tool_args.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<int> s_stop{0};

void on_signal(int)
{
    s_stop = 1;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>* out)
{
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        if (end != pair + 2)
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

void control_line(McuSim* sim, const std::string& line)
{
    size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    std::vector<uint8_t> bytes;
    long long ms = 0;
    if (word == "busy")
        sim->SetBusy(arg == "1");
    else if (word == "late" && TOOL_ParseNumber(arg, 0, 600000, &ms))
        sim->SetLateMs(static_cast<int>(ms));
    else if (word == "read")
        sim->SetReading(arg != "0");
    else if (word == "send" && parse_hex(arg, &bytes))
        sim->SendUp(bytes);
    else
        fprintf(stderr, "rx_mcu_sim: unknown control line: %s\n", line.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    ToolArgs args(
        "rx_mcu_sim", "ROOT [OPTION]...",
        "Stands in for the board's MCU on the MCU UART of the run root ROOT (made by\n"
        "rx_mkroot; a relative path is taken from the working directory): links ROOT's\n"
        "/dev/ttyAMA2 to a new pseudo-terminal, prints \"ready /dev/pts/N\" and then one line\n"
        "\"KIND HEX\" per packet the decoder sends (KIND: command, display, ir, learned or\n"
        "junk). Runs until SIGTERM or SIGINT (Ctrl-C), or until the process that started\n"
        "it ends. Exits 0 after a stop, 1 when it cannot start, 2 on a wrong command line.\n"
        "\n"
        "Control lines (written to the --control FIFO while it runs):\n"
        "  busy 0|1    drop or raise the busy line\n"
        "  late MS     hold the busy line high for MS after each packet\n"
        "  read 0|1    stop or go on taking bytes off the line\n"
        "  send HEX    send the bytes up the line to the decoder",
        {
            {"--dev", TOOL_TEXT, "PATH", "the UART to stand behind (default /dev/ttyAMA2, the MCU's)"},
            {"--record", TOOL_TEXT, "FILE", "also append each packet's line to FILE"},
            {"--late", TOOL_NUMBER, "MS", "hold the busy line high for MS after each packet (default 0)", 0, 600000},
            {"--busy", TOOL_SWITCH, nullptr, "hold the busy line high from the start"},
            {"--control", TOOL_TEXT, "FIFO", "take control lines from FIFO (made when missing)"},
        });
    const int parsed = args.Parse(argc, argv);
    if (parsed >= 0)
        return parsed;
    if (args.Operands().size() != 1)
        return args.Fail(args.Operands().empty() ? "the run root ROOT is missing" : "one run root only");
    const std::string root = TOOL_Absolute(args.Operands()[0]);
    const std::string dev = args.Text("--dev", "/dev/ttyAMA2");
    const std::string record = args.Text("--record");
    const std::string control = args.Text("--control");
    const int late = static_cast<int>(args.Number("--late", 0));
    const bool busy = args.Given("--busy");
    if (dev.rfind("/dev/ttyAMA", 0) != 0 || dev.find("..") != std::string::npos ||
        dev.find('/', 5) != std::string::npos)
        return args.Fail("--dev " + dev + ": not a UART /dev/ttyAMA<n>");
    struct stat st {};
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return args.Error("ROOT " + root + ": no such folder");
    if (stat((root + "/dev/mem").c_str(), &st) != 0)
        return args.Error("ROOT " + root + " is no run root (no dev/mem): make it first with rx_mkroot " + root);

    if (!record.empty()) {
        const int fd = open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return args.Error("--record " + record + ": " + strerror(errno));
        close(fd);
    }

    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    int ctl = -1;
    if (!control.empty()) {
        if (mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST)
            return args.Error("--control " + control + ": " + strerror(errno));
        // Read-write, so that the FIFO never reads as ended between writers.
        ctl = open(control.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (ctl < 0)
            return args.Error("--control " + control + ": " + strerror(errno));
    }

    McuSim sim;
    sim.SetLateMs(late);
    sim.SetRecordFile(record);
    std::string why;
    if (!sim.Start(root, &why, dev))
        return args.Error(why);
    sim.SetBusy(busy);
    printf("ready %s\n", sim.slave().c_str());
    fflush(stdout);

    size_t shown = 0;
    std::string pendingLine;
    while (!s_stop) {
        pollfd p{ctl, POLLIN, 0};
        if (poll(&p, ctl >= 0 ? 1 : 0, 50) > 0) {
            char buf[512];
            ssize_t n = read(ctl, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    if (pendingLine.size() < 8192)
                        pendingLine += buf[i];
                    continue;
                }
                control_line(&sim, pendingLine);
                pendingLine.clear();
            }
        }
        std::vector<McuFrame> frames = sim.Frames();
        for (; shown < frames.size(); ++shown)
            printf("%s\n", McuFrameLine(frames[shown]).c_str());
        fflush(stdout);
    }
    sim.Stop();
    if (ctl >= 0)
        close(ctl);
    return 0;
}
