// Bounded copies into the library's fixed text buffers. A text that does not
// fit with its terminator is refused, not cut, and the buffer is left as it
// was; where a shortened text is wanted, the caller says so itself.
#pragma once

#include <cstddef>
#include <cstring>

// Copies `n` bytes of `s` and a terminator into `dst` of `size` bytes; false
// when they do not fit.
inline bool rtsp_copy_text(char* dst, size_t size, const char* s, size_t n)
{
    if (n >= size)
        return false;
    memcpy(dst, s, n);
    dst[n] = '\0';
    return true;
}

// The whole of the terminated text `s`.
inline bool rtsp_copy_text(char* dst, size_t size, const char* s)
{
    return rtsp_copy_text(dst, size, s, strlen(s));
}
