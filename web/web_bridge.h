// The web front-end bridge: the entry point through which the web front end
// (the named pipes served by "Pipe_Thread", or the embedded web server's
// in-process CGI) reaches the application, and the pipe thread's start.
#pragma once

#include <cstddef>

// Entry types of MAIN_Webserver_DataProc.
enum WEB_ENTRY_E {
    WEB_ENTRY_IR = 1,       // bytes for the MCU link
    WEB_ENTRY_FIRMWARE = 2, // one upload packet (UpdatePacket_S) of a firmware image
    WEB_ENTRY_PVT = 3,      // one 18-byte network frame
    WEB_ENTRY_PVT_LAST = 4, // the last reply frame again
    WEB_ENTRY_JSON = 6,     // one JSON command text
    WEB_ENTRY_VERSION = 7,  // the version text
    WEB_ENTRY_PICTURE = 8,  // one upload packet (UpdatePacket_S) of a picture
};

// The size every reply area handed to MAIN_Webserver_DataProc must have.
inline constexpr std::size_t WEB_REPLY_SIZE = 2048;

// Handles one web input of the given type. data holds length bytes (a JSON
// text need not end in a NUL); reply is an area of WEB_REPLY_SIZE bytes.
// Returns 0 when the input was handled (a refused command included), -1 on a
// failure. A JSON request always leaves one reply text in the area.
int MAIN_Webserver_DataProc(int s32Code, const char* pData, int s32Length, char* pReply);

// Runs what the last command left to do once its reply has reached the front
// end ("reboot", "set factory", the last poll of a firmware write): syncs the
// file systems and resets the box. Nothing when nothing waits. Every caller of
// MAIN_Webserver_DataProc calls it after sending the reply.
void MAIN_Webserver_AfterReply(void);

// Writes the refusal {"comhead":<word>,"result":0} into a reply area of
// WEB_REPLY_SIZE bytes ("comhead" empty for a null word or one too long).
void MAIN_Webserver_Refuse(const char* pszWord, char* pReply);

// "Pipe_Thread": serves the request pipe "/mnt/mtd/fifoc2s" and the reply
// pipe "/mnt/mtd/fifos2c" of the web front end. Start: 0, or the thread's
// creation error (logged). Stop ends the thread and waits for it; 0.
int MAIN_Pipe_Start(void);
int MAIN_Pipe_Stop(void);
