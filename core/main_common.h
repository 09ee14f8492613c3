// Small routines that every subsystem shares: the process-wide run flag, a
// byte checksum, address and uptime texts, the RTSP URL split, file copy, a
// microsecond clock, the HID key table of the hot-key matcher, bounded text
// copy, whole reads and writes of descriptors, the opener of shared fixed
// files and the one-step replacement of a file.
//
// This is the bottom library: it includes nothing above the host layer. Glue
// that touches a subsystem lives with that subsystem (the watchdog feed with
// the watchdog, the display shortcuts with the display, the snapshot callback
// with the snapshots, the HDMI getter beside its flag).
#pragma once

#include "core/lock_order.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <sys/types.h>

// The process-wide run flag: 1 from the start, cleared only by the stop-all
// step before a firmware write; every service loop ends when it reads 0.
extern std::atomic<int32_t> g_bRunning;

struct MAIN_UPTIME_S {
    uint32_t u32Days;
    uint32_t u32Hours;
    uint32_t u32Minutes;
};

// A doubly linked list head; an empty list points at itself.
struct MAIN_LIST_HEAD_S {
    MAIN_LIST_HEAD_S* next;
    MAIN_LIST_HEAD_S* prev;
};

// A page-sized mapped buffer with a list of users and its mutex.
struct MAIN_MAPPED_BUF_S {
    int bMapped;
    void* pBuf;
    MAIN_LIST_HEAD_S stList;
    pthread_mutex_t stMutex;
};

// Transfer statistics behind the rate lines "%dsec %dtimes,sum %d": a window
// start (wall clock, 0 before the first event), an event count and a byte sum.
struct MAIN_RATE_S {
    int64_t s64StartUs;
    int32_t s32Count;
    int32_t s32Sum;
};
constexpr int32_t MAIN_RATE_WINDOW_SEC = 2;

// Counts one event of `s32Len` bytes. When it comes 2000 ms or more after the
// window start (so the first event of all), returns 1 with the count and sum
// including this event in the outputs and restarts the window; else 0.
int MAIN_Rate_Count(MAIN_RATE_S* pstRate, int32_t s32Len, int32_t* ps32Count, int32_t* ps32Sum);

uint8_t MAIN_CheckSum8(const uint8_t* pu8Data, int32_t s32Len);
int MAIN_IpToString(uint32_t u32Ip, char* pszOut);
int MAIN_Parse_RtspUrl(const char* pszUrl, char* pszHost, int32_t* ps32Port);
int MAIN_CopyFile(const char* pszSrc, const char* pszDst);
// Reads from the descriptor until `len` bytes or its end: the count read, or
// -1 on a read error (an interrupted read is tried again).
long MAIN_ReadUpTo(int fd, void* pBuf, size_t len);
// The same at the file position `at`, leaving the descriptor's offset alone.
long MAIN_PreadUpTo(int fd, void* pBuf, size_t len, off_t at);
// Writes all `len` bytes (a short write is continued, an interrupted one
// tried again): 0, or -1 with errno.
int MAIN_WriteAll(int fd, const void* pData, size_t len);
int MAIN_CopyFile_IfExist(const char* pszSrc, const char* pszDst);
int64_t MAIN_GetTimeUs(void);
int MAIN_Get_Uptime(MAIN_UPTIME_S* pstUptime);
int MAIN_BitCount8(uint32_t u32Val);
int MAIN_HidKey_ToChar(uint8_t u8Usage, int32_t* ps32Char);
uint32_t MAIN_MulDiv(uint32_t a, uint32_t b, uint32_t c);
uint32_t MAIN_PerSecond(uint32_t u32ElapsedUs, uint32_t u32Count);
int MAIN_Buf_Release(MAIN_MAPPED_BUF_S* pstBuf);

// Bounded text copy: at most size - 1 characters of `pszSrc`, always ended.
// Returns 1 when the whole text fitted, 0 when it was cut (or size is 0).
int MAIN_StrCopy(char* pszDst, size_t size, const char* pszSrc);
template <size_t N>
int MAIN_StrCopy(char (&dst)[N], const char* pszSrc)
{
    return MAIN_StrCopy(dst, N, pszSrc);
}

// Opens a fixed file of the box for writing ("w", "w+", "a" or "a+") without
// following a symbolic link at its place or any of its folders and with mode
// `fileMode` (0644 unless a file holds a secret): files in /tmp are shared
// with other programs and must be neither redirected nor world-writable. A
// file there that is not a regular file (HOST_EFTYPE), has a second hard link
// or belongs to another user (EPERM) is refused and left untouched. Null on
// failure (errno tells why).
FILE* MAIN_OpenFixedFile(const char* pszBoxPath, const char* pszMode, mode_t fileMode = 0644);

// Makes `len` bytes the whole content of the box file `pszBoxPath` in one
// step: they go to a fresh file "<path><pszTempSuffix>" beside it (mode
// `fileMode`; what lies at that name is removed first, never followed), which
// is flushed to disk and renamed over the file, `pLock` (when given) held
// around the rename alone; then the folder is flushed. A reader finds the old
// file or the new one, never a part of either. Another program that replaces
// the same file passes a suffix of its own, so that neither removes or renames
// the other's half-written file. 0, or -1 with errno (the temporary file gone).
int MAIN_ReplaceFile(const char* pszBoxPath, const void* pData, size_t len, mode_t fileMode,
                     MAIN_RankedMutex* pLock = nullptr, const char* pszTempSuffix = ".tmp");

// Host part of an RTSP URL: "rtsp://" HOST[":" PORT] ["/" ...]; the host text
// is cut at ':' and must fit MAIN_RTSP_HOST_LEN bytes with its terminator.
constexpr int MAIN_RTSP_HOST_LEN = 32;
