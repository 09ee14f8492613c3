// The configuration and the UART code parity 1 odd, 2 even; the control
// protocol codes 1 even, 2 odd. The recoding is its own inverse.
#pragma once

#include <cstdint>

inline int32_t serial_parity_swap(int32_t s32Parity)
{
    return s32Parity == 1 ? 2 : s32Parity == 2 ? 1 : s32Parity;
}
