// URL object, percent coding and URI joining for the RTSP client.
//
// A url_t owns heap copies of its parts; nothing is shared between objects, so
// every routine here is re-entrant. User information ("user:pass@") is not
// split off by url_parse; uri_mask_userinfo exists so that such a URL can be
// printed without its password.
#pragma once

#include "librtsp/src/common/rtsp_result.h"

#include <cstddef>

struct url_t;

url_t* url_parse(const char* text);
void url_free(url_t* url);

const char* url_getscheme(const url_t* url);
const char* url_gethost(const url_t* url);
const char* url_getpath(const url_t* url);
int url_getport(const url_t* url);
int url_getparam_count(const url_t* url);
int url_getparam(const url_t* url, int index, const char** name, const char** value);

int url_setscheme(url_t* url, const char* scheme);
int url_sethost(url_t* url, const char* host);
int url_setpath(url_t* url, const char* path);
int url_setport(url_t* url, int port);
int url_setparam(url_t* url, const char* name, const char* value);

// Path and encoded parameters; RTSP_OK, or RTSP_ERROR when the buffer is too
// small.
int url_geturlpath(const url_t* url, char* buffer, size_t size);
// The whole URL; RTSP_OK, or the size needed when the buffer is too small.
int url_tostring(const url_t* url, char* buffer, size_t size);

// length -1 means "up to the terminator". RTSP_OK, or RTSP_ERROR when an
// escape does not fit
// (encode) or is malformed (decode). The output is always terminated.
int url_encode(const char* text, int length, char* buffer, size_t size);
int url_decode(const char* text, int length, char* buffer, size_t size);

int uri_has_scheme(const char* text);

enum { URI_JOIN_SIZE = 256 };
// buffer of URI_JOIN_SIZE bytes; the buffer, or none when base and path
// together exceed 255 characters (the buffer is then left as it was).
char* uri_join(char* buffer, const char* base, const char* path);

// Copies a URL for printing with any "user:password@" replaced by "***@".
void uri_mask_userinfo(const char* url, char* out, size_t size);

// Whether the text is an IPv4 multicast group address (224.0.0.0/4).
bool rtsp_ipv4_group(const char* text);
