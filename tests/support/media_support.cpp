/*
 * Drives ffmpeg for media tests and analyses what comes out. RunFfmpeg is the common runner: it
 * adds quiet flags, puts a socket time-out before each RTSP input, and bounds and retries
 * attempts; MakeTestStream and FfmpegLastFrameRgb build on it. The rest are helpers over bytes and
 * samples (Annex-B splitting, PSNR, WAV parsing, tone frequency), the media bring-up, a debug-log
 * capture that keeps an offset into the log file, and a JPEG from the host encoder.
 */
#include "tests/support/media_support.h"

#include "Media/hi_media.h"
#include "core/main_log.h"
#include "platform/media/host_media.h"
#include "tests/support/process.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <iomanip>
#include <sstream>
#include <thread>

namespace {

// A reader of a test server stops after this long without a byte from it,
// and a whole attempt after kServerAttemptMs: a stalled attempt ends and
// the next begins well inside the retry window, kServerWindowMs, which is
// as long as a server may take to start or to change its shared stream's
// state on a loaded machine (meanwhile it refuses the connection, the SETUP
// or the PLAY). A sound attempt takes a few seconds: the readers take a few
// dozen pictures at 25 a second.
constexpr int kServerSocketMs = 5000;
constexpr int kServerAttemptMs = 20000;
constexpr int kServerWindowMs = 30000;
// Any other run: a test stream's encoding on a loaded machine.
constexpr int kLocalAttemptMs = 60000;

// The RTSP demuxer's socket time-out option, in microseconds: "-timeout" on
// recent ffmpeg, where the same name once meant a listening time-out in
// seconds and "-stimeout" was the socket's; "" when neither is offered.
const std::string& rtsp_timeout_option()
{
    // Computed once per process by asking the installed ffmpeg for the rtsp demuxer's help; if
    // several lines match, the last one wins.
    static const std::string option = [] {
        std::string help;
        RunProgram({"ffmpeg", "-hide_banner", "-h", "demuxer=rtsp"}, &help);
        std::istringstream lines(help);
        std::string line, word, found;
        while (std::getline(lines, line)) {
            // Only the first word of each help line is compared, so the option must lead its line
            // (>> skips leading blanks).
            std::istringstream(line) >> word;
            if ((word == "-timeout" || word == "-stimeout") && line.find("socket") != std::string::npos &&
                line.find("microseconds") != std::string::npos)
                found = word;
        }
        return found;
    }();
    return option;
}

bool is_server_url(const std::string& a)
{
    // rfind from position 0 only tests for the prefix.
    return a.rfind("rtsp://", 0) == 0;
}

} // namespace

bool RunFfmpeg(const std::vector<std::string>& args, int attempts)
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    const bool fromServer = std::any_of(args.begin(), args.end(), is_server_url);
    const std::string timeout = fromServer ? rtsp_timeout_option() : std::string();
    // When the caller already passed the option, none is inserted, so there is never a second
    // copy.
    const bool timeoutGiven = !timeout.empty() && std::find(args.begin(), args.end(), timeout) != args.end();
    for (size_t i = 0; i < args.size(); ++i) {
        // An input option: it goes right before the "-i" it is for.
        if (!timeout.empty() && !timeoutGiven && args[i] == "-i" && i + 1 < args.size() && is_server_url(args[i + 1]))
            argv.insert(argv.end(), {timeout, std::to_string(int64_t{kServerSocketMs} * 1000)});
        argv.push_back(args[i]);
    }
    // Local runs get the long limit and a zero window, so only `attempts` decides how often they
    // run.
    const int limitMs = fromServer ? kServerAttemptMs : kLocalAttemptMs;
    const Clock::time_point begin = Clock::now();
    const Clock::time_point until = begin + std::chrono::milliseconds(fromServer ? kServerWindowMs : 0);
    auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    std::ostringstream told;
    told << std::fixed << std::setprecision(1);
    for (int attempt = 1;; ++attempt) {
        std::string out;
        const Clock::time_point start = Clock::now();
        // RunProgram stops the child at limitMs and returns -1 when it did not exit normally or
        // could not start.
        const int status = RunProgram(argv, &out, limitMs);
        // ffmpeg takes a read that timed out for the end of its input and may
        // exit 0 with part of what was asked for: that attempt stalled too.
        const bool stalled = fromServer && out.find("Connection timed out") != std::string::npos;
        if (status == 0 && !stalled)
            return true;
        told << "attempt " << attempt << " ran " << seconds_since(start) << " s, ";
        if (status >= 0)
            told << "exit status " << status;
        else
            told << "no exit status";
        told << (out.empty() ? ", printed nothing\n" : ", printed:\n") << out;
        // Both must hold: at least `attempts` tries, and the window gone. Example: with attempts 1
        // and each server attempt failing after 8 s, attempts start at 0, 9, 18 and 27 s, and the
        // fourth ends at 35 s, past the 30 s window.
        if (attempt >= attempts && Clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::ostringstream head;
    // limitMs / 1000 is integer division, so 20000 prints 20.
    head << std::fixed << std::setprecision(1) << "ffmpeg failed in " << seconds_since(begin) << " s (at most "
         << limitMs / 1000 << " s an attempt";
    if (fromServer) {
        head << ", reading a test server with ";
        if (timeout.empty())
            head << "no socket time-out";
        else
            head << timeout << " " << kServerSocketMs / 1000 << " s";
    }
    head << "):\n";
    // A non-fatal failure: the caller sees false and decides whether to go on.
    ADD_FAILURE() << head.str() << told.str();
    return false;
}

std::string MakeTestStream(const TestRunRoot& root, const std::string& kind, int width, int height, int frames)
{
    // At 25 pictures a second, `frames` 50 gives two seconds of video.
    std::string src = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
    std::vector<std::string> args = {"-f", "lavfi", "-i", src, "-frames:v", std::to_string(frames)};
    std::string path = root.dir() + "/fixture." + kind;
    // Every kind other than h264 and h265 takes the MJPEG branch; both video codecs have B-frames
    // turned off (-bf 0, bframes=0).
    if (kind == "h264")
        args.insert(args.end(), {"-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"});
    else if (kind == "h265")
        args.insert(args.end(), {"-c:v", "libx265", "-x265-params", "log-level=error:bframes=0", "-pix_fmt", "yuv420p",
                                 "-f", "hevc"});
    else
        args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", "-f", "image2"});
    args.push_back(path);
    // The failure is already reported by RunFfmpeg; callers only see the empty path.
    return RunFfmpeg(args) ? path : std::string();
}

std::vector<std::string> SplitAnnexB(const std::string& s)
{
    std::vector<size_t> starts;
    // Looks for the three-byte start code 00 00 01; the bound i + 3 <= size keeps s[i + 2] inside
    // the string.
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero just before it is the four-byte form 00 00 00 01, so that byte goes to this
            // unit rather than trailing the previous one.
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            // Skips past the code so that none is matched inside it; bytes before the first start
            // code belong to no unit.
            i += 2;
        }
    }
    std::vector<std::string> units;
    // Example: 00 00 01 67 AA 00 00 00 01 68 gives starts 0 and 5, so the units are bytes 0 to 4
    // and bytes 5 to 9.
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.push_back(s.substr(starts[k], end - starts[k]));
    }
    return units;
}

bool IsVclUnit(const std::string& unit, bool bH265)
{
    // The NAL header byte follows the first 0x01, which ends the start code.
    size_t at = unit.find('\x01') + 1;
    if (at >= unit.size())
        return false;
    uint8_t b = static_cast<uint8_t>(unit[at]);
    // H.265 keeps the NAL type in bits 1 to 6 of that byte, and its slice types are those below
    // 32; H.264 keeps it in the low five bits, and its slices are types 1 to 5.
    return bH265 ? ((b >> 1) & 0x3F) < 32 : ((b & 0x1F) >= 1 && (b & 0x1F) <= 5);
}

std::vector<uint8_t> FfmpegLastFrameRgb(const std::vector<std::string>& input, const std::string& out,
                                        const std::string& vf, int width, int height)
{
    std::vector<std::string> args = input;
    args.insert(args.end(), {"-vf", vf, "-f", "rawvideo", "-pix_fmt", "rgb24", out});
    if (!RunFfmpeg(args))
        return {};
    std::string all = ReadFileText(out);
    // The size of one RGB24 picture: 320 x 240 gives 230400 bytes.
    size_t frame = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    if (all.size() < frame)
        return {};
    // rawvideo writes pictures back to back, so the last picture is the final `frame` bytes.
    return std::vector<uint8_t>(all.end() - static_cast<std::ptrdiff_t>(frame), all.end());
}

std::vector<uint8_t> FfmpegLastFrameRgb(const std::string& path, const std::string& vf, int width, int height)
{
    // The decoded pictures go beside the input as <path>.rgb.
    return FfmpegLastFrameRgb({"-i", path}, path + ".rgb", vf, width, height);
}

double PsnrDb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Mismatched sizes and empty input give 0, which reads as a very poor match.
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    double mse = sum / static_cast<double>(a.size());
    // Identical pictures have no error and would divide by zero, so they report 99 dB. Example:
    // mse 6.5 gives 10 * log10(65025 / 6.5) ≈ 40.0 dB.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

namespace {

// Reads `bytes` bytes at `at` as a little-endian value, from the highest byte down; callers keep
// at + bytes within s. Example: 44 AC 00 00 gives 0xAC44, 44100.
uint32_t le(const std::string& s, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

} // namespace

std::vector<int16_t> ToSamples(const std::string& bytes, size_t from)
{
    // Halving drops an odd trailing byte.
    std::vector<int16_t> out((bytes.size() - from) / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(le(bytes, from + i * 2, 2));
    return out;
}

Wav ReadWav(const std::string& path)
{
    std::string s = ReadFileText(path);
    Wav w;
    // Only the canonical 44-byte layout is accepted: "RIFF", then "WAVEfmt " at 8 and the data
    // chunk right at 36, with samples from 44.
    if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 8, "WAVEfmt ") != 0 ||
        s.compare(36, 4, "data") != 0) {
        ADD_FAILURE() << path << " is no WAV file";
        return w;
    }
    // The RIFF size must count everything after its first 8 bytes and the data size everything
    // after byte 44, so a file with extra chunks or a short write fails here.
    EXPECT_EQ(le(s, 4, 4), s.size() - 8);
    EXPECT_EQ(le(s, 40, 4), s.size() - 44);
    // Format tag 1 (PCM) and 16 bits a sample, the only kind ToSamples reads.
    EXPECT_EQ(le(s, 20, 2), 1u);
    EXPECT_EQ(le(s, 34, 2), 16u);
    // The channel count at 22 and the rate at 24 are filled in even when the checks above failed,
    // since EXPECT does not return.
    w.u32Chans = le(s, 22, 2);
    w.u32Rate = le(s, 24, 4);
    w.samples = ToSamples(s, 44);
    return w;
}

std::vector<int16_t> Channel(const std::vector<int16_t>& s, uint32_t chans, uint32_t c)
{
    std::vector<int16_t> out;
    // Steps a whole frame at a time: chans 2 and c 1 take samples 1, 3, 5 and so on.
    for (size_t i = c; i < s.size(); i += chans)
        out.push_back(s[i]);
    return out;
}

double ToneHz(const std::vector<int16_t>& samples, uint32_t rate)
{
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        // Only rising crossings (from negative to zero or above) count, one for each period.
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings++ == 0)
                first = i;
            last = i;
        }
    }
    if (crossings < 2)
        return 0;
    // crossings - 1 whole periods lie between the first and the last crossing. Example: rate 8000
    // and crossings at 10, 18, ..., 810 (101 of them) give 100 * 8000 / 800 = 1000 Hz.
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

void MediaBringUp()
{
    const MEDIA_VB_TABLE_S stCommon{2, {{4608000, 1}, {115200, 1}}};
    const MEDIA_VB_TABLE_S stVdec{2, {{3516672, 8}, {153600, 4}}};
    // ASSERT_EQ returns from this function on failure, so the decoder pools are set up only after
    // HI_Media_Init succeeded.
    ASSERT_EQ(HI_Media_Init(&stCommon), 0);
    ASSERT_EQ(HI_Media_vdecInit(&stVdec), 0);
}

LogCapture::LogCapture(const TestRunRoot& root) : root_(root)
{
    // Points the process's debug log at this path and turns debug mode on; Text and Mark read the
    // same path through root_.read.
    snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", "/tmp/debug_main.txt");
    g_s32DebugMode = 1;
    // Marking at construction leaves out whatever the file already held.
    Mark();
}

std::string LogCapture::Text() const
{
    std::string all = root_.read("/tmp/debug_main.txt");
    // If the file is now shorter than the mark, the whole file is returned.
    return from_ <= all.size() ? all.substr(from_) : all;
}

void LogCapture::Mark()
{
    from_ = root_.read("/tmp/debug_main.txt").size();
}

std::vector<uint8_t> TestJpeg(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> rgb(size_t{width} * height * 3);
    // Red rises with x and green with y, and blue stays at 128: width 64 gives red 0 at x 0 and
    // 251 at x 63.
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* px = &rgb[(size_t{y} * width + x) * 3];
            px[0] = static_cast<uint8_t>(x * 255 / width);
            px[1] = static_cast<uint8_t>(y * 255 / height);
            px[2] = 128;
        }
    }
    std::vector<uint8_t> out;
    // On failure `out` is cleared, so callers get either empty or what the encoder produced.
    if (!HOST_Media_EncodeJpeg(rgb.data(), width, height, &out))
        out.clear();
    return out;
}
