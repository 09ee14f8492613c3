// Switch and connect times of the stream playback and the CPU cost of
// playing, on a test LAN of network namespaces (needs root):
//
// 1. CPU: rx_main plays a 1920 x 1080 H.264 stream for 20 s; the CPU seconds
//    of its threads, the media stand-in's decoder threads ("vdec_chn*", the
//    decode a box does in hardware) and screen writer ("vo_screen") apart
//    from the system's own.
// 2. The playback in a process of its own (this program again, with
//    --switch MODE), in the box's namespace: from the stream thread's start
//    the connect time (the session plays) and the first picture of the
//    stream on the screen; then ten "matrix set" datagrams from a controller
//    host, back and forth between two encoders (one-second GOP): time from
//    the datagram to the new session and to the first picture of the other
//    stream on the screen, median and worst.
// 3. ffmpeg's connect-to-first-decoded-frame time on the same stream.
//
// 2 and 3 run against the test server in both its modes: "restart", where
// every PLAY restarts the shared stream on a fresh key frame, and "live",
// one running stream that a new viewer joins wherever its GOP stands, as an
// encoder's.
//
//   stream_lan_bench [--switch restart|live]
#include "Media/hi_media.h"
#include "config/main_config.h"
#include "control/protocol_start.h"
#include "platform/media/host_media.h"
#include "stream/media_ctrl.h"
#include "stream/stream.h"
#include "system/identity.h"
#include "system/network.h"
#include "tests/rtsp_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_lan.h"
#include "tools/ctl_peer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU seconds of each thread name of a process.
std::map<std::string, double> thread_cpu(pid_t pid)
{
    std::map<std::string, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(d.get())) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t open = stat.find('(');
        size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double utime = 0;
        double stime = 0;
        for (int i = 3; rest >> field; ++i) {
            if (i == 14)
                utime = std::stod(field);
            if (i == 15) {
                stime = std::stod(field);
                break;
            }
        }
        out[name] += (utime + stime) / tick;
    }
    return out;
}

// Mean colour of the screen's middle rows: enough to tell the test
// patterns and the no-signal picture apart.
std::array<double, 3> signature()
{
    HOST_SCREEN_S s;
    std::array<double, 3> sum{0, 0, 0};
    if (HOST_Media_ScreenGrab(0, &s) != 0 || s.u32Width == 0)
        return sum;
    size_t n = 0;
    for (uint32_t y = s.u32Height * 2 / 5; y < s.u32Height * 3 / 5; ++y)
        for (uint32_t x = 0; x < s.u32Width; x += 2, ++n)
            for (int c = 0; c < 3; ++c)
                sum[c] += s.rgb[(y * s.u32Width + x) * 3 + c];
    for (double& v : sum)
        v /= static_cast<double>(n ? n : 1);
    return sum;
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    double d = 0;
    for (int c = 0; c < 3; ++c)
        d += (a[c] - b[c]) * (a[c] - b[c]);
    return d;
}

// Waits until the screen looks like `to` (`from` being the look before); ms from `t0`, or
// -1 after 20 s.
double wait_picture(const std::array<double, 3>& from, const std::array<double, 3>& to, Clock::time_point t0)
{
    while (ms_since(t0) < 20000) {
        // Near the new look, not just nearer to it: a picture the decoder
        // conceals before its first key frame is grey.
        std::array<double, 3> s = signature();
        if (distance(s, to) * 25 < distance(from, to))
            return ms_since(t0);
        usleep(1000);
    }
    return -1;
}

std::array<double, 3> settle()
{
    usleep(1500 * 1000);
    return signature();
}

struct Encoder {
    std::string ns;
    std::string ip;
    GstRtspServer server;
    TestProcess tx;
};

bool start_encoder(TestLan& lan, Encoder* e, int id, const std::vector<std::string>& video, const std::string& dir,
                   bool live = false)
{
    e->ip = "10.77.0." + std::to_string(10 + id);
    e->ns = lan.AddHost("enc" + std::to_string(id), e->ip + "/24");
    std::vector<std::string> args{"--address", e->ip, "--video", "h264", "--gop", "25"};
    if (live)
        args.push_back("--live");
    args.insert(args.end(), video.begin(), video.end());
    std::string why;
    if (e->ns.empty() || !e->server.Start(args, &why, lan.ExecPrefix(e->ns))) {
        fprintf(stderr, "encoder %d: %s\n", id, why.c_str());
        return false;
    }
    std::vector<std::string> argv = lan.ExecPrefix(e->ns);
    for (const std::string& a :
         {std::string(RX_BINARY_DIR "/tx_sim"), std::string("--id"), std::to_string(id), e->server.url(e->ip)})
        argv.push_back(a);
    const std::string log = dir + "/tx" + std::to_string(id) + ".txt";
    return e->tx.Start(argv, log) &&
           WaitFor([&] { return ReadFileText(log).find("tx_sim: ready") != std::string::npos; }, 10000);
}

// ---- 1. CPU of rx_main ----

void measure_cpu(TestLan& lan, const std::string& dir)
{
    Encoder enc;
    if (!start_encoder(lan, &enc, 3, {"--pattern", "ball", "--width", "1920", "--height", "1080", "--mtu", "1400"},
                       dir))
        return;
    TestFolder rootDir;
    std::string out;
    if (RunProgram({RX_BINARY_DIR "/rx_mkroot", rootDir.dir()}, &out) != 0) {
        fprintf(stderr, "rx_mkroot: %s\n", out.c_str());
        return;
    }
    {
        std::ofstream ini(rootDir.path("etc/app.ini"));
        ini << "[netattr]\ndhcp = \"0\"\nip = \"10.77.0.4\"\nsubmask = \"255.255.255.0\"\n"
               "[matrixattr]\nvideomatrixid = \"3\"\n[miscattr]\ntransporttype = \"1\"\n";
    }
    const std::string box = lan.AddHost("cpu", "10.77.0.4/24");
    std::vector<std::string> argv = lan.ExecPrefix(box);
    argv.push_back(RX_BINARY_DIR "/rx_main");
    TestProcess rx;
    if (!rx.Start(argv, rootDir.path("out.txt"), {"RX_IFACE=eth0", "RX_ROOT=" + rootDir.dir()}))
        return;
    // Playing: the stream thread has started the session; then 3 s to settle.
    if (!WaitFor([&] { return ReadFileText(rootDir.path("out.txt")).find(": url rtsp://") != std::string::npos; },
                 30000)) {
        fprintf(stderr, "rx_main did not start the stream\n");
        return;
    }
    sleep(3);
    std::map<std::string, double> a = thread_cpu(rx.pid());
    sleep(20);
    std::map<std::string, double> b = thread_cpu(rx.pid());
    double decode = 0;
    double screen = 0;
    double own = 0;
    for (const auto& [name, s] : b) {
        double used = s - a[name];
        if (name.rfind("vdec_chn", 0) == 0)
            decode += used;
        else if (name == "vo_screen")
            screen += used;
        else
            own += used;
    }
    printf("cpu: rx_main playing 1920x1080 H.264 (UDP) for 20 s: system %.2f s, stand-in decode %.2f s, "
           "screen file %.2f s\n",
           own, decode, screen);
    printf("cpu: busiest threads:");
    std::vector<std::pair<double, std::string>> top;
    for (const auto& [name, s] : b)
        top.emplace_back(s - a[name], name);
    std::sort(top.rbegin(), top.rend());
    for (size_t i = 0; i < top.size() && i < 6; ++i)
        printf(" %s %.2f", top[i].second.c_str(), top[i].first);
    printf("\n");
}

// ---- 2. switch and connect times in this process ----

// The times at which the stream thread entered MAIN_STATE_LOOP (a session
// plays), seen by a thread that looks every 100 us: the states before it
// (discovery, the RTSP exchange) last milliseconds.
class LoopWatch {
  public:
    LoopWatch()
        : thread_([this] {
              bool inLoop = false;
              while (!stop_) {
                  bool now = g_enStreamState == MAIN_STATE_LOOP;
                  if (now && !inLoop) {
                      std::lock_guard<std::mutex> lock(mutex_);
                      entries_.push_back(Clock::now());
                  }
                  inLoop = now;
                  usleep(100);
              }
          })
    {
    }
    ~LoopWatch()
    {
        stop_ = true;
        thread_.join();
    }
    // ms from `t0` to the first entry after it, or -1.
    double after(Clock::time_point t0)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Clock::time_point t : entries_)
            if (t >= t0)
                return std::chrono::duration<double, std::milli>(t - t0).count();
        return -1;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> entries_;
    std::thread thread_;
};

struct Spread {
    double median = -1;
    double worst = -1;
    double best = -1;
};

Spread spread(std::vector<double> v)
{
    v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back(), v.front()};
}

int measure_switch(const std::string& mode)
{
    const bool live = mode == "live";
    TestFolder dirFolder;
    const std::string dir = dirFolder.dir();
    TestLan lan;
    Encoder enc1;
    Encoder enc2;
    if (!start_encoder(lan, &enc1, 1, {"--pattern", "smpte100"}, dir, live) ||
        !start_encoder(lan, &enc2, 2, {"--pattern", "colors"}, dir, live))
        return 1;
    const std::string ctl = lan.AddHost("ctl", "10.77.0.3/24");
    const std::string box = lan.AddHost("box", "10.77.0.2/24");
    TestRunRoot root;
    std::string out;
    if (RunProgram({RX_BINARY_DIR "/rx_mkroot", root.dir()}, &out) != 0)
        return 1;
    root.write("/etc/app.ini", "[netattr]\ndhcp = \"0\"\nip = \"10.77.0.2\"\nsubmask = \"255.255.255.0\"\n"
                               "[matrixattr]\nvideomatrixid = \"1\"\n[outattr]\nvideoformat = \"10\"\n"
                               "[miscattr]\ntransporttype = \"1\"\n");
    const char* server = live ? "live server (joins mid-GOP)" : "restarting server (fresh GOP per PLAY)";
    std::array<double, 3> boot{};
    double connect = -1;
    double first = -1;
    LoopWatch watch;
    lan.RunIn(box, [&] {
        MAIN_CONFIG_TestUseManualTimer();
        MAIN_CONFIG_Init("02:00:00:00:00:02", g_enBoardType);
        MAIN_CONFIG_Recv(&g_stConfigAttr);
        MAIN_NetServer_DefConfig(&g_stNetServer);
        MAIN_Protocolclient_Init(&g_stProtoClient);
        MAIN_Media_DefConfig(&g_stMediaAttr);
        MAIN_Media_Start(&g_stMediaAttr);
        MAIN_Devsearchserver_Start(&g_stProtoServer);
        Clock::time_point t0 = Clock::now();
        MAIN_Stream_Start();
        // The screen's looks over the first seconds; the stream's settled
        // look tells afterwards when it first came.
        std::vector<std::pair<double, std::array<double, 3>>> looks;
        while (ms_since(t0) < 5000) {
            looks.emplace_back(ms_since(t0), signature());
            usleep(1000);
        }
        boot = looks.front().second;
        std::array<double, 3> playing = signature();
        for (const auto& [ms, look] : looks)
            if (distance(look, playing) * 25 < distance(boot, playing)) {
                first = ms;
                break;
            }
        connect = watch.after(t0);
    });
    printf("%s: connect: stream thread start -> session plays %.0f ms, -> first picture of the stream on the "
           "screen %.0f ms\n",
           server, connect, first);
    std::array<double, 3> sig1 = settle();
    std::vector<double> pictures;
    std::vector<double> sessions;
    std::array<double, 3> sig2{};
    for (int i = 0; i < 11; ++i) {
        bool toTwo = i % 2 == 0;
        Clock::time_point t0;
        lan.RunIn(ctl, [&] {
            CtlPeer peer;
            peer.Open(0, "", "", nullptr);
            t0 = Clock::now();
            peer.Send("10.77.0.2", 8002,
                      CtlRequest("matrix set", "All",
                                 std::string(R"("rxsource": {"txid": ")") + (toTwo ? "2" : "1") + "\"}"));
        });
        if (i == 0) {
            // The second pattern's look is learnt from the first switch,
            // which is not counted.
            WaitFor([&] { return distance(signature(), sig1) > 100; }, 20000);
            sig2 = settle();
        } else {
            pictures.push_back(toTwo ? wait_picture(sig1, sig2, t0) : wait_picture(sig2, sig1, t0));
            sessions.push_back(watch.after(t0));
        }
        usleep(1500 * 1000);
    }
    const Spread p = spread(pictures);
    const Spread c = spread(sessions);
    printf("%s: switch: matrix set datagram -> new session plays, 10 switches: median %.0f ms, worst %.0f ms\n", server,
           c.median, c.worst);
    printf("%s: switch: matrix set datagram -> first picture of the other stream, 10 switches, 1-s GOP: median "
           "%.0f ms, worst %.0f ms (best %.0f ms)\n",
           server, p.median, p.worst, p.best);
    MAIN_Stream_Stop();

    // ffmpeg from the controller host: connect to the first decoded frame.
    std::vector<double> ff;
    for (int i = 0; i < 9; ++i) {
        lan.RunIn(ctl, [&] {
            Clock::time_point t0 = Clock::now();
            if (RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "udp", "-i",
                            enc1.server.url(enc1.ip), "-an", "-frames:v", "1", "-f", "null", "-"}) == 0)
                ff.push_back(ms_since(t0));
        });
        // Runs apart by a fraction of the GOP, so that against the live
        // server they join at different points of it.
        usleep(370 * 1000);
    }
    const Spread f = spread(ff);
    printf("%s: ffmpeg: connect -> first decoded frame (UDP, same stream, process start included), %zu runs: "
           "median %.0f ms, worst %.0f ms (best %.0f ms)\n",
           server, ff.size(), f.median, f.worst, f.best);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string why;
    if (!TestLan::Available(&why)) {
        fprintf(stderr, "stream_lan_bench: no test LAN: %s\n", why.c_str());
        return 1;
    }
    setenv("RX_IFACE", "eth0", 1);
    if (argc == 3 && std::string(argv[1]) == "--switch")
        return measure_switch(argv[2]);
    if (argc != 1) {
        fprintf(stderr, "usage: stream_lan_bench [--switch restart|live]\n");
        return 2;
    }
    {
        TestFolder dir;
        TestLan lan;
        measure_cpu(lan, dir.dir());
    }
    // Each mode in a process of its own: the playback's start-up is made
    // once a process.
    int status = 0;
    for (const char* mode : {"restart", "live"}) {
        std::string out;
        if (RunProgram({"/proc/self/exe", "--switch", mode}, &out, 600000) != 0) {
            status = 1;
            fputs(out.c_str(), stdout);
        }
        // The figures, without the playback's log lines.
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" server (") != std::string::npos)
                printf("%s\n", line.c_str());
        fflush(stdout);
    }
    return status;
}
