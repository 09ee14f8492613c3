// Typed getters over cJSON objects and whole-file helpers.
//
// A getter answers 1 when the member exists and is of the kind it reads, else 0;
// it clears its output first, so "not found" always leaves zeros. Keys compare
// without regard to case (cJSON's lookup). A member of another kind is treated
// as missing and never dereferenced.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

int JSON_GetU8(const cJSON* pstObj, const char* pszKey, uint8_t* pu8Out);
int JSON_GetS16(const cJSON* pstObj, const char* pszKey, int16_t* ps16Out);
int JSON_GetS32(const cJSON* pstObj, const char* pszKey, int32_t* ps32Out);
int JSON_GetIntOrBool(const cJSON* pstObj, const char* pszKey, int32_t* ps32Out);

// Copies the member's text with its terminator. A text that does not fit
// `u32Size` bytes answers 0 with an empty output: a cut address, URL or id
// would name something else.
int JSON_GetString(const cJSON* pstObj, const char* pszKey, char* pszOut, uint32_t u32Size);

// Reads an array of numbers into `u32Len` elements; 0 at the first child that
// is not a number (the elements stored before it stay).
int JSON_GetU8Array(const cJSON* pstObj, const char* pszKey, uint8_t* pu8Out, uint32_t u32Len);
int JSON_GetS32Array(const cJSON* pstObj, const char* pszKey, int32_t* ps32Out, uint32_t u32Len);

// Whole files, by box path. JSON_ParseFile's result is freed with cJSON_Delete.
cJSON* JSON_ParseFile(const char* pszPath);
// 0 written, 1 missing item or path, 2 the file cannot be opened, 3 the text
// could not be written whole ("write file error" on standard output).
int JSON_PrintFile(const cJSON* pstItem, const char* pszPath, int bFormatted);
int JSON_SetString(cJSON* pstItem, const char* pszText);
