// The two named pipes of the service daemon, another program on the box that
// starts the DHCP client and the web server on request: requests ("ss ...!",
// the bare text in one write) go to MAIN_DAEMON_FIFO_REQ, its answers come
// back on MAIN_DAEMON_FIFO_ANS.
//
// Both ends are opened without waiting: a missing or silent daemon delays a
// request, it never blocks the caller.
#pragma once

inline constexpr const char* MAIN_DAEMON_FIFO_REQ = "/mnt/mtd/fifodeamon";
inline constexpr const char* MAIN_DAEMON_FIFO_ANS = "/mnt/mtd/fifodeamonwr";

// Creates both pipes where they are missing (on the box the daemon does; on a
// PC rx_mkroot, the test fixtures and the daemon stand-in). 0 or -1.
int MAIN_DaemonFifo_Make(void);

// The request pipe opened for writing, or -1 while no daemon reads it.
int MAIN_DaemonFifo_OpenRequests(void);

// The answer pipe opened for reading, or -1 when it is missing. It is held
// open for writing too, so that a daemon that closes its end never makes it
// read as ended; reads do not block.
int MAIN_DaemonFifo_OpenAnswers(void);

// Writes one request in one write(). 0, or -1 when it could not be written
// whole (no reader any more, pipe full); never raises SIGPIPE.
int MAIN_DaemonFifo_Send(int fd, const char* pszText);
