// Makes upgrade files in the image format of system/image.h: the partitions'
// data one after another, then a 64 KiB tail that begins with the 848-byte
// record, every CRC correct. Used by rx_mkimage, the tests (which then break
// what they want broken) and the fuzz target of the image check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct IMAGE_MAKER_PART_S {
    std::string mtdName; // the flash partition the data is for
    std::vector<uint8_t> data;
};

struct IMAGE_MAKER_S {
    std::string model; // the box model the image is for
    std::string name = "VKX-K7500HYRX";
    std::string hybrid = "VKX-K7500HYRX";
    uint8_t u8Major = 1;
    uint8_t u8Minor = 0;
    std::vector<IMAGE_MAKER_PART_S> parts;
};

// The whole file; empty when there are more than ten partitions or the file
// would not fit the format's 32-bit offsets. Texts keep at most 32 bytes.
std::vector<uint8_t> ImageMaker_Build(const IMAGE_MAKER_S& stImage);

// Offset of the record in a file of `size` bytes, as the image check reads it.
size_t ImageMaker_RecordAt(size_t size);

// Recomputes the model, record and hybrid CRCs of the 848 record bytes at
// `pu8Rec`, in the order in which each covers the one before.
void ImageMaker_Seal(uint8_t* pu8Rec);
