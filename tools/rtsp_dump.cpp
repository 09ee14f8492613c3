// rtsp_dump: opens an RTSP stream with the decoder's live-session wrapper and
// records it: video as an Annex-B elementary stream, AAC as ADTS, G.711 and
// PCM as their raw payload. At the end it prints per medium the number of
// units, the bytes and the first and last time stamps of what it recorded
// (video from its first parameter set on). A session that delivered no
// frame at all ends with "no media received" and a non-zero exit, so that a
// stream that never arrives (a group joined where it does not flow) is not
// taken for a recording.
//
//   rtsp_dump URL [--transport udp|tcp|multicast] [--seconds N]
//                 [--video FILE] [--audio FILE]   (rtsp_dump --help)
//
// A URL that is no rtsp:// URL is refused before anything starts; a server
// that cannot be reached is told apart (refused, unreachable, timed out) by
// one plain connection after the session failed without a server's word.
// An output file that got nothing is removed at the end.
//
// The callbacks run on the sink's receive thread; the main thread only
// waits, so the counters are read after the stream has stopped. A request
// of the open that the server refuses ends the run with the server's status
// printed; a session that ends before its time (its connection closed, out
// of step, or given up for an answer to a request of the server's that
// could not be written; its keep-alive failed, answered 454 among others)
// ends the run with the cause printed, whatever failed with it. In UDP mode
// the media does not need the RTSP connection: a session whose connection
// the server closed plays on while its media flows, and ends so once it
// falls silent. A TEARDOWN that fails at the stop is told too, also one
// that could not go out on a connection that had ended. Each exits 1: 0 is
// only for a recording that ran its time (or was ended by Ctrl-C).
//
// The first and last times are the earliest and the latest of the 32-bit
// RTP time stamps, each counted on from the one before it across their wrap
// (at 2^32 ticks of the clock the depacketiser counts the medium's
// milliseconds on) to the nearer side, so that they span the recording
// wherever in the stamp's range it lies and in whatever order the stamps
// come (B pictures step back, also across the wrap).
//
// Ctrl-C (or SIGTERM) and the end of --seconds also end an open that a
// server holds up: the RTSP requests ask the stop flag while they wait. Once
// the stream plays, the stop sends TEARDOWN and waits for its answer as long
// as the library allows (a second). A frame or message trickling in at the
// stop is read for half a second from the stop at most, also where it holds
// a keep-alive (one waiting for its answer, or one due that waits for the
// message's end); a second Ctrl-C ends the program at once.
#include "librtsp/src/common/url.h"
#include "librtsp/src/rtp/rtp_unpacker.h"
#include "librtsp/src/socket/rtsp_transport_tcp.h"
#include "librtsp/src/socket/socket_util.h"
#include "platform/host_net.h"
#include "platform/host_root.h"
#include "stream/rtsp_live.h"
#include "tools/tool_args.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

struct Medium {
    FILE* out = nullptr;
    std::string path;
    uint64_t units = 0;
    uint64_t bytes = 0;
    bool failed = false;
    // The stamps in milliseconds come from 32-bit ticks of this clock (Hz):
    // the depacketiser's, which is not always the SDP's.
    uint32_t clock = RTP_UNPACK_VIDEO_CLOCK;

    void take(const uint8_t* data, uint32_t length, uint64_t pts)
    {
        const double at = unwrapped(pts);
        if (units++ == 0 || at < lowest)
            lowest = at;
        if (units == 1 || at > highest)
            highest = at;
        bytes += length;
        // An empty unit (a parameter set the SDP did not give) writes nothing.
        if (out && length > 0 && fwrite(data, 1, length, out) != length)
            failed = true;
    }

    // The earliest and the latest time taken, in ms: the earliest as its
    // stamp says, the latest counted on from it across the wraps.
    uint64_t first() const { return static_cast<uint64_t>(std::llround(lowest + shift())); }
    uint64_t last() const { return static_cast<uint64_t>(std::llround(highest + shift())); }

  private:
    // The span of the stamps in milliseconds: 2^32 ticks.
    double range() const { return 4294967296.0 * 1000.0 / clock; }

    // The stamp in milliseconds counted on across the wraps of its 32-bit
    // ticks, placed within half the range of the stamp before it: stamps
    // that step back (B pictures sent behind the picture they precede,
    // reordering) are no wrap, also where they step back across it, and the
    // step forward after them is no second one.
    double unwrapped(uint64_t pts)
    {
        double at = static_cast<double>(pts);
        if (units > 0)
            at += std::nearbyint((lastAt - at) / range()) * range();
        lastAt = at;
        return at;
    }

    // Whole ranges that bring the earliest time into the stamp's range: a
    // stamp that stepped back across the wrap before the first one counts
    // from below zero.
    double shift() const { return -std::floor(lowest / range()) * range(); }

    double lastAt = 0;
    double lowest = 0;
    double highest = 0;
};

Medium g_video;
Medium g_audio;
RTSP_STREAM_INFO_S g_info;
// Ctrl-C or SIGTERM.
std::atomic<bool> g_stop{false};
// An RTSP request of the session failed (state 1): the run ends.
std::atomic<bool> g_failed{false};
// What the server answered when it refused a request, "" while it has not.
char g_refusal[160];
// Why the session ended before its time, "" while it has not.
char g_ended[160];
// Wakes the main thread's wait: a stop signal, the end of the session.
int g_wake = -1;

void wake_main()
{
    const uint64_t one = 1;
    ssize_t r = write(g_wake, &one, sizeof(one));
    (void)r;
}
// Frames the session delivered, of either medium, whether recorded or not.
std::atomic<uint64_t> g_delivered{0};

int on_info(MAIN_RTSP_CALLBACK_S*, RTSP_STREAM_INFO_S* info)
{
    g_info = *info;
    const bool g711 = info->u32AudioType == RTSP_AUDIO_G711U || info->u32AudioType == RTSP_AUDIO_G711A;
    g_audio.clock = g711 ? RTP_UNPACK_G711_CLOCK : RTP_UNPACK_AAC_PCM_CLOCK;
    return 0;
}

// Video is recorded from its first parameter set on, so that the file starts
// where a decoder can; units other than picture slices (delimiters,
// parameter sets, SEI) are held back until a slice follows them, so that the
// file does not end in an access unit without a picture.
bool g_videoStarted = false;
struct Held {
    std::vector<uint8_t> data;
    uint64_t pts;
};
std::vector<Held> g_held;

bool is_slice(const RTSP_VIDEO_FRAME_S* f)
{
    if (f->u32Len < 5)
        return false;
    uint8_t h = f->pu8Data[4];
    return f->u32PayloadType == 98 ? ((h >> 1) & 0x3F) < 32 : ((h & 0x1F) >= 1 && (h & 0x1F) <= 5);
}

void on_video(MAIN_RTSP_CALLBACK_S*, RTSP_VIDEO_FRAME_S* f)
{
    g_delivered++;
    if (!g_videoStarted)
        g_videoStarted = f->enNaluType == (f->u32PayloadType == 98 ? 32u : 7u);
    if (!g_videoStarted)
        return;
    if (!is_slice(f)) {
        g_held.push_back({std::vector<uint8_t>(f->pu8Data, f->pu8Data + f->u32Len), f->u64Pts});
        return;
    }
    for (const Held& h : g_held)
        g_video.take(h.data.data(), static_cast<uint32_t>(h.data.size()), h.pts);
    g_held.clear();
    g_video.take(f->pu8Data, f->u32Len, f->u64Pts);
}
void on_audio(MAIN_RTSP_CALLBACK_S*, RTSP_AUDIO_FRAME_S* f)
{
    g_delivered++;
    g_audio.take(f->pu8DataPtr, f->u32DataLen, f->u64Pts);
}

int on_state(MAIN_RTSP_CALLBACK_S* block, int state)
{
    if (state != RTSP_STATE_WAIT_FAILED && state != RTSP_STATE_ERROR)
        return 0;
    // A session that ended before its time is told by its cause, also where
    // a request failed on the way (a keep-alive answered 454 reaches here as
    // a failed request first, on the sink's thread, which reads nothing more
    // once it ended the session); the main thread reads the text after the
    // stop, and what fails at the stop (the TEARDOWN) adds nothing to it.
    char why[sizeof(g_ended)];
    if (g_ended[0] || RTSPCLIENT_LiveStreamEnded(block->pOwner, why, sizeof(why)) != 0) {
        if (!g_ended[0])
            snprintf(g_ended, sizeof(g_ended), "%s", why);
        g_failed = true;
        wake_main();
        return 0;
    }
    if (state != RTSP_STATE_ERROR)
        return 0;
    // Called on the thread of the failed request; the main thread reads the
    // text once the start or the stop has returned.
    char reason[128];
    int status = RTSPCLIENT_LiveStreamAnswer(block->pOwner, reason, sizeof(reason));
    // The first refusal is the cause; a TEARDOWN that follows it may be refused too.
    if (status != 0 && (status < 200 || status > 299) && !g_refusal[0])
        snprintf(g_refusal, sizeof(g_refusal), "%d %s", status, reason);
    g_failed = true;
    wake_main();
    return 0;
}

void on_signal(int)
{
    g_stop = true;
    wake_main();
}

// While the stream is being opened, the stop flag and the end of the run
// cut the requests short.
std::atomic<bool> g_opening{false};
std::atomic<uint64_t> g_endMs{0};

int open_aborted()
{
    return g_opening && (g_stop || socket_clock_ms() >= g_endMs) ? 1 : 0;
}

// Closes the output files; one that holds nothing is removed, so that no
// empty recording is left behind.
void close_outputs()
{
    for (Medium* m : {&g_video, &g_audio}) {
        if (m->out != nullptr && fclose(m->out) != 0)
            m->failed = true;
        if (m->out != nullptr && m->bytes == 0 && !m->path.empty())
            unlink(m->path.c_str());
        m->out = nullptr;
    }
}

// Why nothing answered at the URL's host and port, in the words a user looks
// for: tried once more by a plain connection, after the session failed
// without a word from a server.
std::string unreached(const std::string& url)
{
    char host[RTSP_HOST_SIZE];
    int port = 0;
    if (rtsp_url_parse_transport(url.c_str(), host, &port) != RTSP_OK)
        return "not a URL the client can open";
    const std::string where = std::string(host) + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int gai = getaddrinfo(host, std::to_string(port).c_str(), &hints, &list);
    if (gai != 0 || list == nullptr)
        return std::string("cannot resolve ") + host + ": " + gai_strerror(gai);
    int err = 0;
    HOST_Fd fd(socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        err = errno;
    } else if (connect(fd.get(), list->ai_addr, list->ai_addrlen) != 0) {
        err = errno;
        pollfd p{fd.get(), POLLOUT, 0};
        socklen_t len = sizeof err;
        if (err == EINPROGRESS && poll(&p, 1, 3000) != 1)
            err = ETIMEDOUT;
        else if (err == EINPROGRESS && getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
    }
    freeaddrinfo(list);
    switch (err) {
    case 0:
        return "the server at " + where + " took the connection but did not start the session";
    case ECONNREFUSED:
        return "connection refused: nothing listens at " + where;
    case ETIMEDOUT:
        return "no answer from " + where + " (timed out)";
    case EHOSTUNREACH:
    case ENETUNREACH:
        return std::string(host) + " is unreachable (" + strerror(err) + ")";
    default:
        return where + ": " + strerror(err);
    }
}

const char* audio_name(uint32_t code)
{
    switch (code) {
    case RTSP_AUDIO_G711U:
        return "G.711 mu-law";
    case RTSP_AUDIO_G711A:
        return "G.711 A-law";
    case RTSP_AUDIO_G726:
        return "G.726";
    case RTSP_AUDIO_AAC:
        return "AAC (ADTS)";
    case RTSP_AUDIO_PCM:
        return "PCM";
    default:
        return "unknown";
    }
}

void report(const char* name, const Medium& m, const char* kind)
{
    printf("%s: %s, %" PRIu64 " units, %" PRIu64 " bytes, first %" PRIu64 " ms, last %" PRIu64 " ms\n", name, kind,
           m.units, m.bytes, m.first(), m.last());
}

} // namespace

int main(int argc, char** argv)
{
    ToolArgs args("rtsp_dump", "URL [OPTION]...",
                  "Records an encoder's RTSP stream at URL (rtsp://HOST[:PORT]/PATH) with the decoder's\n"
                  "own RTSP client: video as an Annex-B elementary stream, AAC as ADTS, G.711 and PCM\n"
                  "as their raw payload. At the end it prints per medium the units, bytes and first\n"
                  "and last time stamps it recorded. A multicast session joins its group on RX_IFACE\n"
                  "when set, else on the interface of the RTSP connection. A server that refuses a\n"
                  "request is told with its status; one that cannot be reached is told as refused,\n"
                  "unreachable or timed out. Ctrl-C ends the recording early (twice: at once).\n"
                  "The server's own requests are answered (200 to OPTIONS and GET_PARAMETER, 501 to\n"
                  "others). A session that ends before its time is told with its cause (the\n"
                  "connection closed or out of step, an answer that could not be written, the\n"
                  "keep-alive failed or answered 454), and so is a TEARDOWN that fails at the stop.\n"
                  "Exits 0 after a recording that ran its time (or was ended by Ctrl-C), 1 when\n"
                  "nothing was recorded (\"no media received\"), the stream failed or ended early,\n"
                  "2 on a wrong command line. Output files that would stay empty are removed.",
                  {
                      {"--transport", TOOL_TEXT, "udp|tcp|multicast",
                       "how the media comes: RTP over UDP (default),\n"
                       "interleaved in the RTSP connection, or from the\n"
                       "stream's multicast group"},
                      {"--seconds", TOOL_TEXT, "N", "how long to record (default 10; a fraction is allowed)"},
                      {"--video", TOOL_TEXT, "FILE", "write the video to FILE"},
                      {"--audio", TOOL_TEXT, "FILE", "write the audio to FILE"},
                  });
    const int parsed = args.Parse(argc, argv);
    if (parsed >= 0)
        return parsed;
    if (args.Operands().size() != 1)
        return args.Fail(args.Operands().empty() ? "the URL is missing" : "one URL at a time");
    const std::string urlText = args.Operands()[0];
    std::string why;
    if (!TOOL_RtspUrl(urlText, &why))
        return args.Fail(urlText + ": " + why);
    const char* url = urlText.c_str();
    const std::string transportText = args.Text("--transport", "udp");
    const int transport = transportText == "udp"         ? 1
                          : transportText == "tcp"       ? 2
                          : transportText == "multicast" ? 3
                                                         : 0;
    if (transport == 0)
        return args.Fail("--transport " + transportText + ": not udp, tcp or multicast");
    const std::string secondsText = args.Text("--seconds", "10");
    char* secondsEnd = nullptr;
    const double seconds = strtod(secondsText.c_str(), &secondsEnd);
    if (secondsEnd == secondsText.c_str() || *secondsEnd != '\0' || !(seconds > 0 && seconds <= 86400 * 365))
        return args.Fail("--seconds " + secondsText + ": not a number of seconds above 0");
    const std::string videoPath = args.Text("--video");
    const std::string audioPath = args.Text("--audio");
    // A recorder run by hand names no box interface: a multicast session
    // joins where its RTSP connection runs.
    HOST_FollowSessionInterface(true);
    for (auto [medium, path, opt] :
         {std::tuple<Medium*, const std::string*, const char*>{&g_video, &videoPath, "--video"},
          {&g_audio, &audioPath, "--audio"}}) {
        if (path->empty())
            continue;
        medium->path = *path;
        if ((medium->out = fopen(path->c_str(), "wb")) == nullptr) {
            const std::string text = std::string(opt) + " " + *path + ": " + strerror(errno);
            close_outputs();
            return args.Error(text);
        }
    }
    HOST_Fd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    g_wake = wake.get();
    if (!wake) {
        const std::string text = std::string("eventfd: ") + strerror(errno);
        close_outputs();
        return args.Error(text);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESETHAND; // the second signal ends the program
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    g_endMs = socket_clock_ms() + static_cast<uint64_t>(seconds * 1000);
    rtsp_transport_set_abort(open_aborted);

    MAIN_RTSP_CALLBACK_S block{};
    block.onStreamInfo = on_info;
    block.onVideoStream = on_video;
    block.onAudioStream = on_audio;
    block.onState = on_state;
    void* handle = nullptr;
    g_opening = true;
    int started = RTSPCLIENT_LiveStreamStart(&handle, url, transport, 1500, &block);
    g_opening = false;
    if (started != 0) {
        // What the library printed comes before the verdict.
        fflush(stdout);
        char masked[512];
        uri_mask_userinfo(url, masked, sizeof(masked));
        if (g_refusal[0])
            fprintf(stderr, "rtsp_dump: cannot open %s: the server answered %s\n", masked, g_refusal);
        else if (g_stop || socket_clock_ms() >= g_endMs)
            fprintf(stderr, "rtsp_dump: cannot open %s (stopped)\n", masked);
        else
            fprintf(stderr, "rtsp_dump: cannot open %s: %s\n", masked, unreached(url).c_str());
        close_outputs();
        return 1;
    }
    for (uint64_t now = socket_clock_ms(); !g_stop && !g_failed && now < g_endMs; now = socket_clock_ms()) {
        pollfd p{g_wake, POLLIN, 0};
        const uint64_t left = g_endMs - now;
        poll(&p, 1, left < 60000 ? static_cast<int>(left) : 60000);
    }
    // What failed from here on failed at the stop (the TEARDOWN).
    const bool early = g_failed;
    RTSPCLIENT_LiveStreamStop(handle);
    if (g_ended[0])
        fprintf(stderr, "rtsp_dump: the session ended early: %s\n", g_ended);
    else if (g_refusal[0])
        fprintf(stderr, "rtsp_dump: the server answered %s\n", g_refusal);
    else if (early)
        fprintf(stderr, "rtsp_dump: the session ended early: a request of the session failed\n");
    else if (g_failed)
        fprintf(stderr, "rtsp_dump: the TEARDOWN at the stop failed\n");

    close_outputs();
    fflush(stdout);
    if (g_info.u32VideoPayload)
        report("video", g_video, g_info.u32VideoPayload == 98 ? "H.265 (Annex B)" : "H.264 (Annex B)");
    if (g_info.u32SampleRate)
        report("audio", g_audio, audio_name(g_info.u32AudioType));
    if (g_video.failed || g_audio.failed) {
        fprintf(stderr, "rtsp_dump: writing failed\n");
        return 1;
    }
    if (g_delivered == 0) {
        fprintf(stderr, "rtsp_dump: no media received\n");
        return 1;
    }
    return g_failed ? 1 : 0;
}
