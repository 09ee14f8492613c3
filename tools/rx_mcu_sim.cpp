// rx_mcu_sim ROOT [--dev /dev/ttyAMA2] [--record FILE] [--late MS] [--busy]
//            [--control FIFO]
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
    if (word == "busy")
        sim->SetBusy(arg == "1");
    else if (word == "late")
        sim->SetLateMs(atoi(arg.c_str()));
    else if (word == "read")
        sim->SetReading(arg != "0");
    else if (word == "send" && parse_hex(arg, &bytes))
        sim->SendUp(bytes);
    else
        fprintf(stderr, "rx_mcu_sim: unknown control line: %s\n", line.c_str());
}

int usage()
{
    fprintf(stderr, "usage: rx_mcu_sim ROOT [--dev /dev/ttyAMA2] [--record FILE] [--late MS] [--busy] "
                    "[--control FIFO]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string root = argv[1];
    std::string dev = "/dev/ttyAMA2";
    std::string record;
    std::string control;
    int late = 0;
    bool busy = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--dev" && more)
            dev = argv[++i];
        else if (a == "--record" && more)
            record = argv[++i];
        else if (a == "--late" && more)
            late = atoi(argv[++i]);
        else if (a == "--control" && more)
            control = argv[++i];
        else if (a == "--busy")
            busy = true;
        else
            return usage();
    }
    if (dev.rfind("/dev/ttyAMA", 0) != 0 || dev.find("..") != std::string::npos) {
        fprintf(stderr, "rx_mcu_sim: --dev must name a UART /dev/ttyAMA<n>\n");
        return 2;
    }

    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    int ctl = -1;
    if (!control.empty()) {
        if (mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST) {
            perror("rx_mcu_sim: mkfifo");
            return 1;
        }
        // Read-write, so that the FIFO never reads as ended between writers.
        ctl = open(control.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (ctl < 0) {
            perror("rx_mcu_sim: control FIFO");
            return 1;
        }
    }

    McuSim sim;
    sim.SetLateMs(late);
    sim.SetRecordFile(record);
    std::string why;
    if (!sim.Start(root, &why, dev)) {
        fprintf(stderr, "rx_mcu_sim: %s\n", why.c_str());
        return 1;
    }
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
