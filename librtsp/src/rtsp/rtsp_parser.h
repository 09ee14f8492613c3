// Incremental parser of RTSP answers (and, in mode 1, of requests; in mode
// 2, of either, told apart by the first line).
//
// The whole message is kept in one buffer that grows as bytes come in; status
// line, header names and values are cut out in place (zero-terminated), so
// the accessors return pointers into the buffer, valid until the parser is
// cleared or fed again. A message is capped at RTSP_PARSER_MAX_MESSAGE bytes
// and nothing else grows on what a server sends. One thread at a time.
#pragma once

#include "librtsp/src/common/rtsp_result.h"

#include <cstddef>

// MESSAGE: an answer or a request, whichever the first line begins (a
// request's method is then not ""); bytes that can begin neither ("RTSP/",
// or a method and a space) are refused as soon as they come.
enum { RTSP_PARSER_RESPONSE = 0, RTSP_PARSER_REQUEST = 1, RTSP_PARSER_MESSAGE = 2 };
enum { RTSP_PARSER_MAX_MESSAGE = 256 * 1024, RTSP_PARSER_MAX_REASON = 128 };

struct rtsp_parser_t;

rtsp_parser_t* rtsp_parser_create(int mode);
void rtsp_parser_clear(rtsp_parser_t* parser);
void rtsp_parser_destroy(rtsp_parser_t* parser);

// Feeds `*count` bytes. Returns RTSP_OK when the message is complete,
// RTSP_PARSER_MORE when more bytes are needed, RTSP_ERROR when it is malformed
// or too large, RTSP_PARSER_NO_MEMORY when memory ran out. On RTSP_PARSER_MORE,
// *count becomes 0; on RTSP_OK, *count is the number of bytes behind the end
// of the message that were not taken (they belong to whatever follows). Only
// the message's own bytes are ever taken, so what lies behind it, however
// much of it comes in the same call, never counts against the cap.
int rtsp_parser_input(rtsp_parser_t* parser, const void* bytes, size_t* count);
// Whether the `count` bytes at `bytes` can begin an answer: "RTSP/", or as
// much of it as has come.
bool rtsp_parser_may_begin_answer(const void* bytes, size_t count);
// Whether a byte between two messages is filler that servers leave there and
// that is passed over: a line end, a space or tab, or the NUL behind an
// answer sent as a C string with its terminator. None of them can begin a
// frame, an answer or a request.
bool rtsp_parser_is_filler(int byte);

int rtsp_get_status_code(const rtsp_parser_t* parser);
void rtsp_get_version(const rtsp_parser_t* parser, int* major, int* minor);
const char* rtsp_get_reason(const rtsp_parser_t* parser);
const char* rtsp_get_method(const rtsp_parser_t* parser);
const char* rtsp_get_uri(const rtsp_parser_t* parser);
const char* rtsp_get_header_by_name(const rtsp_parser_t* parser, const char* name);
// The index-th header with that name (0 first), or none.
const char* rtsp_get_header_by_name2(const rtsp_parser_t* parser, const char* name, int index);
int rtsp_get_header_int(const rtsp_parser_t* parser, const char* name);
int rtsp_get_header_count(const rtsp_parser_t* parser);
// RTSP_OK, or RTSP_PARSER_BAD_INDEX when the index is out of range.
int rtsp_get_header(const rtsp_parser_t* parser, int index, const char** name, const char** value);
const void* rtsp_get_content(const rtsp_parser_t* parser);
int rtsp_get_content_length(const rtsp_parser_t* parser);
int rtsp_get_connection(const rtsp_parser_t* parser);
const char* rtsp_get_content_encoding(const rtsp_parser_t* parser);
const char* rtsp_get_transfer_encoding(const rtsp_parser_t* parser);
const char* rtsp_get_cookie(const rtsp_parser_t* parser);
const char* rtsp_get_location(const rtsp_parser_t* parser);
int rtsp_parser_is_chunked(const rtsp_parser_t* parser);
