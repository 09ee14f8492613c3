// rx_mkimage: makes a firmware upgrade file for the decoder from the data of
// up to ten flash partitions, with every CRC of the image record correct.
//
//   rx_mkimage -o FILE -m MODEL [-n NAME] [-y HYBRID] [-v MAJOR.MINOR] PART=DATA...
//
// MODEL is the box's model text ("/mnt/mtd/model"); NAME and HYBRID are the
// product and hybrid names of the image (both "VKX-K7500HYRX" by default, the
// only hybrid name a decoder takes); each PART=DATA writes the host file DATA
// into the flash partition PART. A part the box would refuse (a partition it
// does not have, data larger than the partition, data for "param" without a
// parameter record the box can go on with) is refused here, before the file
// is written, and so are an empty part and a partition named twice; what was
// written is told on standard output.
#include "platform/host_mtd.h"
#include "system/image.h"
#include "tools/image_maker.h"
#include "tools/tool_args.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>* pData)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    pData->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The box's partition of that name, null when it has none.
const HOST_MTD_PART_S* partition(const std::string& name)
{
    for (int i = 0; i < HOST_MTD_BOX_PARTS; ++i) {
        if (name == HOST_MTD_BOX_LAYOUT[i].pszName)
            return &HOST_MTD_BOX_LAYOUT[i];
    }
    return nullptr;
}

std::string partition_list()
{
    std::string list;
    for (int i = 0; i < HOST_MTD_BOX_PARTS; ++i)
        list += std::string(i == 0 ? "" : ", ") + HOST_MTD_BOX_LAYOUT[i].pszName + " (" +
                std::to_string(HOST_MTD_BOX_LAYOUT[i].u32Size / 1024) + " KiB)";
    return list;
}

// Why data for "param" would leave the box refusing every later image, or
// "" when it begins with a record the box keeps taking images with.
std::string param_refusal(const std::vector<uint8_t>& data)
{
    ImageInfo_S info{};
    switch (ImageParamRecord_Check(data.data(), data.size(), &info)) {
    case IMAGE_PARAM_RECORD_OK:
        return "";
    case IMAGE_PARAM_RECORD_SHORT:
        return std::to_string(data.size()) + " bytes do not hold the parameter record (" +
               std::to_string(IMAGE_INFO_SIZE) + " bytes) that \"param\" begins with";
    case IMAGE_PARAM_RECORD_MAGIC:
        return "the data does not begin with a parameter record (magic 0x27051956)";
    case IMAGE_PARAM_RECORD_NAMES:
        break;
    }
    return std::string("the parameter record's names (\"") + ImageText(info.ii_name).az + "\", hybrid \"" +
           ImageText(info.ii_name_hybrid).az + "\") would make the box refuse every later image";
}

} // namespace

int main(int argc, char** argv)
{
    const std::string about = "Makes a firmware upgrade file for a decoder of model MODEL from the data of up to\n"
                              "ten flash partitions, each PART=DATA: the host file DATA goes into the box's\n"
                              "partition PART, one of\n  " +
                              partition_list() +
                              ".\n"
                              "Every CRC of the image record is set; a part the box would refuse (an unknown\n"
                              "partition, data larger than its partition, a partition named twice, no data)\n"
                              "is refused here, and so is data for \"param\" that does not begin with a\n"
                              "parameter record whose names let the box take later images (the box keeps\n"
                              "its own serial number and MAC in it). Send the file to a\n"
                              "box with rx_upload ADDR:5888 --firmware FILE. Exits 0 after writing FILE (and\n"
                              "telling its parts), 1 when a DATA file cannot be read or FILE written, 2 on a\n"
                              "wrong command line.\n"
                              "\n"
                              "Example: rx_mkimage -o fw.bin -m PWZ-K7600 -v 1.1 kernel=uImage rootfs=rootfs.img";
    ToolArgs args("rx_mkimage", "-o FILE -m MODEL [OPTION]... PART=DATA...", about.c_str(),
                  {
                      {"-o", TOOL_TEXT, "FILE", "the upgrade file to write"},
                      {"-m", TOOL_TEXT, "MODEL",
                       "the box model the image is for: the text of the box's /mnt/mtd/model\n"
                       "(PWZ-K7600 on a run root made by rx_mkroot)"},
                      {"-n", TOOL_TEXT, "NAME", "the image's product name (default VKX-K7500HYRX)"},
                      {"-y", TOOL_TEXT, "HYBRID",
                       "the image's hybrid name (default VKX-K7500HYRX, the only one a decoder takes)"},
                      {"-v", TOOL_TEXT, "MAJOR.MINOR", "the image's version, each number 0 to 255 (default 1.0)"},
                  });
    const int parsed = args.Parse(argc, argv);
    if (parsed >= 0)
        return parsed;
    IMAGE_MAKER_S image;
    const std::string out = args.Text("-o");
    if (out.empty())
        return args.Fail("the output file is missing (-o FILE)");
    if (!args.Given("-m"))
        return args.Fail("the box model is missing (-m MODEL)");
    image.model = args.Text("-m");
    // An image for no model is refused by every box.
    if (image.model.empty())
        return args.Fail("the box model is empty (-m MODEL)");
    image.name = args.Text("-n", image.name);
    image.hybrid = args.Text("-y", image.hybrid);
    for (const auto& [opt, text] :
         {std::pair<const char*, const std::string*>{"-m", &image.model}, {"-n", &image.name}, {"-y", &image.hybrid}}) {
        // The record keeps 32 bytes with a terminator.
        if (text->size() >= IMAGE_TEXT_LEN)
            return args.Fail(std::string(opt) + " " + *text + ": longer than " + std::to_string(IMAGE_TEXT_LEN - 1) +
                             " characters");
    }
    if (args.Given("-v")) {
        const std::string version = args.Text("-v");
        const size_t dot = version.find('.');
        long long major = 0;
        long long minor = 0;
        if (dot == std::string::npos || !TOOL_ParseNumber(version.substr(0, dot), 0, 255, &major) ||
            !TOOL_ParseNumber(version.substr(dot + 1), 0, 255, &minor))
            return args.Fail("-v " + version + ": the version must be MAJOR.MINOR, each 0 to 255");
        image.u8Major = static_cast<uint8_t>(major);
        image.u8Minor = static_cast<uint8_t>(minor);
    }
    if (args.Operands().empty())
        return args.Fail("no part: give at least one PART=DATA");
    if (args.Operands().size() > static_cast<size_t>(IMAGE_PARTS))
        return args.Fail("at most " + std::to_string(IMAGE_PARTS) + " parts");
    for (const std::string& arg : args.Operands()) {
        const size_t eq = arg.find('=');
        if (eq == 0 || eq == std::string::npos)
            return args.Fail(arg + ": a part is PART=DATA");
        IMAGE_MAKER_PART_S part;
        part.mtdName = arg.substr(0, eq);
        const std::string path = arg.substr(eq + 1);
        const HOST_MTD_PART_S* mtd = partition(part.mtdName);
        if (mtd == nullptr)
            return args.Fail(arg + ": the box has no partition \"" + part.mtdName + "\" (it has " + partition_list() +
                             ")");
        for (const IMAGE_MAKER_PART_S& before : image.parts) {
            if (before.mtdName == part.mtdName)
                return args.Fail(arg + ": the partition " + part.mtdName + " is named twice");
        }
        if (!read_file(path, &part.data))
            return args.Error(arg + ": cannot read " + path);
        if (part.data.size() > mtd->u32Size)
            return args.Error(arg + ": " + std::to_string(part.data.size()) + " bytes do not fit the partition " +
                              part.mtdName + " (" + std::to_string(mtd->u32Size) + " bytes)");
        // Written as it stands, an empty part would only erase the partition.
        if (part.data.empty())
            return args.Fail(arg + ": " + path + " is empty");
        if (part.mtdName == IMAGE_PARAM_PART) {
            if (const std::string why = param_refusal(part.data); !why.empty())
                return args.Fail(arg + ": " + why);
        }
        image.parts.push_back(std::move(part));
    }
    std::vector<uint8_t> file = ImageMaker_Build(image);
    if (file.empty())
        return args.Error("the parts come to 4 GiB or more, more than an image holds");
    std::ofstream os(out, std::ios::binary | std::ios::trunc);
    os.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    os.close();
    if (!os)
        return args.Error("-o " + out + ": cannot write the file");
    printf("rx_mkimage: wrote %s, %zu bytes: model %s, version %u.%u, name %s, hybrid name %s\n", out.c_str(),
           file.size(), image.model.c_str(), image.u8Major, image.u8Minor, image.name.c_str(), image.hybrid.c_str());
    for (const IMAGE_MAKER_PART_S& part : image.parts)
        printf("  %-8s %zu bytes of %u\n", part.mtdName.c_str(), part.data.size(), partition(part.mtdName)->u32Size);
    return 0;
}
