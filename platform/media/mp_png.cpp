// Media platform stand-in: the PNG files of the host's records (the screen,
// the graphics layer), written row by row.
//
// Each row is asked for as it is due and goes through zlib's deflate straight
// into IDAT chunks, so a picture costs a row and the compressor's state
// rather than copies of itself: the records are written every second while a
// stream plays and on every show of the graphics layer, from whichever thread
// asks, and picture-sized blocks freed again would stay with the allocator of
// every such thread. The file is replaced in one step (a temporary file beside
// it and a rename), never seen half written.
#include "platform/host_root.h"
#include "platform/media/mp_internal.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

constexpr size_t kChunkMax = 64 * 1024;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The open temporary file; false once a write failed.
class PngFile {
  public:
    explicit PngFile(int fd) : fd_(fd) {}

    bool write_all(const uint8_t* p, size_t n)
    {
        while (ok_ && n > 0) {
            const ssize_t done = write(fd_, p, n);
            if (done <= 0) {
                ok_ = false;
                break;
            }
            p += done;
            n -= static_cast<size_t>(done);
        }
        return ok_;
    }
    // One chunk: its length, type, data and the CRC of type and data.
    bool chunk(const char* pszType, const uint8_t* pData, size_t len)
    {
        uint8_t head[8];
        put_be32(head, static_cast<uint32_t>(len));
        memcpy(head + 4, pszType, 4);
        uLong crc = crc32(0, head + 4, 4);
        if (len > 0)
            crc = crc32(crc, pData, static_cast<uInt>(len));
        uint8_t tail[4];
        put_be32(tail, static_cast<uint32_t>(crc));
        return write_all(head, sizeof head) && (len == 0 || write_all(pData, len)) && write_all(tail, sizeof tail);
    }
    bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = true;
};

// Deflates the rows into IDAT chunks of kChunkMax bytes (the last shorter).
bool write_rows(PngFile& file, uint32_t u32Width, uint32_t u32Height, int s32Channels,
                const std::function<void(uint32_t, uint8_t*)>& fnRow)
{
    z_stream z{};
    // The level of a look at the screen, not of an archive.
    if (deflateInit(&z, 1) != Z_OK)
        return false;
    std::vector<uint8_t> row(1 + static_cast<size_t>(u32Width) * static_cast<size_t>(s32Channels));
    std::vector<uint8_t> out(kChunkMax);
    bool ok = true;
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    auto flush = [&] {
        const size_t have = out.size() - z.avail_out;
        if (have > 0 && !file.chunk("IDAT", out.data(), have))
            ok = false;
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
    };
    for (uint32_t y = 0; ok && y < u32Height; ++y) {
        row[0] = 0; // filter type None
        fnRow(y, row.data() + 1);
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(row.size());
        while (ok && z.avail_in > 0) {
            if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR)
                ok = false;
            else if (z.avail_out == 0)
                flush();
        }
    }
    for (int ret = Z_OK; ok && ret != Z_STREAM_END;) {
        ret = deflate(&z, Z_FINISH);
        if (ret == Z_STREAM_ERROR)
            ok = false;
        else if (z.avail_out == 0 || ret == Z_STREAM_END)
            flush();
    }
    deflateEnd(&z);
    return ok;
}

} // namespace

namespace mp {

int write_png(const std::string& boxPath, uint32_t u32Width, uint32_t u32Height, int s32Channels,
              const std::function<void(uint32_t, uint8_t*)>& fnRow)
{
    if (u32Width == 0 || u32Height == 0 || (s32Channels != 3 && s32Channels != 4))
        return -1;
    const std::string tmp = boxPath + ".tmp";
    HOST_Fd fd(HOST_OpenFile(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd)
        return -1;
    PngFile file(fd.get());
    uint8_t ihdr[13] = {0};
    put_be32(ihdr, u32Width);
    put_be32(ihdr + 4, u32Height);
    ihdr[8] = 8;                        // bits per channel
    ihdr[9] = s32Channels == 4 ? 6 : 2; // colour type: RGBA or RGB
    // compression, filter method and interlace stay 0
    const bool ok = file.write_all(kSignature, sizeof kSignature) && file.chunk("IHDR", ihdr, sizeof ihdr) &&
                    write_rows(file, u32Width, u32Height, s32Channels, fnRow) && file.chunk("IEND", nullptr, 0);
    if (close(fd.release()) != 0 || !ok || HOST_Rename(tmp.c_str(), boxPath.c_str()) != 0) {
        HOST_RemoveFile(tmp.c_str());
        return -1;
    }
    return 0;
}

} // namespace mp
