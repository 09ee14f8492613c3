// A simulated MCU on the decoder's MCU UART (see mcu_sim.h).
#include "tools/mcu_sim.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr size_t kCommandLen = 13;
constexpr size_t kDisplayLen = 15;
constexpr size_t kIrHeadLen = 10;
// The most bytes held while waiting for a frame to finish.
constexpr size_t kReadCap = 4096;
// The busy line: data register of the GPIO bank 0x12190000, pin 2.
constexpr off_t kBusyReg = 0x12190000 + 0x3FC;
constexpr uint8_t kBusyBit = 1 << 2;

bool sums_to_zero(const uint8_t* p, size_t n)
{
    // The byte sum wraps modulo 256, so the last byte of a valid frame is chosen to bring the
    // total to zero.
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    return sum == 0;
}

enum class Look { Frame, Junk, More };

// What the bytes at `p` (n of them) start with: a whole frame of *len bytes
// and *kind, a byte that starts none (junk), or the start of one that needs
// more bytes.
Look look_at(const uint8_t* p, size_t n, size_t* len, const char** kind)
{
    static const uint8_t kCommand[] = {0xA5, 0x5B};
    static const uint8_t kDisplay[] = {0x00, 0x00, 0xFF, 0xFE};
    static const uint8_t kIr[] = {0x00, 0x00, 0xFF, 0xFF};
    // Only the bytes present are compared, so a short prefix that matches so far counts as a start
    // and leads to More.
    auto starts = [&](const uint8_t* head, size_t hn) {
        size_t m = n < hn ? n : hn;
        for (size_t i = 0; i < m; ++i) {
            if (p[i] != head[i])
                return false;
        }
        return true;
    };
    if (starts(kCommand, sizeof kCommand)) {
        if (n < kCommandLen)
            return Look::More;
        *len = kCommandLen;
        *kind = "command";
        // A command with a bad checksum makes only its first byte junk; the parser then looks
        // again from the next byte.
        return sums_to_zero(p, kCommandLen) ? Look::Frame : Look::Junk;
    }
    bool display = starts(kDisplay, sizeof kDisplay);
    bool ir = starts(kIr, sizeof kIr);
    // Both heads share their first three bytes, so with fewer than four bytes the kind waits for
    // the fourth.
    if (n < 4 && (display || ir))
        return Look::More;
    if (display) {
        if (n < kDisplayLen)
            return Look::More;
        *len = kDisplayLen;
        *kind = "display";
        return sums_to_zero(p, kDisplayLen) ? Look::Frame : Look::Junk;
    }
    if (ir) {
        if (n < 6)
            return Look::More;
        // The IR length is little-endian in bytes 4 and 5 and counts the whole frame: 0x20 0x00 is
        // a 32-byte frame.
        size_t plen = static_cast<size_t>(p[4] | p[5] << 8);
        if (plen < kIrHeadLen || plen > MCU_SIM_IR_MAX)
            return Look::Junk;
        if (n < plen)
            return Look::More;
        *len = plen;
        // IR frames carry no checksum; "learned" needs the last two bytes 01 C0 and bytes 8 and 9
        // either EC 40 or 00 00.
        bool marker = plen >= kIrHeadLen + 2 && p[plen - 2] == 0x01 && p[plen - 1] == 0xC0;
        bool fixed = (p[8] == 0xEC && p[9] == 0x40) || (p[8] == 0x00 && p[9] == 0x00);
        *kind = marker && fixed ? "learned" : "ir";
        return Look::Frame;
    }
    return Look::Junk;
}

} // namespace

void McuParse(std::vector<uint8_t>* buf, std::vector<McuFrame>* out)
{
    // Consecutive junk bytes gather into one junk frame, flushed before the next real frame and at
    // the end: FF followed by a valid command gives junk FF, then the command.
    size_t pos = 0;
    McuFrame junk{"junk", {}};
    auto flush_junk = [&] {
        if (!junk.bytes.empty())
            out->push_back(junk);
        junk.bytes.clear();
    };
    while (pos < buf->size()) {
        size_t len = 0;
        const char* kind = "";
        Look look = look_at(buf->data() + pos, buf->size() - pos, &len, &kind);
        // An unfinished frame stops the scan, and it stays in buf with all bytes after it for the
        // next call.
        if (look == Look::More)
            break;
        if (look == Look::Junk) {
            junk.bytes.push_back((*buf)[pos++]);
            continue;
        }
        flush_junk();
        out->push_back(McuFrame{kind, std::vector<uint8_t>(buf->begin() + static_cast<long>(pos),
                                                           buf->begin() + static_cast<long>(pos + len))});
        pos += len;
    }
    flush_junk();
    // Only consumed bytes are removed.
    buf->erase(buf->begin(), buf->begin() + static_cast<long>(pos));
}

std::string McuFrameLine(const McuFrame& frame)
{
    std::string line = frame.kind + " ";
    char hex[3];
    for (uint8_t b : frame.bytes) {
        // Two uppercase hex digits per byte with no separator: "junk FF".
        snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    return line;
}

McuSim::~McuSim()
{
    Stop();
}

bool McuSim::Start(const std::string& rootDir, std::string* why, const std::string& boxPath)
{
    // Stopping first makes a second Start close what the first opened.
    Stop();
    mem_ = open((rootDir + "/dev/mem").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (mem_ < 0) {
        if (why)
            *why = "no register stand-in " + rootDir + "/dev/mem";
        return false;
    }
    if (!line_.Open(rootDir, boxPath, why)) {
        // The register file is closed again, so a failed Start holds nothing.
        close(mem_);
        mem_ = -1;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(busyMutex_);
        lineBusy_ = true; // forces the first update to write the line low
        busy_ = false;
        // A zero time point is always past, so no late window is open.
        busyUntil_ = {};
        UpdateBusy();
    }
    run_ = true;
    // The thread starts only after both files are open and the line is set.
    thread_ = std::thread([this] { Run(); });
    return true;
}

void McuSim::Stop()
{
    // Run's poll waits at most 5 ms, so the join returns soon; the files are closed only after the
    // thread is gone.
    run_ = false;
    if (thread_.joinable())
        thread_.join();
    line_.Close();
    if (mem_ >= 0)
        close(mem_);
    mem_ = -1;
}

void McuSim::SetBusy(bool bBusy)
{
    // Takes effect at once: a test that raises or drops the line and then
    // sends relies on it.
    std::lock_guard<std::mutex> lock(busyMutex_);
    busy_ = bBusy;
    UpdateBusy();
}

void McuSim::SetLateMs(int ms)
{
    // Read by Run when a frame arrives, so it applies to the next frame.
    lateMs_ = ms;
}

void McuSim::SetReading(bool bReading)
{
    // With reading off, Run polls for no events, so written bytes stay in the line unread.
    reading_ = bReading;
}

void McuSim::SetRecordFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    recordPath_ = path;
}

bool McuSim::SendUp(const std::vector<uint8_t>& bytes)
{
    // Writes from the caller's thread, not through Run.
    return line_.Write(bytes);
}

std::vector<McuFrame> McuSim::Frames(const std::string& kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<McuFrame> out;
    for (const McuFrame& f : frames_) {
        // An empty kind returns all frames, junk included; WaitFrames counts only non-junk for an
        // empty kind.
        if (kind.empty() || f.kind == kind)
            out.push_back(f);
    }
    return out;
}

bool McuSim::WaitFrames(size_t count, int timeoutMs, const std::string& kind) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Woken by Run after each batch; at the timeout it returns the count check's result.
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const McuFrame& f : frames_) {
            if (kind.empty() ? f.kind != "junk" : f.kind == kind)
                ++n;
        }
        return n >= count;
    });
}

void McuSim::UpdateBusy()
{
    // Callers hold busyMutex_; the line stays high while set by SetBusy or during a late window.
    bool want = busy_ || std::chrono::steady_clock::now() < busyUntil_;
    if (want == lineBusy_.load())
        return;
    // The decoder writes other pins of the same register: change only ours.
    uint8_t reg = 0;
    // If the read or write fails, lineBusy_ keeps its old value, so Run tries again on its next
    // pass, about 5 ms later.
    if (pread(mem_, &reg, 1, kBusyReg) != 1)
        return;
    reg = want ? static_cast<uint8_t>(reg | kBusyBit) : static_cast<uint8_t>(reg & ~kBusyBit);
    if (pwrite(mem_, &reg, 1, kBusyReg) == 1)
        lineBusy_ = want;
}

void McuSim::Run()
{
    using Clock = std::chrono::steady_clock;
    std::vector<uint8_t> pending;
    while (run_.load()) {
        {
            std::lock_guard<std::mutex> lock(busyMutex_);
            // Refreshed every pass, so the line drops within about one 5 ms poll after a late
            // window ends.
            UpdateBusy();
        }

        pollfd p{line_.master(), static_cast<short>(reading_.load() ? POLLIN : 0), 0};
        int ready = poll(&p, 1, 5);
        if (ready <= 0 || !reading_.load() || !(p.revents & POLLIN))
            continue;
        uint8_t chunk[kReadCap];
        size_t room = kReadCap - pending.size();
        // Reads only into the room left, so pending never grows past kReadCap; the drop below
        // keeps at least one byte free.
        ssize_t n = read(line_.master(), chunk, room);
        if (n <= 0)
            continue;
        pending.insert(pending.end(), chunk, chunk + n);
        std::vector<McuFrame> got;
        McuParse(&pending, &got);
        // A buffer full of an unfinished frame cannot finish: drop its first byte.
        if (pending.size() == kReadCap) {
            got.push_back(McuFrame{"junk", {pending.front()}});
            pending.erase(pending.begin());
        }
        if (got.empty())
            continue;
        bool frame = false;
        for (const McuFrame& f : got)
            frame = frame || f.kind != "junk";
        // Busy first: whoever sees the frame arrive must find the line high.
        int late = lateMs_.load();
        // A late window opens only for a batch with a real frame, not for junk alone.
        if (frame && late > 0) {
            std::lock_guard<std::mutex> lock(busyMutex_);
            busyUntil_ = Clock::now() + std::chrono::milliseconds(late);
            UpdateBusy();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The file is opened in append mode for each batch, so SetRecordFile takes effect on
            // the next batch; a failed open only skips the recording.
            FILE* rec = recordPath_.empty() ? nullptr : fopen(recordPath_.c_str(), "a");
            for (McuFrame& f : got) {
                if (rec)
                    fprintf(rec, "%s\n", McuFrameLine(f).c_str());
                frames_.push_back(std::move(f));
            }
            if (rec)
                fclose(rec);
        }
        // Notified after the lock is released, so waiters can take it at once.
        cond_.notify_all();
    }
}
