// Media tests: stream fixtures made by ffmpeg in the run root, ffmpeg's own
// decode of them for comparison, the media bring-up every pipeline test
// starts with, and the log lines written meanwhile.
#pragma once

#include "tests/support/run_root.h"

#include <cstdint>
#include <string>
#include <vector>

// Runs ffmpeg (quiet, overwriting) with `args`; true when it succeeded.
// A reader of a test server's stream (an "rtsp://" input) tries again for a
// while: the server refuses the connection, a SETUP or a PLAY while it starts
// or while its shared stream changes state after the previous client left,
// and a server may stall. Each of its attempts is bounded well inside that
// while (a socket time-out for every server input, and a limit for the
// whole attempt), so a stalled attempt ends, is reaped, and the next begins.
// `attempts` > 1 tries any other command that often. A failure tells what
// each attempt printed, how long it ran and how it ended.
bool RunFfmpeg(const std::vector<std::string>& args, int attempts = 1);

// A test-pattern file in the run root: "h264" and "h265" give `frames`
// frames of Annex-B video without B-frames, "jpeg" one JPEG picture. Returns
// the host path, or "" when ffmpeg failed.
std::string MakeTestStream(const TestRunRoot& root, const std::string& kind, int width, int height, int frames);

// The NAL units of an Annex-B stream, each with its start code.
std::vector<std::string> SplitAnnexB(const std::string& stream);
// Whether the NAL unit (with start code) carries a picture's slice.
bool IsVclUnit(const std::string& unit, bool bH265);

// ffmpeg's decode of the last picture of `path` as RGB24 after the filter
// chain `vf` (ending in a scale to width x height).
std::vector<uint8_t> FfmpegLastFrameRgb(const std::string& path, const std::string& vf, int width, int height);
// The same for ffmpeg's input arguments (options and "-i" with a file or
// URL), the pictures going to the file `out`.
std::vector<uint8_t> FfmpegLastFrameRgb(const std::vector<std::string>& input, const std::string& out,
                                        const std::string& vf, int width, int height);

// Peak signal-to-noise ratio of two RGB24 pictures of the same size, in dB.
double PsnrDb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// A WAV file as the audio output stand-in writes it.
struct Wav {
    uint32_t u32Rate = 0;
    uint32_t u32Chans = 0;
    std::vector<int16_t> samples; // interleaved
};
// Reads one; its sizes must agree with the file (gtest failures otherwise).
Wav ReadWav(const std::string& path);
// 16-bit little-endian samples of `bytes` from offset `from`.
std::vector<int16_t> ToSamples(const std::string& bytes, size_t from = 0);
// One channel of interleaved samples.
std::vector<int16_t> Channel(const std::vector<int16_t>& s, uint32_t chans, uint32_t c);
// The frequency of a steady tone, from its rising zero crossings.
double ToneHz(const std::vector<int16_t>& samples, uint32_t rate);

// HI_Media_Init and HI_Media_vdecInit with the pipeline's default pools.
void MediaBringUp();

// Log lines of the run go to the debug file from construction on.
class LogCapture {
  public:
    explicit LogCapture(const TestRunRoot& root);
    // Everything logged since construction or the last Mark().
    std::string Text() const;
    void Mark();

  private:
    const TestRunRoot& root_;
    size_t from_ = 0;
};

// A JPEG of `width` x `height` (a smooth gradient) as the box's encoder makes
// it; empty when it cannot be made.
std::vector<uint8_t> TestJpeg(uint32_t width, uint32_t height);
