// The sending end of the upgrade TCP server: a file cut into '$'-framed pieces
// (header '$', type, 16-bit little-endian length, at most 4096 payload bytes)
// of one kind, the first marked 0x01 and the last 0x04, then the box's reply
// text. Shared by rx_upload, the tests and the benchmark; uses nothing of the
// system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint8_t UPLOAD_FIRMWARE = 0x40;
constexpr uint8_t UPLOAD_PICTURE = 0x80;
constexpr uint8_t UPLOAD_FIRST = 0x01;
constexpr uint8_t UPLOAD_LAST = 0x04;
constexpr size_t UPLOAD_PIECE_MAX = 4096;

enum UPLOAD_RESULT_E {
    UPLOAD_FINISHED = 0,  // the reply ends in "finish!"
    UPLOAD_FAILED = 1,    // another reply, none, or the connection failed midway
    UPLOAD_UNREACHED = 2, // no connection: refused, no route, timed out
    UPLOAD_REFUSED = 3,   // the reply ends in "failed!": the box refused the file
};

// The longest wait for the connection itself.
constexpr int UPLOAD_CONNECT_MS = 10000;

// Sends `len` bytes (at least 2: a transfer has a first and a last piece) as
// `u8Kind` to the IPv4 address `pszAddr`:`u16Port` and waits for the reply,
// all within `s32TimeoutMs` (the connection within UPLOAD_CONNECT_MS of it).
// A reply that arrives while pieces are still going out (a refused piece)
// ends the sending. `*pReply` gets the reply text, or why there was none
// ("connection refused", "no route to host", "timed out", ...).
UPLOAD_RESULT_E Upload_Send(const char* pszAddr, uint16_t u16Port, uint8_t u8Kind, const uint8_t* pData, size_t len,
                            int s32TimeoutMs, std::string* pReply);
