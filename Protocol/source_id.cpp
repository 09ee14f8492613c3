// The source-id classifier (see source_id.h). Stateless.
#include "Protocol/source_id.h"

#include <cstring>

namespace {

// Whether each of the first uLen bytes is a decimal digit, or, with bHex, also a hexadecimal
// letter of either case; zero bytes give true, so callers check the length first.
bool all_of(const char* pszText, size_t uLen, bool bHex)
{
    for (size_t i = 0; i < uLen; ++i) {
        const char c = pszText[i];
        const bool bDigit = c >= '0' && c <= '9';
        const bool bHexLetter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!bDigit && !(bHex && bHexLetter))
            return false;
    }
    return true;
}

} // namespace

PROTOCOL_SOURCE_KIND_E Protocol_SourceId_Kind(const char* pszId, size_t uSize)
{
    if (pszId == nullptr)
        return SOURCE_ID_UNKNOWN;
    // The terminator is sought only within uSize, so the strcmp calls below stay inside the
    // buffer; a 12-byte array holding twelve digits and no terminator is of no known form.
    const void* pEnd = memchr(pszId, '\0', uSize);
    if (pEnd == nullptr)
        return SOURCE_ID_UNKNOWN;
    const size_t uLen = static_cast<size_t>(static_cast<const char*>(pEnd) - pszId);
    if (strcmp(pszId, PROTOCOL_SOURCE_NONE) == 0)
        return SOURCE_ID_NONE;
    if (strcmp(pszId, PROTOCOL_SOURCE_ZERO) == 0)
        return SOURCE_ID_ZERO;
    if (strcmp(pszId, PROTOCOL_SOURCE_ANY_TX) == 0)
        return SOURCE_ID_ANY_TX;
    if (strcmp(pszId, PROTOCOL_SOURCE_ALL) == 0)
        return SOURCE_ID_ALL;
    // The named texts are tried first, so "0" is ZERO, never NUMBER, and "000000000000" is NONE,
    // never DEVICE.
    if (uLen >= 1 && uLen <= PROTOCOL_SOURCE_NUMBER_MAX && all_of(pszId, uLen, false))
        return SOURCE_ID_NUMBER;
    if (uLen == PROTOCOL_SOURCE_DEVICE_LEN && all_of(pszId, uLen, true))
        return SOURCE_ID_DEVICE;
    return SOURCE_ID_UNKNOWN;
}
