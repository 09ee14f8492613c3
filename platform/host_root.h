// Host layer: the run root.
//
// Every fixed path of the box ("/etc/app.ini", "/dev/mem", "/tmp/snap.jpg", ...)
// is resolved here to a place below the run root, the directory named by the
// environment variable RX_ROOT. On a PC the program refuses to run without one,
// and the root may not be "/" itself, so nothing of the machine outside the root
// is ever read or written. What the host layer records about itself (commands,
// board resets, the watchdog's state) goes to "$RX_ROOT/.host/".
#pragma once

#include <string>

// Reads RX_ROOT, checks it and creates the box's folders and its device
// stand-ins (register space, watchdog) where they are missing. Returns 0, or -1
// with the reason in `why`.
int HOST_Init(std::string* why);

// Makes `dir` the run root (tests use this instead of the environment).
// Returns 0, or -1 with the reason in `why`.
int HOST_SetRoot(const char* dir, std::string* why);

// The run root without a trailing slash; empty while there is none.
const std::string& HOST_Root();

// The place of the box path `boxPath` under the run root. Empty when there is
// no run root or the path is not absolute, so that every open of it fails.
std::string HOST_Path(const char* boxPath);

// The place of a record file of the host layer: "$RX_ROOT/.host/<name>".
std::string HOST_RecordPath(const char* name);

// Appends one line to a record file of the host layer (atomic per line).
void HOST_Record(const char* name, const std::string& line);

// Moves a file or folder from one box path to another, as "mv" would, and
// records the command line. Both ends stay below the run root.
int HOST_Move(const char* boxSrc, const char* boxDst);

// Size of the file-backed physical register space ("/dev/mem"): it covers
// every register page the box uses (0x120F0000 to 0x121AFFFF and more).
constexpr long long HOST_DEVMEM_SIZE = 0x20000000LL;
