// Upgrade files for tests and tools (see image_maker.h).
#include "tools/image_maker.h"

#include "system/image.h"

#include <cstring>

size_t ImageMaker_RecordAt(size_t size)
{
    // A file smaller than the tail gives 0 rather than wrapping.
    return size >= IMAGE_TAIL_SIZE ? size - IMAGE_TAIL_SIZE : 0;
}

void ImageMaker_Seal(uint8_t* pu8Rec)
{
    // The model CRC covers only the model name text; the record and hybrid CRCs each cover every
    // record byte before their own field.
    ImagePutU32(pu8Rec + II_CRC_MODEL, getCrc32(IMAGE_CRC_SEED, pu8Rec + II_NAME_MODEL, IMAGE_TEXT_LEN));
    ImagePutU32(pu8Rec + II_CRC, getCrc32(IMAGE_CRC_SEED, pu8Rec, II_CRC));
    ImagePutU32(pu8Rec + II_CRC_HYBRID, getCrc32(IMAGE_CRC_SEED, pu8Rec, II_CRC_HYBRID));
}

std::vector<uint8_t> ImageMaker_Build(const IMAGE_MAKER_S& stImage)
{
    // More parts than IMAGE_PARTS give an empty result.
    if (stImage.parts.size() > IMAGE_PARTS)
        return {};
    uint64_t total = IMAGE_TAIL_SIZE;
    for (const IMAGE_MAKER_PART_S& part : stImage.parts)
        total += part.data.size();
    // The total includes the tail, so the tail is counted toward the 32-bit limit.
    if (total >= 0xFFFFFFFF)
        return {};

    ImageInfo_S info{};
    info.ii_magic = IMAGE_MAGIC;
    // Major in the high byte: version 2.3 is 0x0203.
    info.ii_version = uint32_t{stImage.u8Major} << 8 | stImage.u8Minor;
    ImageSetText(info.ii_name, stImage.name.c_str());
    ImageSetText(info.ii_name_hybrid, stImage.hybrid.c_str());
    ImageSetText(info.ii_name_model, stImage.model.c_str());
    info.ii_size = static_cast<uint32_t>(total);

    // Below 4 GiB (checked above), so it fits a size_t on 32 bits too.
    const size_t fileSize = static_cast<size_t>(total);
    std::vector<uint8_t> file;
    file.reserve(fileSize);
    for (size_t i = 0; i < stImage.parts.size(); ++i) {
        const IMAGE_MAKER_PART_S& part = stImage.parts[i];
        PartInfo_S& entry = info.ii_part[i];
        entry.pi_enable = 1;
        ImageSetText(entry.pi_mtdname, part.mtdName.c_str());
        // Parts are packed in order with no padding, and each offset counts from the file's start;
        // size and data size are equal.
        entry.pi_offset = static_cast<uint32_t>(file.size());
        entry.pi_size = static_cast<uint32_t>(part.data.size());
        entry.pi_datasize = static_cast<uint32_t>(part.data.size());
        entry.pi_crc = getCrc32(IMAGE_CRC_SEED, part.data.data(), part.data.size());
        file.insert(file.end(), part.data.begin(), part.data.end());
    }
    size_t at = file.size();
    // The tail is zero-filled; `at` equals ImageMaker_RecordAt(fileSize), so the record sits where
    // the check reads it, and it is sealed only after it is encoded.
    file.resize(fileSize, 0);
    ImageInfo_Encode(info, file.data() + at);
    ImageMaker_Seal(file.data() + at);
    return file;
}
