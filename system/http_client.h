// The box's small HTTP/1.1 client toward the web interface of the encoder it
// plays: it posts the display's EDID and asks for the encoder's HDCP state
// and mode with a PVT command frame. Both requests go to port 80 of the
// encoder address the stream playback took from the stream URL. Nothing in
// the program calls them yet.
#pragma once

#include <cstdint>

// A connected TCP socket in blocking mode, or -1 (connect waits at most 1 s).
int Http_Connect(const char* pszIp, unsigned int u32Port);
// Writes a POST request for `pszTarget` with `s32BodyLen` body bytes into
// `pszBuf`, which the caller sizes for the whole request; returns its length.
int Http_BuildPost(char* pszBuf, const char* pszTarget, const char* pBody, int s32BodyLen);
// 0 when every byte was sent within `s32TimeoutSec`, else -1.
int Http_Send(int s32Fd, const char* pData, int s32Len, int s32TimeoutSec);
// One receive of at most `s32Size` bytes within `s32TimeoutSec`: the count
// (above 0), else -1.
int Http_Recv(int s32Fd, char* pBuf, int s32Size, int s32TimeoutSec);

// Posts the EDID to "/cgi-bin/edid_data?cmd=55": 0 (also when no stream is
// playing and nothing was sent) or -1.
int MAIN_HttpClinet_EdidData(const uint8_t* pu8Edid, int s32Len);
// Asks the encoder for its HDCP state and mode: 0 with both set, or -1.
int MAIN_get_hdcp_state(int* ps32State, int* ps32Mode);
