// The test programs of a cross build run under a user-mode emulator (the
// build's CMAKE_CROSSCOMPILING_EMULATOR, e.g. qemu-arm); ctest puts it in
// front of them. The programs of the same build that a test starts (rx_main,
// the tools) need it too, since the machine has no handler of its own for
// them: TestProcess::Start puts it in front of every program built for the
// test's own machine.
//
// Under the emulator the tests make no network namespace and start no live
// RTSP server: a test that needs one skips, saying so (TestLan::Available,
// GstRtspServer::Start). Everything else runs as on the native build.
#pragma once

#include <string>
#include <vector>

// The emulator's command line; empty in a native build.
const std::vector<std::string>& TestEmulator();

// True under the emulator, with `why` saying what is not used there.
bool TestEmulated(std::string* why);

// True when `path` names a program built for the machine this test program
// was built for (its ELF machine), the emulator's programs.
bool IsTargetProgram(const std::string& path);
