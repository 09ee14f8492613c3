// The stop signals of the program: SIGTERM, SIGINT and SIGHUP (a service
// manager, Ctrl-C, a closed terminal, or the shutdown of the system the
// program runs on).
#pragma once

// Sets their handlers and starts the thread "StopSignal" that carries them
// out: the first such signal writes the configuration's pending save, then
// ends the process by that signal (its usual exit status). A second one
// within a second of the first is part of the same stop; one that comes
// later ends the process at once. While a firmware write is under way none
// of them ends the process: they are logged and the write's own reset ends
// it. One of them ignored when the process started (nohup, a script's
// background job) stays ignored. Called once by main, early.
void MAIN_StopSignals_Start(void);
