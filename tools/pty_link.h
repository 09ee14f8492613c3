// A pseudo-terminal pair whose slave end stands for a UART of the box: the
// box path (e.g. "/dev/ttyAMA1") under a run root becomes a link to the slave,
// and this object keeps the master, the far end of the serial line. The
// settings that the decoder programs on its end are read back here.
//
// The object also holds the slave open itself, so that the master does not
// see a hang-up while the decoder closes and reopens the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>
#include <vector>

class PtyLink {
  public:
    PtyLink() = default;
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // Makes the pair and the link `rootDir` + `boxPath` (replacing one there).
    bool Open(const std::string& rootDir, const std::string& boxPath, std::string* why);
    void Close();

    int master() const { return master_; }
    const std::string& slave() const { return slaveName_; }
    // The line settings in force (speed, framing), as the decoder set them.
    bool Settings(termios* pstTio) const;

    // Writes all bytes toward the decoder.
    bool Write(const std::vector<uint8_t>& bytes);
    // Reads until `count` bytes came or `timeoutMs` passed (one deadline).
    std::vector<uint8_t> Read(size_t count, int timeoutMs);

  private:
    int master_ = -1;
    int slaveHold_ = -1;
    std::string slaveName_;
    std::string link_;
};
