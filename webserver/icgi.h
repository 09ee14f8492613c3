// The in-process CGI: "cgi-bin/" requests handed to the registered procedure
// (Webserver_IcgiProc, declared in httpd.h), which calls the application's
// web data procedure. Server thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct httpd_conn;
struct ICGI_RESULT_S;

// Runs the registered procedure for a "cgi-bin/" request and queues the
// response it describes. 0: the request ends once the queue is written.
int webd_icgi_run(httpd_conn* hc);

// The command a request file name names: the first of the command words its
// last component (with its "/") contains, or -1 (no "/", a component over 62
// characters, or no command word).
int webd_icgi_command(const char* pszOrigFile);

// Fills a result block for a response whose length is unknown (kind 0):
// handled, with the status, title, extra header lines and content type given.
void webd_icgi_result(ICGI_RESULT_S* r, int status, const char* title, const char* extra, const char* type);

// The codes of the web data procedure, by command.
enum WEBD_ICGI_CMD_E {
    WEBD_ICGI_GETINFO = 0,
    WEBD_ICGI_INSTR,
    WEBD_ICGI_SUBMIT,
    WEBD_ICGI_QUERY,
    WEBD_ICGI_UPDATE_SOC,
    WEBD_ICGI_UPLOAD_JPG,
    WEBD_ICGI_IR_DATA,
};
