// Host layer: the runner of outside programs.
//
// The box starts outside programs with system() and popen() ("killall -9 ...",
// "route add ...", "hostname ...", "reboot -d 1 &", the mDNS daemon). On a PC
// nothing is run: each command line is appended to
// "$RX_ROOT/.host/commands.log" and the result is whatever a test scripted for
// it (exit status 0 and no output unless scripted).
//
// Scripting: HOST_ScriptCommand in-process, or lines in
// "$RX_ROOT/.host/script" of the form "<exit status><TAB><command prefix>"
// optionally followed by "<TAB><output>" (with "\n" for line breaks), for a
// program started by a test. The first rule whose prefix begins the command
// line wins; in-process rules are asked first.
#pragma once

#include <cstdio>
#include <string>

// Like system(): records the command and returns a wait status (exit status
// in bits 8 to 15), or -1 for a null command.
int HOST_System(const char* cmd);

// Like popen(): records the command; mode "r" reads the scripted output, mode
// "w" takes what is written and drops it. Null for a null command or mode.
FILE* HOST_Popen(const char* cmd, const char* mode);

// Argument-vector forms: `argv` holds the program and its arguments and ends
// with a null pointer. No shell ever sees them, so an outside text (a host
// name, a file name, a credential) passed as an argument cannot change what
// runs. The command is recorded as one line with each argument quoted as a
// POSIX shell would need it ("hostname 'a b'", $'a\nb' for control
// characters); scripted rules match that line. -1 (null) without a program.
int HOST_SystemArgv(const char* const argv[]);
FILE* HOST_PopenArgv(const char* const argv[], const char* mode);

// Like pclose(): closes a stream of HOST_Popen and returns its wait status.
int HOST_Pclose(FILE* fp);

// Scripts the result of commands that begin with `prefix`.
void HOST_ScriptCommand(const char* prefix, int exitStatus, const char* output = "");

// Forgets every in-process rule.
void HOST_ScriptClear();
