// Fuzz target of the image check: the input is an upgrade file, checked on a
// box with flash (a run root of its own with a small partition layout and a
// parameter record). Its first byte says what to repair before the check, so
// that the fuzzer gets past the CRCs to the partition entries: bit 0 reseals
// the record's CRCs, bit 1 first sets the CRC of every enabled entry whose
// data lies inside the file. Besides the sanitizers' checks it traps when a
// file is accepted whose record is not right by an independent reading.
#include "core/main_log.h"
#include "platform/host_mtd.h"
#include "platform/host_root.h"
#include "system/image.h"
#include "tests/fuzz/fuzz_root.h"
#include "tools/image_maker.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const HOST_MTD_PART_S kLayout[] = {{"kernel", 0x10000, 0x1000}, {"param", 0x10000, 0x1000}};

void make_box()
{
    FUZZ_MakeRoot("fuzz-image");
    if (HOST_MtdMake(kLayout, 2) != 0)
        abort();
    g_s32DebugMode = -1;
    // The check prints two of its lines on standard output in every log mode.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    if (ImageInit() != 0)
        abort();
    ImageInfo_S info{};
    info.ii_magic = IMAGE_MAGIC;
    ImageSetText(info.ii_name_hybrid, "VKX-K7500HYRX");
    uint8_t rec[IMAGE_INFO_SIZE];
    ImageInfo_Encode(info, rec);
    std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
    if (ImageParamWrite(rec, sizeof rec) != 0)
        abort();
    strcpy(g_azModel, "K7400M");
}

bool in_file(const PartInfo_S& part, size_t size)
{
    return uint64_t{part.pi_offset} + part.pi_datasize <= size;
}

void repair(std::vector<uint8_t>& file, uint8_t mode)
{
    uint8_t* rec = file.data() + ImageMaker_RecordAt(file.size());
    if (mode & 2) {
        ImageInfo_S info{};
        ImageInfo_Decode(rec, &info);
        for (int i = 0; i < IMAGE_PARTS; ++i) {
            const PartInfo_S& part = info.ii_part[i];
            if (part.pi_enable != 0 && in_file(part, file.size()))
                ImagePutU32(rec + II_PART + IMAGE_PART_SIZE * i + PI_CRC,
                            getCrc32(IMAGE_CRC_SEED, file.data() + part.pi_offset, part.pi_datasize));
        }
    }
    if (mode & 1)
        ImageMaker_Seal(rec);
}

// What an accepted file must be, read without the check's code paths.
void verify_accepted(const std::vector<uint8_t>& file)
{
    if (file.size() < IMAGE_INFO_SIZE)
        __builtin_trap();
    const uint8_t* rec = file.data() + ImageMaker_RecordAt(file.size());
    ImageInfo_S info{};
    ImageInfo_Decode(rec, &info);
    if (info.ii_magic != IMAGE_MAGIC || getCrc32(IMAGE_CRC_SEED, rec, II_CRC) != info.ii_crc ||
        getCrc32(IMAGE_CRC_SEED, rec, II_CRC_HYBRID) != info.ii_crc_hybrid ||
        getCrc32(IMAGE_CRC_SEED, rec + II_NAME_MODEL, IMAGE_TEXT_LEN) != info.ii_crc_model ||
        strcmp(ImageText(info.ii_name_model).az, "K7400M") != 0 ||
        strcmp(ImageText(info.ii_name_hybrid).az, "VKX-K7500HYRX") != 0)
        __builtin_trap();
    for (const PartInfo_S& part : info.ii_part) {
        if (part.pi_enable == 0)
            continue;
        IMAGE_TEXT_S name = ImageText(part.pi_mtdname);
        bool known = strcmp(name.az, "kernel") == 0 || strcmp(name.az, "param") == 0;
        if (!in_file(part, file.size()) || !known || part.pi_datasize > 0x10000 ||
            getCrc32(IMAGE_CRC_SEED, file.data() + part.pi_offset, part.pi_datasize) != part.pi_crc)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::once_flag once;
    std::call_once(once, make_box);
    if (size == 0)
        return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    if (file.size() >= IMAGE_INFO_SIZE)
        repair(file, data[0]);
    {
        HOST_FILE_PTR fp(HOST_FOpen("/tmp/fw.bin", "wb"));
        if (fp == nullptr || (!file.empty() && fwrite(file.data(), 1, file.size(), fp.get()) != file.size()))
            abort();
    }
    if (check_upgrade_file("/tmp/fw.bin") == 0)
        verify_accepted(file);
    return 0;
}
