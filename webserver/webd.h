// The embedded web server "webd": what the rest of the system calls.
//
// One thread, "webdmain", runs the whole server (webd_main.cpp): it parses
// its options, opens the HTTP listener (and, when the HTTPS switch is on at
// start, the one on 443), and runs one poll loop that accepts, reads, parses,
// answers and times out connections. The application starts and stops it
// with Webserver_Start / Webserver_stop from any one thread at a time; the
// server thread meets that thread only through g_bWebserverRunning, the start
// hand-over and the join.
//
// Nothing here touches process-wide signal dispositions or the working
// directory, and nothing ends the process: a failure at start makes
// Webserver_Start return -1 after freeing what it made.
#pragma once

#include <atomic>
#include <cstdint>

struct httpd_conn;

// What an in-process CGI procedure tells the server about its response
// (zeroed by the server before each call).
struct ICGI_RESULT_S {
    int handled;          // 1: the server builds the header block from this record
    int kind;             // 0: length unknown; 1: length from the connection's file status
    int status;           // HTTP status
    char title[64];       // status title
    char extraheads[64];  // extra header lines, each ending in CR LF, or empty
    char contenttype[64]; // MIME type (may hold "%s" for the character set); empty: the connection's
};

// The application's web data procedure.
using WEBD_DATA_PROC_FN = int (*)(int code, const char* data, int length, char* reply);
// Appends formatted text to the connection's queued response.
using WEBD_CGI_PRINT_FN = int (*)(httpd_conn* hc, const char* fmt, ...);
// An in-process CGI procedure; 0 lets the server send the described response.
using WEBD_ICGI_PROC_FN = int (*)(httpd_conn* hc, WEBD_CGI_PRINT_FN print, ICGI_RESULT_S* result, int https);
// A credential check; 0 accepts.
using WEBD_AUTH_PROC_FN = int (*)(const char* user, const char* password, int level);
// Runs on the server thread once a response of the in-process CGI has been
// sent whole, or its connection ended before that.
using WEBD_AFTER_REPLY_FN = void (*)(void);
// A request filter; 200 lets the server go on, anything else takes the
// connection over.
using WEBD_REQUEST_FILTER_FN = int (*)(int fd, const char* bytes, int count);

// 1 while the server thread runs; clearing it ends the loop.
extern std::atomic<int> g_bWebserverRunning;
// The registered procedures. Set before a start, read by the server thread.
extern std::atomic<WEBD_DATA_PROC_FN> g_pfnIcgiProc;
extern std::atomic<WEBD_ICGI_PROC_FN> g_pfnInternalCgiProc;
extern std::atomic<WEBD_AUTH_PROC_FN> g_pfnAuthProc;
extern std::atomic<WEBD_REQUEST_FILTER_FN> g_pfnRequestFilter;
extern std::atomic<WEBD_AFTER_REPLY_FN> g_pfnAfterReply;
// The HTTPS switch the server was started with (read at start for the 443
// listener, and on every request); null while stopped.
extern std::atomic<const std::atomic<int32_t>*> g_pHttpsOn;

constexpr uint16_t WEBD_DEFAULT_PORT = 80;
constexpr uint16_t WEBD_HTTPS_PORT = 443;
constexpr const char WEBD_SERVER_SOFTWARE[] = "webd/1.0";
// The key and certificate the TLS listener presents (made on first start
// when missing).
constexpr const char WEBD_CERT_FILE[] = "/mnt/mtd/cacert.pem";
constexpr const char WEBD_KEY_FILE[] = "/mnt/mtd/privkey.pem";

int Webserver_Init(void);
int Webserver_DeInit(void);
int Webserver_RegisterProc(WEBD_DATA_PROC_FN pfnProc);
// Starts "webdmain" and returns once it serves (0), or -1 when it could not
// start (everything it made is freed). `pszDir` is the served tree as a box
// path ("" or null: the program's working directory, HOST_BOX_WORKDIR);
// `pszCgiPattern`, when not empty, takes the place of the fixed CGI pattern.
int Webserver_Start(const char* pszConfig, int s32Port, const std::atomic<int32_t>* pHttpsOn,
                    const char* pszDir = nullptr, const char* pszCgiPattern = nullptr);
// Starts the server with an option list of its own (argv[0] is the program
// name), for tools and tests that set what the fixed profile does not.
int Webserver_StartArgs(int argc, const char* const* argv, const std::atomic<int32_t>* pHttpsOn);
// Ends the server thread and waits for it. 0 either way.
int Webserver_stop(void);

int HI_WEBD_RegisterInternalCgiProc(WEBD_ICGI_PROC_FN pfnProc);
int HI_WEBD_RegisterAuthProc(WEBD_AUTH_PROC_FN pfnProc);
int HI_WEBD_RegisterRequestFilter(WEBD_REQUEST_FILTER_FN pfnFilter);
int HI_WEBD_RegisterAfterReply(WEBD_AFTER_REPLY_FN pfnProc);
int HI_WEBD_GetPort(void);

// The value of the HTTPS switch now (0 while none is set).
int WEBD_HttpsOn(void);

// ---- Test seam: the server's clock ----
// The server's timers and deadlines read one clock. A test may switch it to a
// manual clock (before a start) that stands still until WEBD_TestAdvanceMs
// moves it; the loop is then woken to run what fell due.
void WEBD_TestUseManualClock(bool bManual);
void WEBD_TestAdvanceMs(int64_t s64Ms);
// Connections open now (in any state), for tests.
int WEBD_TestConnCount(void);
