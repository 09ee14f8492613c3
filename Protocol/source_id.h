// The source-id vocabulary: the texts that name a source on the wire, in the
// ini file and in the extension clients' targets, and the one classifier of
// them that the control protocol's setters, the stream playback and the
// extension clients share.
//
// The forms (exact, case-sensitive):
//   "000000000000"         no source: the empty device id. A serial, IR or
//                          USB selection with it has no encoder of its own and
//                          follows the video's.
//   "0"                    no source: encoder number 0.
//   "All_TX"               whichever encoder answers.
//   "All"                  every box: a request's target, never a selection.
//   1 to 3 decimal digits  an encoder number ("5", "017"). Boxes are named by
//                          number only in up to three digits on the wire, and
//                          numbers go up to 762.
//   12 hexadecimal digits  a device id (the MAC without colons).
// Any other text (empty, longer, blanks, signs) is of no known form.
//
// Stateless; any thread.
#pragma once

#include <cstddef>

enum PROTOCOL_SOURCE_KIND_E {
    SOURCE_ID_UNKNOWN = 0,
    SOURCE_ID_NONE,   // "000000000000"
    SOURCE_ID_ZERO,   // "0"
    SOURCE_ID_ANY_TX, // "All_TX"
    SOURCE_ID_ALL,    // "All"
    SOURCE_ID_NUMBER, // an encoder number
    SOURCE_ID_DEVICE, // a device id
};

constexpr char PROTOCOL_SOURCE_NONE[] = "000000000000";
constexpr char PROTOCOL_SOURCE_ZERO[] = "0";
constexpr char PROTOCOL_SOURCE_ANY_TX[] = "All_TX";
constexpr char PROTOCOL_SOURCE_ALL[] = "All";
// The longest encoder number and the length of a device id.
constexpr size_t PROTOCOL_SOURCE_NUMBER_MAX = 3;
constexpr size_t PROTOCOL_SOURCE_DEVICE_LEN = 12;

// The form of the text in the first `uSize` bytes at `pszId`; a text without
// its terminator among them is of no known form.
PROTOCOL_SOURCE_KIND_E Protocol_SourceId_Kind(const char* pszId, size_t uSize);
template <size_t N> PROTOCOL_SOURCE_KIND_E Protocol_SourceId_Kind(const char (&azId)[N])
{
    return Protocol_SourceId_Kind(azId, N);
}

// Whether a form names no source ("000000000000" or "0"): a selection with it
// plays nothing and an extension client pointed at it stays idle.
constexpr bool Protocol_SourceId_IsNone(PROTOCOL_SOURCE_KIND_E enKind)
{
    return enKind == SOURCE_ID_NONE || enKind == SOURCE_ID_ZERO;
}
