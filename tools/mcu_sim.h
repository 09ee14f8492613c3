// A simulated on-board MCU on the far end of the decoder's MCU UART, for the
// tests and the rx_mcu_sim tool.
//
// It reads the packets the decoder sends (13-byte command frames A5 5B ...,
// 15-byte display frames 00 00 FF FE ..., IR packets 00 00 FF FF with their
// length), checks their check bytes and keeps each one; IR packets that carry
// the end marker 01 C0 of a converted learned code are kept as "learned".
// Bytes that do not form a frame (a bad check byte, a length out of range, a
// frame torn by a dropped write) are kept as "junk" and the reader
// resynchronises on the next frame start. It drives its busy line (pin 2 of
// the GPIO bank 0x12190000) through the register stand-in "/dev/mem" of the
// run root: held high on request, or for a while after each packet ("answers
// late"). It can stop taking bytes off the line, so that the UART fills up,
// and it can send bytes up the line as the MCU does with the IR codes its
// receiver picks up.
//
// One reader thread owns the line; the methods may be called from any thread.
#pragma once

#include "tools/pty_link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct McuFrame {
    std::string kind; // "command", "display", "ir", "learned" or "junk"
    std::vector<uint8_t> bytes;
};

// Longest IR packet the reader accepts (the decoder's receive buffer).
constexpr size_t MCU_SIM_IR_MAX = 2048;

// Takes the whole frames (and the junk before them) off the front of `buf`;
// an incomplete frame at the end stays for more bytes.
void McuParse(std::vector<uint8_t>* buf, std::vector<McuFrame>* out);
// "kind HEX" (upper-case hexadecimal, no spaces).
std::string McuFrameLine(const McuFrame& frame);

class McuSim {
  public:
    McuSim() = default;
    ~McuSim();
    McuSim(const McuSim&) = delete;
    McuSim& operator=(const McuSim&) = delete;

    // Links `boxPath` under `rootDir` to a new line and starts reading it.
    bool Start(const std::string& rootDir, std::string* why, const std::string& boxPath = "/dev/ttyAMA2");
    void Stop();

    void SetBusy(bool bBusy);
    void SetLateMs(int ms);
    void SetReading(bool bReading);
    // Appends every frame to this file as one McuFrameLine.
    void SetRecordFile(const std::string& path);
    bool SendUp(const std::vector<uint8_t>& bytes);

    // The frames so far, all or of one kind.
    std::vector<McuFrame> Frames(const std::string& kind = "") const;
    // Waits until `count` frames (of `kind`, or other than junk) arrived.
    bool WaitFrames(size_t count, int timeoutMs, const std::string& kind = "") const;
    bool Settings(termios* pstTio) const { return line_.Settings(pstTio); }
    const std::string& slave() const { return line_.slave(); }
    bool busy() const { return lineBusy_.load(); }

  private:
    void Run();
    // Drives the line from the request and the late spell; holds busyMutex_.
    void UpdateBusy();

    PtyLink line_;
    int mem_ = -1;
    std::thread thread_;
    std::atomic<bool> run_{false};
    std::mutex busyMutex_; // busy_, busyUntil_ and the line
    bool busy_ = false;
    std::chrono::steady_clock::time_point busyUntil_{};
    std::atomic<bool> lineBusy_{false};
    std::atomic<int> lateMs_{0};
    std::atomic<bool> reading_{true};

    mutable std::mutex mutex_; // frames_, recordPath_
    mutable std::condition_variable cond_;
    std::vector<McuFrame> frames_;
    std::string recordPath_;
};
