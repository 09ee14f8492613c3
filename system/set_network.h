// The address-change thread "SetNetWork": a change of the box's addressing
// asked for by the web front end is carried out here, not on the thread that
// received it. A requester puts a static address, netmask and gateway into
// the texts of g_stNetServer (under g_NetMutex), sets g_WebSetIP and
// g_s32SetNetMode, and posts the request last (MAIN_SetNetWork_Request); the
// thread, which sleeps while no request waits, takes it at once. Requests are
// not queued: a second one before the thread took the first overwrites it.
#pragma once

#include <atomic>
#include <cstdint>

// Requested mode: 1 DHCP, any other value a static address.
extern std::atomic<int32_t> g_s32SetNetMode;
// 1 when the requested static texts differ from the running ones and must be
// put on the interface.
extern std::atomic<int32_t> g_WebSetIP;
// 1 while a request waits; set by the requester last (through
// MAIN_SetNetWork_Request), cleared by the thread.
extern std::atomic<int32_t> g_bSetNetWork;
// The thread's run flag.
extern std::atomic<int32_t> g_bSetNetWorkRun;

// Writes the network record's HTTP port (cut to 16 bits), DHCP mode and
// address texts into the configuration's network keys and arms the save.
// Takes g_NetMutex and g_ConfigMutex; the caller holds neither. 0, or -1 when
// the save could not be armed (logged).
int MAIN_Net_StoreConfig(void);

// Asks the thread for the link-local static address of this decoder's id
// (s32ID_RX 1..762): "169.254.%d.%d" of (id >> 8) + 6 and the id's low 8 bits,
// netmask "255.255.0.0", gateway "169.254.100.1". A triple that
// MAIN_Net_CheckIpMaskGw accepts goes into the network record and is
// requested as a static change (g_WebSetIP when it differs from the running
// texts); any other id withdraws a waiting request. Takes g_ConfigMutex, then
// g_NetMutex, each alone. 0. Nothing in the program calls it.
int MAIN_Set_AutoIpById(void);

// Sets g_bSetNetWork and wakes the thread.
void MAIN_SetNetWork_Request(void);

// Sets the run flag and creates the thread: 0, or the creation error.
int MAIN_SetNetWork_CreateThread(void);
