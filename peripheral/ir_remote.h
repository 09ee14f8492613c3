// The IR remote receiver: the thread "HisiIR" reads the key records of the
// IR receiver device "/dev/Hi_IR", looks each code up among the remote's 80
// keys and hands one key number 1..80 per press to the registered callback,
// MAIN_IR_ProcTXID, which makes that number the selected encoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr const char IR_DEVICE[] = "/dev/Hi_IR";
// One record of the receiver, 12 bytes little-endian: the code's high word
// (only records with 0 are used), the key code, the key state (0 pressed,
// any other value released).
constexpr size_t IR_RECORD_LEN = 12;
// One read takes at most four records.
constexpr size_t IR_READ_MAX = 4 * IR_RECORD_LEN;
constexpr int IR_KEY_COUNT = 80;

struct IR_KEY_S {
    char azName[16]; // "REMOTE_KEY_01" .. "REMOTE_KEY_80"; not used at run time
    uint32_t u32Code;
};
// The remote's keys in key-number order: 0x9818 in the low 16 bits, the
// command byte in bits 16..23 and its complement in bits 24..31.
extern const std::array<IR_KEY_S, IR_KEY_COUNT> g_IrKeyTable;

// A key callback: the key number; its result is not used.
using IR_KEY_CALLBACK_FN = int (*)(int32_t s32Key);

int HISI_IR_Attach(IR_KEY_CALLBACK_FN pfnCallback);
int HISI_IR_Start(void);
int HISI_IR_Stop(void);
// Attach MAIN_IR_ProcTXID and start; 0, or -1 (logged).
int MAIN_HISI_IR_start(void);
// Key n selects encoder n for the video and for every serial, IR and USB
// source that is not fixed, shows it and saves; nothing under a fixed video
// source. 0.
int MAIN_IR_ProcTXID(int32_t s32Key);
