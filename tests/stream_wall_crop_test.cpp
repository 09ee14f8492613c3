// The video-wall crop of one tile as a table: positions and sizes in
// thousandths of the decoded picture for walls of several shapes, bezels,
// rotations and the least size, and the values that switch the crop off.
#include "Media/hi_media.h"
#include "config/config_attr.h"
#include "stream/stream.h"
#include "tests/support/run_root.h"

#include <gtest/gtest.h>

namespace {

// One row of the table holds a wall of row by column tiles and the tile at column x and row y,
// both counted from 1. It also holds the view and outer sizes, the turns of rotation, and the
// expected return and crop as {bEnable, x, y, width, height} in thousandths.
struct Case {
    const char* what;
    int32_t row, column, x, y;
    // A view narrower than its outer size leaves a bezel. With 400 of 500 on two columns, each
    // tile crops 400 and the second starts at 600, so the 200 between them is skipped.
    int32_t viewwidth, outerwidth, viewheight, outerheight;
    // In the 2x2 rows, tile (1,1) crops the top right, the bottom right, then the bottom left as
    // the turns go from one to three.
    int32_t rotate;
    bool bSource; // a 1920 x 1080 source shown on a 1920 x 1080 output
    int ret;
    MEDIA_VPSS_CROP_S crop;
};

// Tiles share the picture and the last reaches the edge. On a 3x3 wall each tile is 333, starting
// at 0, 333 and 666. With 9 columns the last starts at 888 and is 112 wide, ending at 1000. Every
// failing row expects -1 and an all-zero crop.
const Case kCases[] = {
    {"3x3 first tile", 3, 3, 1, 1, 100, 100, 100, 100, 0, false, 0, {1, 0, 0, 333, 333}},
    {"3x3 middle tile", 3, 3, 2, 2, 100, 100, 100, 100, 0, false, 0, {1, 333, 333, 333, 333}},
    {"3x3 last tile", 3, 3, 3, 3, 100, 100, 100, 100, 0, false, 0, {1, 666, 666, 333, 333}},
    {"9 columns, the first", 1, 9, 1, 1, 100, 100, 100, 100, 0, false, 0, {1, 0, 0, 112, 1000}},
    {"9 columns end at the edge", 1, 9, 9, 1, 100, 100, 100, 100, 0, false, 0, {1, 888, 0, 112, 1000}},
    {"bezel, first column", 1, 2, 1, 1, 400, 500, 100, 100, 0, false, 0, {1, 0, 0, 400, 1000}},
    {"bezel, last column", 1, 2, 2, 1, 400, 500, 100, 100, 0, false, 0, {1, 600, 0, 400, 1000}},
    {"bezel, middle column centred", 1, 3, 2, 1, 400, 500, 100, 100, 0, false, 0, {1, 366, 0, 267, 1000}},
    {"a view under a quarter counts as one", 1, 2, 2, 1, 100, 500, 100, 100, 0, false, 0, {1, 875, 0, 125, 1000}},
    {"2x2 turned once", 2, 2, 1, 1, 100, 100, 100, 100, 1, false, 0, {1, 500, 0, 500, 500}},
    {"2x2 turned twice", 2, 2, 1, 1, 100, 100, 100, 100, 2, false, 0, {1, 500, 500, 500, 500}},
    {"2x2 turned three times", 2, 2, 1, 1, 100, 100, 100, 100, 3, false, 0, {1, 0, 500, 500, 500}},
    {"an unknown rotation counts as none", 2, 2, 2, 1, 100, 100, 100, 100, 7, false, 0, {1, 500, 0, 500, 500}},
    {"narrow tile without a source", 1, 9, 1, 1, 100, 400, 100, 100, 0, false, 0, {1, 0, 0, 29, 1000}},
    {"narrow tile grows to a sixteenth", 1, 9, 1, 1, 100, 400, 100, 100, 0, true, 0, {1, 0, 0, 63, 1000}},
    {"no rows", 0, 2, 1, 1, 100, 100, 100, 100, 0, false, -1, {0, 0, 0, 0, 0}},
    {"no columns", 2, 0, 1, 1, 100, 100, 100, 100, 0, false, -1, {0, 0, 0, 0, 0}},
    {"ten columns", 1, 10, 1, 1, 100, 100, 100, 100, 0, false, -1, {0, 0, 0, 0, 0}},
    {"position 0", 2, 2, 0, 1, 100, 100, 100, 100, 0, false, -1, {0, 0, 0, 0, 0}},
    {"position off the wall", 2, 2, 1, 3, 100, 100, 100, 100, 0, false, -1, {0, 0, 0, 0, 0}},
    {"no outer width", 2, 2, 1, 1, 0, 0, 100, 100, 0, false, -1, {0, 0, 0, 0, 0}},
    {"no outer height", 2, 2, 1, 1, 100, 100, 100, 0, 0, false, -1, {0, 0, 0, 0, 0}},
    {"a view larger than its display", 2, 2, 1, 1, 600, 500, 100, 100, 0, false, -1, {0, 0, 0, 0, 0}},
};

TEST(WallCrop, Table)
{
    TestRunRoot root; // the function logs
    const MEDIA_SIZE_S src{1920, 1080};
    const MEDIA_SIZE_S out{1920, 1080};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        MAIN_VIDEOWALL_S wall{};
        wall.valid = 1;
        wall.row = c.row;
        wall.column = c.column;
        wall.x = c.x;
        wall.y = c.y;
        wall.viewwidth = c.viewwidth;
        wall.outerwidth = c.outerwidth;
        wall.viewheight = c.viewheight;
        wall.outerheight = c.outerheight;
        // The 9s mean that a row expecting zeros proves the call wrote every field, failing calls
        // included.
        MEDIA_VPSS_CROP_S crop{9, 9, 9, 9, 9};
        // Only rows with bSource pass the source size. In the table, that is what grows the narrow
        // tile from 29 to a sixteenth, 63.
        EXPECT_EQ(MAIN_VideoWall_Crop(&wall, c.rotate, c.bSource ? &src : nullptr, &out, &crop), c.ret);
        EXPECT_EQ(crop.bEnable, c.crop.bEnable);
        EXPECT_EQ(crop.s32X, c.crop.s32X);
        EXPECT_EQ(crop.s32Y, c.crop.s32Y);
        EXPECT_EQ(crop.u32Width, c.crop.u32Width);
        EXPECT_EQ(crop.u32Height, c.crop.u32Height);
    }
}

} // namespace
