// What rx_webd puts in the application's place in the embedded web server:
// the web pages' requests for the application ("cgi-bin/") go to the decoder
// that runs on the same run root, through the doors the box's own web front
// end uses, and rx_webd holds nothing of the application itself (no settings,
// no save, no MCU link, no upgrade receiver, no network frames).
//
// - A command ("instr") and the version text ("getinfo", the command
//   {"comhead":"getinfo"}) go through the decoder's web pipes
//   (web_pipe_client.h); the reply is the decoder's.
// - A firmware upload ("update_soc" packets) is assembled in "/tmp" beside
//   the upload folder, moved whole into "/tmp/upgrade/" once its last packet
//   is in, and "SetUpgradeFW" asks the decoder to take it: its "errnum" tells
//   the upload page whether it did (200, or 400 with the decoder's reply); a
//   reply without one is the decoder's refusal of the command (while it
//   writes firmware, or once a reboot, factory reset or stop has taken its
//   last save: 503 with the reply). A file not taken is removed.
// - A picture ("upload_jpg" packets) is checked as the decoder checks one,
//   put in place as the boot picture in one rename, and "SetUpgradePic" tells
//   the decoder; it is asked once before as well, since the decoder refuses
//   a picture while it writes firmware or goes down (503, and nothing is put
//   in place).
// - Network frames ("submit", "query") and IR bytes ("ir_data") have no door
//   to a running decoder: they are refused (501) and run nowhere.
//
// Whether a decoder runs is asked of the run root's lock for every request
// (HOST_RootHolder): without one, every request for the application is
// answered 503 with a body that says so, and nothing is written. Each
// request has one deadline for all it asks of the decoder; a decoder that
// goes away or does not answer in time gets a clear error (503, 504), never
// a server that waits on.
//
// Server thread ("webdmain") only, but for the registration and the close,
// which run while the server is stopped.
#pragma once

// Registers the front's procedures with the server (before its start).
void WebdFront_Register(void);
// Drops an upload left unfinished, its file included (after the stop).
void WebdFront_Close(void);
