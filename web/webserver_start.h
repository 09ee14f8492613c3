// Start and stop of the embedded web server for the application. No start-up
// path calls them: the box's web interface comes from the external web server
// through the web bridge's pipes; the tests start it here. (rx_webd, beside a
// decoder, starts the server with procedures of its own that hand the web's
// requests to that decoder.)
#pragma once

// Start record, owned by the caller.
struct MAIN_WEBSERVER_S {
    int started;            // 1 after a successful start, 0 after a successful stop
    int port;               // HTTP listening port
    char azConfig[128];     // configuration text (not read: a fixed profile applies)
    char azDir[128];        // served tree as a box path; empty: the program's working directory
    char azCgiPattern[128]; // CGI pattern in place of the fixed one; empty: the fixed one
};

// Starts the server with the application's web data procedure; the HTTPS
// listener follows the configuration's switch at this moment. 0 (also when
// started already), or -1 (logged).
int MAIN_Webserver_Start(MAIN_WEBSERVER_S* pstWeb);
// Stops it and waits for its thread. 0 (also when not started), or -1.
int MAIN_Webserver_Stop(MAIN_WEBSERVER_S* pstWeb);
