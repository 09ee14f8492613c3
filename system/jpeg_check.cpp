// The boot picture's check (see jpeg_check.h): the picture is decoded whole
// with libjpeg, the box's JPEG library, into one row at a time, so that a file
// that is no JPEG, a cut one and one too large for the decoder channel are
// refused before they replace the picture the box shows.
//
// Stateless; runs on the caller's thread (the upgrade receiver's callers).
// libjpeg reports an error by a call that must not return: it jumps back to
// the check, which then only releases the decoder, so no C++ object lives
// across the jump.
#include "system/jpeg_check.h"

#include "core/main_log.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jerror.h>
#include <jpeglib.h>

namespace {

struct Check {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jmp_buf jump;
    char azWhy[JMSG_LENGTH_MAX];
    bool bCut; // the data ended before the picture
};

void check_failed(j_common_ptr cinfo)
{
    Check* c = reinterpret_cast<Check*>(cinfo->client_data);
    (*cinfo->err->format_message)(cinfo, c->azWhy);
    longjmp(c->jump, 1);
}

// Warnings are not printed; a cut picture (which libjpeg fills with grey) is
// remembered.
void check_message(j_common_ptr cinfo, int s32Level)
{
    Check* c = reinterpret_cast<Check*>(cinfo->client_data);
    if (s32Level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
        c->bCut = true;
}

// 0 with the picture's size, or -1 with the reason in c->azWhy.
int decode(Check* c, const uint8_t* pu8Data, uint32_t u32Len, uint32_t* pu32W, uint32_t* pu32H)
{
    if (setjmp(c->jump) != 0)
        return -1;
    jpeg_create_decompress(&c->cinfo);
    jpeg_mem_src(&c->cinfo, pu8Data, u32Len);
    jpeg_read_header(&c->cinfo, TRUE);
    *pu32W = c->cinfo.image_width;
    *pu32H = c->cinfo.image_height;
    if (*pu32W == 0 || *pu32H == 0 || *pu32W > MAIN_BOOT_PICTURE_MAX_WIDTH || *pu32H > MAIN_BOOT_PICTURE_MAX_HEIGHT) {
        snprintf(c->azWhy, sizeof c->azWhy, "%ux%u is larger than %ux%u", static_cast<unsigned>(*pu32W),
                 static_cast<unsigned>(*pu32H), static_cast<unsigned>(MAIN_BOOT_PICTURE_MAX_WIDTH),
                 static_cast<unsigned>(MAIN_BOOT_PICTURE_MAX_HEIGHT));
        return -1;
    }
    jpeg_start_decompress(&c->cinfo);
    JSAMPARRAY row = (*c->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&c->cinfo), JPOOL_IMAGE,
                                                   c->cinfo.output_width * c->cinfo.output_components, 1);
    while (c->cinfo.output_scanline < c->cinfo.output_height && !c->bCut)
        jpeg_read_scanlines(&c->cinfo, row, 1);
    if (c->bCut) {
        snprintf(c->azWhy, sizeof c->azWhy, "the picture is cut short");
        return -1;
    }
    jpeg_finish_decompress(&c->cinfo);
    return 0;
}

} // namespace

int MAIN_BootPicture_Check(const uint8_t* pu8Data, uint32_t u32Len, uint32_t* pu32Width, uint32_t* pu32Height)
{
    uint32_t u32W = 0;
    uint32_t u32H = 0;
    if (pu8Data == nullptr || u32Len == 0) {
        MAIN_Log_Printf("[%s]: picture refused: empty\n");
        return -1;
    }
    Check c{};
    c.cinfo.err = jpeg_std_error(&c.err);
    c.err.error_exit = check_failed;
    c.err.emit_message = check_message;
    c.cinfo.client_data = &c;
    const int ret = decode(&c, pu8Data, u32Len, &u32W, &u32H);
    jpeg_destroy_decompress(&c.cinfo);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: picture refused: %s\n", c.azWhy[0] != '\0' ? c.azWhy : "no JPEG");
        return -1;
    }
    if (pu32Width != nullptr)
        *pu32Width = u32W;
    if (pu32Height != nullptr)
        *pu32Height = u32H;
    return 0;
}
