// The RS-232 text commands: whichever thread reads the user serial port hands
// every chunk to MAIN_Uart_DataCallback, which cuts the bytes into
// CR-terminated lines, interprets each line and writes the reply back to the
// port. The actions behind the commands reach above this folder through the
// panel's hooks (panel_hooks.h).
#pragma once

#include <cstddef>
#include <cstdint>

// The line accumulator: what a chunk may bring at most, and what is kept of a
// line (with its terminator).
constexpr int32_t UART_CMD_BUF_LEN = 2048;
constexpr size_t UART_CMD_LINE_LEN = 256;
constexpr size_t UART_CMD_REPLY_LEN = 512;

// MAIN_Uart_DataCallback (uart.h), the local-data callback of the port's
// readers, is MAIN_Uart_CmdRecv.
// Appends a chunk, interprets every complete line and writes the replies to
// `s32Fd` (none while it is below 0). 0, or -1 when the chunk alone exceeds
// UART_CMD_BUF_LEN (it is dropped and the accumulator emptied).
int MAIN_Uart_CmdRecv(const uint8_t* pu8Data, int32_t s32Len, int32_t s32Fd);
// Empties the accumulator (the port was reopened; a partial line is lost).
void MAIN_Uart_CmdDiscard(void);
// Interprets one line of `s32Len` bytes: fills the reply (UART_CMD_REPLY_LEN
// bytes, a terminated text, empty for no reply) or, for HELP, writes the help
// text to `s32Fd` itself. 0.
int MAIN_Uart_CmdProc(const char* pszLine, size_t s32Len, char* pszReply, int32_t s32Fd);
// Writes a text to the port with the write-all routine; its result.
int MAIN_Uart_SendText(int32_t s32Fd, const char* pszText);
// 1 when the text is six pairs of hex digits separated by '-', ',' or ':'.
int MAIN_Check_Mac(const char* pszMac);
// Turns the MAC text to lower case in place and stores it; one
// MAIN_PANEL_MAC_E (panel_hooks.h).
int MAIN_Uart_SetMac(char* pszMac);

// Reply builders that no command reaches: each formats into `pszResponse`
// (UART_RESPONSE_LEN bytes) and logs "pResponse=%s". The MAC ("Get MAC %s\n")
// and the device record's serial number ("Get SN %s\n"): 0. A new serial
// number stored and taken into the device record ("Set SN %s\n" with it): 0,
// or -1 with an empty response when it was refused or not written.
constexpr size_t UART_RESPONSE_LEN = 64;
int MAIN_Uart_GetMacResponse(char* pszResponse);
int MAIN_Uart_SetSnResponse(const char* pszSn, char* pszResponse);
int MAIN_Uart_GetSnResponse(char* pszResponse);

// A parser's place in a line: the next byte and the end.
struct MAIN_UART_CURSOR_S {
    const char* p;
    const char* end;
};
// Skips every byte outside '!'..'~'.
void MAIN_Uart_SkipSpace(MAIN_UART_CURSOR_S* pstCur);
void MAIN_Uart_SkipDigits(MAIN_UART_CURSOR_S* pstCur);
// The first place of `pszNeedle` in the `len` bytes at `pszHay`, compared
// without regard to case; the start for an empty needle; null when absent.
const char* MAIN_Uart_StrCaseStr(const char* pszHay, size_t len, const char* pszNeedle);
// Skips separators; 0 and the cursor behind it when the keyword follows
// (without regard to case, as a prefix), else -1.
int MAIN_Uart_MatchKeyword(MAIN_UART_CURSOR_S* pstCur, const char* pszKeyword);
// Skips separators; 0 with the decimal number that follows (saturating at
// UINT32_MAX), or -1 when no digit follows.
int MAIN_Uart_GetNumber(MAIN_UART_CURSOR_S* pstCur, uint32_t* pu32Value);
// Skips separators; 0 with the next 17 printable bytes when they are a MAC
// text (MAIN_Check_Mac), else -1. `pszMac` holds 18 bytes.
int MAIN_Uart_GetMac(MAIN_UART_CURSOR_S* pstCur, char* pszMac);
// Skips separators; 0 with the rest of the line when it is 4..31 bytes long,
// else -1. `pszText` holds 32 bytes.
int MAIN_Uart_GetString(MAIN_UART_CURSOR_S* pstCur, char* pszText);
