// Typed getters over cJSON objects and whole-file helpers (see main_json.h).
#include "core/main_json.h"

#include "platform/host_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Answers null for a null object or key, or for a non-object. The cJSON_Is* checks of the callers
// are false on null, so a missing member and a member of the wrong kind end the same way.
const cJSON* member(const cJSON* pstObj, const char* pszKey)
{
    if (pstObj == nullptr || pszKey == nullptr || !cJSON_IsObject(pstObj))
        return nullptr;
    return cJSON_GetObjectItem(pstObj, pszKey);
}

// A number member as the integer type of the output (cJSON's integer value
// cut to that type).
template <typename T> int get_number(const cJSON* pstObj, const char* pszKey, T* pOut)
{
    *pOut = 0;
    const cJSON* item = member(pstObj, pszKey);
    // `valueint` is cut to T: 300 read into a uint8_t gives 44, and -1 gives 255.
    if (!cJSON_IsNumber(item))
        return 0;
    *pOut = static_cast<T>(item->valueint);
    return 1;
}

// Checks only `pOut` before zeroing all `u32Len` elements. Extra children past `u32Len` are
// ignored and a short array leaves the tail zero: [1,2] read into 4 elements gives {1,2,0,0} and
// answers 1.
template <typename T>
int get_array(const cJSON* pstObj, const char* pszKey, T* pOut, uint32_t u32Len)
{
    if (pOut == nullptr)
        return 0;
    memset(pOut, 0, sizeof(T) * u32Len);
    const cJSON* arr = member(pstObj, pszKey);
    if (!cJSON_IsArray(arr))
        return 0;
    uint32_t i = 0;
    for (const cJSON* child = arr->child; child != nullptr && i < u32Len; child = child->next) {
        if (!cJSON_IsNumber(child))
            return 0;
        pOut[i++] = static_cast<T>(child->valueint);
    }
    return 1;
}

} // namespace

int JSON_GetU8(const cJSON* pstObj, const char* pszKey, uint8_t* pu8Out)
{
    return get_number(pstObj, pszKey, pu8Out);
}

int JSON_GetS16(const cJSON* pstObj, const char* pszKey, int16_t* ps16Out)
{
    return get_number(pstObj, pszKey, ps16Out);
}

int JSON_GetS32(const cJSON* pstObj, const char* pszKey, int32_t* ps32Out)
{
    return get_number(pstObj, pszKey, ps32Out);
}

// A true member gives 1 and a false one gives 0. A member of any other kind answers 0.
int JSON_GetIntOrBool(const cJSON* pstObj, const char* pszKey, int32_t* ps32Out)
{
    *ps32Out = 0;
    const cJSON* item = member(pstObj, pszKey);
    if (cJSON_IsNumber(item)) {
        *ps32Out = item->valueint;
        return 1;
    }
    if (cJSON_IsBool(item)) {
        *ps32Out = cJSON_IsTrue(item) ? 1 : 0;
        return 1;
    }
    return 0;
}

// A null or zero-size output answers 0 without writing anything. Otherwise the output is emptied
// first.
int JSON_GetString(const cJSON* pstObj, const char* pszKey, char* pszOut, uint32_t u32Size)
{
    if (pszOut == nullptr || u32Size == 0)
        return 0;
    pszOut[0] = '\0';
    const cJSON* item = member(pstObj, pszKey);
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        return 0;
    size_t len = strlen(item->valuestring);
    // The terminator needs room too: "abc" needs 4 bytes, so with `u32Size` 3 the call answers 0.
    if (len >= u32Size)
        return 0;
    memcpy(pszOut, item->valuestring, len + 1);
    return 1;
}

int JSON_GetU8Array(const cJSON* pstObj, const char* pszKey, uint8_t* pu8Out, uint32_t u32Len)
{
    return get_array(pstObj, pszKey, pu8Out, u32Len);
}

int JSON_GetS32Array(const cJSON* pstObj, const char* pszKey, int32_t* ps32Out, uint32_t u32Len)
{
    return get_array(pstObj, pszKey, ps32Out, u32Len);
}

// The caller owns the result. Null means the path is missing, the file cannot be opened, it is
// empty or its size is unreadable, memory ran out, or the text does not parse.
cJSON* JSON_ParseFile(const char* pszPath)
{
    if (pszPath == nullptr)
        return nullptr;
    HOST_FILE_PTR fp(HOST_FOpen(pszPath, "rb"));
    if (!fp) {
        printf("file %s not exits\n", pszPath);
        return nullptr;
    }
    fseek(fp.get(), 0, SEEK_END);
    long len = ftell(fp.get());
    // ftell answers -1 on error, and an empty file has nothing to parse. Both cases are refused
    // here.
    if (len <= 0) {
        puts("file len error");
        return nullptr;
    }
    rewind(fp.get());
    // Allocates one byte more than the file length, for the terminator written after the bytes
    // actually read.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(len) + 1]);
    if (!buf)
        return nullptr;
    size_t n = fread(buf.get(), 1, static_cast<size_t>(len), fp.get());
    buf[n] = '\0';
    return cJSON_ParseWithLength(buf.get(), n);
}

int JSON_PrintFile(const cJSON* pstItem, const char* pszPath, int bFormatted)
{
    if (pstItem == nullptr || pszPath == nullptr)
        return 1;
    HOST_FILE_PTR fp(HOST_FOpen(pszPath, "wb"));
    if (!fp) {
        puts("open file error");
        return 2;
    }
    // The text comes from cJSON's allocator and must go back through cJSON_free.
    char* text = bFormatted ? cJSON_Print(pstItem) : cJSON_PrintUnformatted(pstItem);
    bool bWritten = true;
    if (text != nullptr) {
        size_t len = strlen(text);
        bWritten = fwrite(text, 1, len, fp.get()) == len;
        cJSON_free(text);
    }
    // A full disk may show only when the buffered rest is written out.
    if (fclose(fp.release()) != 0)
        bWritten = false;
    if (!bWritten) {
        puts("write file error");
        return 3;
    }
    return 0;
}

// Refuses a non-string item and a reference item, whose text the item does not own. The new copy
// is made before the old text is freed, so when allocation fails the item keeps its old text.
int JSON_SetString(cJSON* pstItem, const char* pszText)
{
    if (pstItem == nullptr || pszText == nullptr || !cJSON_IsString(pstItem) ||
        (pstItem->type & cJSON_IsReference) != 0)
        return 0;
    size_t len = strlen(pszText) + 1;
    auto* copy = static_cast<char*>(cJSON_malloc(len));
    if (copy == nullptr)
        return 0;
    memcpy(copy, pszText, len);
    cJSON_free(pstItem->valuestring);
    pstItem->valuestring = copy;
    return 1;
}
