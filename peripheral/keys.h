// Front keys: the single key and the UP and DOWN keys.
#pragma once

#include <atomic>
#include <cstdint>

// Front-panel activity since the display callback last looked: raised by the
// keys, the IR remote and "device showme"; the display callback clears it,
// wakes a display gone dark and restarts its inactivity periods.
extern std::atomic<int32_t> g_bKeyActive;

int MAIN_KeyScan_start(void);
int MAIN_KeyUpDownScan_start(void);
