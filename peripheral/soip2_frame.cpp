// The frame reassembler (see soip2_frame.h).
#include "peripheral/soip2_frame.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

// What the front of the buffer holds.
enum class Front {
    Garbage, // no frame starts here
    Partial, // a frame whose rest has not come yet
    Whole,   // a frame of the returned length
};

Front look_at(const SOIP2_REASM_S& r, const uint8_t* p, int32_t s32Held, int32_t* ps32Len)
{
    const int32_t s32Len = SOIP2_Le16(p + 4);
    if (SOIP2_Le16(p) != 0 || SOIP2_Le16(p + 2) != r.u16Marker || s32Len < r.s32MinLen || s32Len > r.s32Cap)
        return Front::Garbage;
    if (s32Held < s32Len)
        return Front::Partial;
    *ps32Len = s32Len;
    return Front::Whole;
}

// Cuts every whole frame out of what is held; what is left moves to the front.
int32_t take_frames(SOIP2_REASM_S* r, SOIP2_FRAME_CB pfnFrame, void* pUser)
{
    int32_t s32Pos = 0;
    int32_t s32Frames = 0;
    while (r->s32Fill - s32Pos > r->s32MinLen) {
        const uint8_t* p = r->pu8Buf + s32Pos;
        int32_t s32Len = 0;
        const Front enFront = look_at(*r, p, r->s32Fill - s32Pos, &s32Len);
        if (enFront == Front::Partial)
            break;
        if (enFront == Front::Garbage) {
            ++s32Pos;
            ++r->u64Skipped;
            continue;
        }
        pfnFrame(pUser, p, s32Len);
        s32Pos += s32Len;
        ++s32Frames;
    }
    if (s32Pos > 0) {
        r->s32Fill -= s32Pos;
        memmove(r->pu8Buf, r->pu8Buf + s32Pos, static_cast<size_t>(r->s32Fill));
    }
    return s32Frames;
}

} // namespace

void SOIP2_Reasm_Init(SOIP2_REASM_S* pstReasm, uint8_t* pu8Buf, int32_t s32Cap, uint16_t u16Marker,
                      int32_t s32MinLen)
{
    assert(pu8Buf != nullptr && s32MinLen >= SOIP2_FRAME_HEAD_LEN && s32Cap > s32MinLen);
    *pstReasm = SOIP2_REASM_S{pu8Buf, s32Cap, 0, u16Marker, s32MinLen, 0};
}

void SOIP2_Reasm_Reset(SOIP2_REASM_S* pstReasm)
{
    pstReasm->s32Fill = 0;
}

int32_t SOIP2_Reasm_Feed(SOIP2_REASM_S* pstReasm, const uint8_t* pu8Data, int32_t s32Len, SOIP2_FRAME_CB pfnFrame,
                         void* pUser)
{
    int32_t s32Frames = 0;
    while (s32Len > 0) {
        // After take_frames the buffer holds at most the minimum length, or
        // less than a frame that fits it: never all of it.
        assert(pstReasm->s32Fill < pstReasm->s32Cap);
        const int32_t s32Room = pstReasm->s32Cap - pstReasm->s32Fill;
        const int32_t s32Take = std::min(s32Room, s32Len);
        memcpy(pstReasm->pu8Buf + pstReasm->s32Fill, pu8Data, static_cast<size_t>(s32Take));
        pstReasm->s32Fill += s32Take;
        pu8Data += s32Take;
        s32Len -= s32Take;
        s32Frames += take_frames(pstReasm, pfnFrame, pUser);
    }
    return s32Frames;
}
