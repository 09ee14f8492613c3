// Host layer: the board's reset.
//
// On the box a reset restarts the board, and the program starts again from
// the beginning as the box boots. On a PC the host layer records each reset
// the board would do, one line each in "$RX_ROOT/.host/board_resets", and in
// the program (once main has called HOST_BoardResetEndsProgram) it also ends
// the process when the board would reset, with the exit status
// HOST_BOARD_RESET_EXIT, so that whoever started it can start it again
// (scripts/run does). Tests that run the system's code in their own process
// get the record alone.
//
// The resets: the watchdog closed while armed (its time-out later), the
// watchdog not fed within its time-out while armed (then; counted only once
// the program has fed it ten times or set its time-out again since it was
// armed, as a PC may start far more slowly than the box and the start-up
// feeds it only at its end), and the reboot command (after its "-d" delay).
#pragma once

#include <string>

// The exit status of a program that ends because the board reset.
constexpr int HOST_BOARD_RESET_EXIT = 75;

// From now on a board reset ends this process (called once, by main).
void HOST_BoardResetEndsProgram(void);

// Records the reset `line`, which the board does `s32Seconds` from now; in the
// program the process ends then (the earliest of several resets wins).
void HOST_BoardReset(const std::string& line, int s32Seconds);

// The watchdog stand-in's state: armed (open and enabled) with a time-out in
// seconds. A change of either starts the time-out anew, as a feed does.
void HOST_BoardWatchdogSet(bool bArmed, int s32TimeoutSec);
// A feed of the watchdog.
void HOST_BoardWatchdogFeed(void);
