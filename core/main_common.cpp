// Small shared routines (see main_common.h). All are re-entrant.
#include "core/main_common.h"

#include "core/main_log.h"
#include "platform/host_root.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

std::atomic<int32_t> g_bRunning{1};

namespace {

// One row of the hot-key table: a character and its usage code. The pair with both fields at 255
// ends the table and is never a key.
struct HidKey {
    uint8_t u8Char;
    uint8_t u8Usage;
};

// Keyboard/Keypad page usages of the characters a hot-key text may hold.
const HidKey s_astHidKeys[] = {
    {'a', 0x04}, {'b', 0x05}, {'c', 0x06}, {'d', 0x07}, {'e', 0x08}, {'f', 0x09}, {'g', 0x0A},
    {'h', 0x0B}, {'i', 0x0C}, {'j', 0x0D}, {'k', 0x0E}, {'l', 0x0F}, {'m', 0x10}, {'n', 0x11},
    {'o', 0x12}, {'p', 0x13}, {'q', 0x14}, {'r', 0x15}, {'s', 0x16}, {'t', 0x17}, {'u', 0x18},
    {'v', 0x19}, {'w', 0x1A}, {'x', 0x1B}, {'y', 0x1C}, {'z', 0x1D}, {'1', 0x1E}, {'2', 0x1F},
    {'3', 0x20}, {'4', 0x21}, {'5', 0x22}, {'6', 0x23}, {'7', 0x24}, {'8', 0x25}, {'9', 0x26},
    {'0', 0x27}, {' ', 0x2C}, {'-', 0x2D}, {'=', 0x2E}, {'[', 0x2F}, {']', 0x30}, {'\\', 0x31},
    {';', 0x33}, {'\'', 0x34}, {'`', 0x35}, {',', 0x36}, {'.', 0x37}, {'/', 0x38}, {255, 255},
};
// The count is pinned: a key added to or removed from the table must change this number too.
static_assert(sizeof s_astHidKeys / sizeof s_astHidKeys[0] == 49, "48 keys and the end pair");

} // namespace

int MAIN_StrCopy(char* pszDst, size_t size, const char* pszSrc)
{
    // A null or zero-sized destination is left untouched and counts as cut, since no byte, not
    // even the terminator, can be written.
    if (pszDst == nullptr || size == 0)
        return 0;
    if (pszSrc == nullptr)
        pszSrc = "";
    // strnlen stops at `size`, so a source without an end within `size` bytes is never read past
    // it. For size 4, "abc" gives 3 (fitted) and "abcd" gives 4 (cut to "abc").
    size_t len = strnlen(pszSrc, size);
    int fitted = len < size ? 1 : 0;
    if (!fitted)
        len = size - 1;
    memcpy(pszDst, pszSrc, len);
    pszDst[len] = '\0';
    return fitted;
}

FILE* MAIN_OpenFixedFile(const char* pszBoxPath, const char* pszMode, mode_t fileMode)
{
    // Only writing modes are taken: read-only modes and null fail with EINVAL before anything is
    // opened.
    if (pszMode == nullptr || (pszMode[0] != 'w' && pszMode[0] != 'a')) {
        errno = EINVAL;
        return nullptr;
    }
    bool bRead = strchr(pszMode, '+') != nullptr;
    // Not truncated before the checks below: a hard link to another file must
    // leave that file as it was. The open refuses what is no regular file.
    int flags = (bRead ? O_RDWR : O_WRONLY) | O_CREAT;
    flags |= pszMode[0] == 'a' ? O_APPEND : 0;
    HOST_Fd fd(HOST_OpenFile(pszBoxPath, flags, fileMode));
    if (!fd)
        return nullptr;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return nullptr;
    // Checked on the opened descriptor, not the name, so the file judged is the file written. A
    // second hard link or another owner means the place was not made by this user alone.
    if (st.st_nlink != 1 || st.st_uid != geteuid()) {
        errno = EPERM;
        return nullptr;
    }
    // Truncation waits until the checks pass, so a refused file keeps its content; the mode is set
    // again because O_CREAT applies it only to a new file.
    if ((pszMode[0] == 'w' && ftruncate(fd.get(), 0) != 0) || fchmod(fd.get(), fileMode) != 0)
        return nullptr;
    // Only when fdopen succeeds does the FILE take over the descriptor; otherwise `fd` keeps it.
    FILE* fp = fdopen(fd.get(), pszMode);
    if (fp != nullptr)
        fd.release();
    return fp;
}

int MAIN_ReplaceFile(const char* pszBoxPath, const void* pData, size_t len, mode_t fileMode, MAIN_RankedMutex* pLock,
                     const char* pszTempSuffix)
{
    // A suffix holding '/' would place the temporary file in another folder, where the rename
    // would no longer be one step.
    if (pszBoxPath == nullptr || pszTempSuffix == nullptr || pszTempSuffix[0] == '\0' ||
        strchr(pszTempSuffix, '/') != nullptr || (pData == nullptr && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    const std::string file = pszBoxPath;
    const std::string temp = file + pszTempSuffix;
    // What a crash or another program left at the temporary name is removed,
    // never followed or written through.
    if (HOST_RemoveFile(temp.c_str()) != 0 && errno != ENOENT)
        return -1;
    // O_EXCL makes the open fail if anything reappeared at the temporary name after the removal
    // above.
    HOST_Fd fd(HOST_OpenFile(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, fileMode));
    if (!fd)
        return -1;
    bool bOk = fchmod(fd.get(), fileMode) == 0 && MAIN_WriteAll(fd.get(), pData, len) == 0 && fsync(fd.get()) == 0;
    // The close runs even when an earlier step failed, and its own failure also fails the
    // replacement, since a write error may show only there.
    bOk = close(fd.release()) == 0 && bOk;
    if (bOk) {
        // Default-constructed, the guard holds nothing; only the rename runs under `pLock`, so the
        // write and fsync never block its other holders.
        std::unique_lock<MAIN_RankedMutex> lock;
        if (pLock != nullptr)
            lock = std::unique_lock<MAIN_RankedMutex>(*pLock);
        bOk = HOST_Rename(temp.c_str(), file.c_str()) == 0;
    }
    if (!bOk) {
        // errno is saved across the removal so the caller sees why the write or rename failed, not
        // what the cleanup did.
        const int err = errno;
        HOST_RemoveFile(temp.c_str());
        errno = err;
        return -1;
    }
    // The rename itself is on the disk once its folder is.
    const std::string folder = file.substr(0, std::max<size_t>(file.rfind('/'), 1));
    HOST_Fd dir(HOST_OpenFile(folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (dir)
        fsync(dir.get());
    return 0;
}

uint8_t MAIN_CheckSum8(const uint8_t* pu8Data, int32_t s32Len)
{
    uint8_t u8Sum = 0;
    for (int32_t i = 0; i < s32Len; ++i)
        u8Sum = static_cast<uint8_t>(u8Sum + pu8Data[i]);
    return u8Sum;
}

int MAIN_IpToString(uint32_t u32Ip, char* pszOut)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&u32Ip);
    snprintf(pszOut, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return 0;
}

int MAIN_Parse_RtspUrl(const char* pszUrl, char* pszHost, int32_t* ps32Port)
{
    static const char kPrefix[] = "rtsp://";
    if (pszUrl == nullptr || pszHost == nullptr || strncmp(pszUrl, kPrefix, sizeof kPrefix - 1) != 0)
        return -1;
    const char* pszStart = pszUrl + sizeof kPrefix - 1;
    size_t len = strcspn(pszStart, "/");
    const char* pszColon = static_cast<const char*>(memchr(pszStart, ':', len));
    size_t hostLen = pszColon ? static_cast<size_t>(pszColon - pszStart) : len;
    // A host that does not fit the 32-byte field is refused rather than cut:
    // a cut address would name another machine.
    if (hostLen >= static_cast<size_t>(MAIN_RTSP_HOST_LEN))
        return -1;
    memcpy(pszHost, pszStart, hostLen);
    pszHost[hostLen] = '\0';
    if (ps32Port != nullptr) {
        if (pszColon != nullptr) {
            char azPort[16] = {0};
            // The port text is cut to 15 characters; atoi gives 0 for text that is not a number.
            size_t portLen = len - hostLen - 1;
            memcpy(azPort, pszColon + 1, portLen < sizeof azPort - 1 ? portLen : sizeof azPort - 1);
            *ps32Port = atoi(azPort);
        } else {
            *ps32Port = 554;
        }
    }
    return 0;
}

namespace {

// Reads until `len` bytes, the end or an error: at the descriptor's offset
// when `at` is negative, else at `at` with the offset left alone.
long read_up_to(int fd, void* pBuf, size_t len, off_t at)
{
    auto* pu8Buf = static_cast<uint8_t*>(pBuf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = at < 0 ? read(fd, pu8Buf + got, len - got)
                           : pread(fd, pu8Buf + got, len - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // End of file gives a short count, not a failure: the caller compares it with `len`.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
}

} // namespace

long MAIN_ReadUpTo(int fd, void* pBuf, size_t len)
{
    return read_up_to(fd, pBuf, len, -1);
}

long MAIN_PreadUpTo(int fd, void* pBuf, size_t len, off_t at)
{
    // A negative `at` is refused here because read_up_to takes it to mean "use the offset".
    return at < 0 ? -1 : read_up_to(fd, pBuf, len, at);
}

int MAIN_WriteAll(int fd, const void* pData, size_t len)
{
    const auto* pu8Data = static_cast<const uint8_t*>(pData);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, pu8Data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes fails the call instead of looping forever.
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int MAIN_CopyFile(const char* pszSrc, const char* pszDst)
{
    HOST_Fd in(HOST_OpenFile(pszSrc, O_RDONLY));
    if (!in) {
        MAIN_Log_Printf("[%s]: MAIN_CopyFile pRead err\n");
        return -1;
    }
    HOST_Fd out(HOST_OpenFile(pszDst, O_WRONLY | O_CREAT | O_TRUNC));
    if (!out) {
        MAIN_Log_Printf("[%s]: MAIN_CopyFile pWrite err\n");
        return -1;
    }
    // The size is taken once: a file that grows meanwhile is copied up to the
    // 4096-byte blocks it had; one that shrinks ends the copy early, which is
    // no failure.
    struct stat st {};
    bool bFailed = fstat(in.get(), &st) != 0;
    // Rounded up to whole blocks: 5000 bytes ask for 2 blocks, 8192 bytes, and the copy ends at
    // the real end.
    uint64_t u64Blocks = bFailed ? 0 : (static_cast<uint64_t>(st.st_size) + 4095) / 4096;
    if (!bFailed)
        bFailed = HOST_CopyData(in.get(), out.get(), u64Blocks * 4096, nullptr) != HOST_COPY_OK;
    // A full disk may show only when the file is closed.
    if (close(out.release()) != 0)
        bFailed = true;
    if (bFailed) {
        MAIN_Log_Printf("[%s]: MAIN_CopyFile Failed\n");
        return -1;
    }
    return 0;
}

int MAIN_CopyFile_IfExist(const char* pszSrc, const char* pszDst)
{
    struct stat st {};
    // Any failing stat, not only a missing file, skips the copy and reports success.
    if (HOST_Stat(pszSrc, &st) != 0)
        return 0;
    return MAIN_CopyFile(pszSrc, pszDst);
}

int64_t MAIN_GetTimeUs(void)
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    // Wall clock: a change of the system time moves it, and with it every interval built on it.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int MAIN_Rate_Count(MAIN_RATE_S* pstRate, int32_t s32Len, int32_t* ps32Count, int32_t* ps32Sum)
{
    ++pstRate->s32Count;
    pstRate->s32Sum += s32Len;
    int64_t s64Now = MAIN_GetTimeUs();
    // With the window start at 0 the elapsed time is huge, so the first event reports a count of 1
    // and starts the window.
    if (s64Now - pstRate->s64StartUs < int64_t{MAIN_RATE_WINDOW_SEC} * 1000000)
        return 0;
    *ps32Count = pstRate->s32Count;
    *ps32Sum = pstRate->s32Sum;
    *pstRate = MAIN_RATE_S{s64Now, 0, 0};
    return 1;
}

int MAIN_Get_Uptime(MAIN_UPTIME_S* pstUptime)
{
    struct sysinfo info {};
    sysinfo(&info);
    auto secs = static_cast<uint32_t>(info.uptime);
    // 90061 s gives 1 day, (90061/3600) % 24 = 1 hour and (90061/60) % 60 = 1 minute; seconds are
    // dropped.
    pstUptime->u32Days = secs / 86400;
    pstUptime->u32Hours = (secs / 3600) % 24;
    pstUptime->u32Minutes = (secs / 60) % 60;
    return 0;
}

int MAIN_BitCount8(uint32_t u32Val)
{
    // Only the low 8 bits count: 0x1FF gives 8.
    return __builtin_popcount(u32Val & 0xFF);
}

int MAIN_HidKey_ToChar(uint8_t u8Usage, int32_t* ps32Char)
{
    // The scan runs to the end pair, so a later row with the same usage would win. An unknown
    // usage leaves *ps32Char as it was, and the result is 0 either way.
    for (const HidKey& k : s_astHidKeys) {
        if (k.u8Char == 255 && k.u8Usage == 255)
            break;
        if (k.u8Usage == u8Usage)
            *ps32Char = k.u8Char;
    }
    return 0;
}

uint32_t MAIN_MulDiv(uint32_t a, uint32_t b, uint32_t c)
{
    // A divisor of 0 gives 0 instead of a fault.
    return c == 0 ? 0 : a * b / c;
}

uint32_t MAIN_PerSecond(uint32_t u32ElapsedUs, uint32_t u32Count)
{
    // An elapsed time of 0 would divide by zero; no time means no rate.
    if (u32Count == 0 || u32ElapsedUs == 0)
        return 0;
    // 30 events in 500000 us give 30 * 1000000 / 500000 = 60 per second.
    return u32Count * 1000000u / u32ElapsedUs;
}

int MAIN_Buf_Release(MAIN_MAPPED_BUF_S* pstBuf)
{
    // Only a mapped buffer is torn down, so a second call does nothing. The list is reset to point
    // at itself, the empty form.
    if (pstBuf->bMapped) {
        munmap(pstBuf->pBuf, 4096);
        pstBuf->pBuf = nullptr;
        pstBuf->stList.next = &pstBuf->stList;
        pstBuf->stList.prev = &pstBuf->stList;
        pthread_mutex_destroy(&pstBuf->stMutex);
        pstBuf->bMapped = 0;
    }
    return 0;
}
