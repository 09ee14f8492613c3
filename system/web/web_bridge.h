// The web front-end bridge: the entry point through which the web front end
// (the named pipes served by "Pipe_Thread", or the embedded web server's
// in-process CGI) reaches the application, and the start of the pipe thread.
#pragma once

#include <cstddef>

// Entry types of MAIN_Webserver_DataProc.
enum WEB_ENTRY_E {
    WEB_ENTRY_IR = 1,      // bytes for the MCU link
    WEB_ENTRY_FIRMWARE = 2, // one upload packet of a firmware image
    WEB_ENTRY_PVT = 3,     // one 18-byte network frame
    WEB_ENTRY_PVT_LAST = 4, // the last reply frame again
    WEB_ENTRY_JSON = 6,    // one JSON command text
    WEB_ENTRY_VERSION = 7, // the version text
    WEB_ENTRY_PICTURE = 8, // one upload packet of a picture
};

// The size every reply area handed to MAIN_Webserver_DataProc must have.
inline constexpr std::size_t WEB_REPLY_SIZE = 2048;

// Handles one web input of the given type. data holds length bytes (it need
// not end in a NUL); reply is an area of WEB_REPLY_SIZE bytes. Returns 0 when
// the input was handled (a refused command included), -1 on a failure.
int MAIN_Webserver_DataProc(int s32Code, const char* pData, int s32Length, char* pReply);
