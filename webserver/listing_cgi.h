// Directory listings and external CGI programs of the web server.
//
// The listing page is built whole on the server thread (bounded in entries
// and bytes) and handed back as text for the connection loop to send. An
// external CGI program is started with posix_spawn in a process group of its
// own and served by a relay thread of its own, which feeds it the request
// body, turns its header block into a status line, copies the rest of its
// output to the client and ends it after its time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// ---- listing ----

// Upper bounds of one listing: entries read and page bytes; what lies beyond
// is left out.
constexpr size_t WEBD_LS_MAX_ENTRIES = 4200;
constexpr size_t WEBD_LS_MAX_BYTES = 2 * 1024 * 1024;

// Builds the index page of the directory `pszDirPath` (a host path): the
// title and heading name `pszEncodedUrl`; links are the request file name
// `pszOrigFile` ("." for the top of the tree) followed by each entry name.
// 0 with the page, or -1 when the directory cannot be opened (errno set).
int webd_ls_build(const char* pszDirPath, const char* pszEncodedUrl, const char* pszOrigFile, std::string* page);

// ---- external CGI ----

// The status a CGI program's header block asks for: 200, the number of an
// "HTTP/" status line, 302 for a Location header, or a Status header's number.
int webd_cgi_status(const char* pHead, size_t len);
// The title the server gives a status ("Something" for one it does not know).
const char* webd_cgi_status_title(int status);

// What the relay thread needs of one request.
struct WEBD_CGI_JOB_S {
    std::string program;          // host path of the program
    std::string workDir;          // host path of its directory
    std::vector<std::string> argv;
    std::vector<std::string> env; // exactly the variables it gets
    std::string body;             // the request body, read whole by the loop
    bool bRawOutput = false;      // "nph-" program or HTTP/0.9: no status line
    int s32Sock = -1;             // the client socket (TLS: a relay pair), owned
    int s32KillMs = 30000;        // SIGINT to its group after this long
    int s32HardKillMs = 5000;     // then SIGKILL this much later
};

// The relay's header buffer: a longer header block gets 500.
constexpr size_t WEBD_CGI_HEADER_MAX = 1528;

// Starts the program and its relay thread, taking the job's socket: 0, or -1
// when it could not start (the socket is then closed). The job counts in
// webd_cgi_running() until its program was reaped.
int webd_cgi_start(WEBD_CGI_JOB_S&& job, int* ps32Pid);

// CGI programs and relays now running.
int webd_cgi_running(void);
// Ends every running program (SIGKILL to its group) and joins the relays.
void webd_cgi_stop_all(void);
