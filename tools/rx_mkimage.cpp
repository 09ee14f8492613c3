// rx_mkimage: makes a firmware upgrade file for the decoder from the data of
// up to ten flash partitions, with every CRC of the image record correct.
//
//   rx_mkimage -o FILE -m MODEL [-n NAME] [-y HYBRID] [-v MAJOR.MINOR] PART=DATA...
//
// MODEL is the box's model text ("/mnt/mtd/model"); NAME and HYBRID are the
// product and hybrid names of the image (both "VKX-K7500HYRX" by default, the
// only hybrid name a decoder takes); each PART=DATA writes the host file DATA
// into the flash partition PART.
#include "tools/image_maker.h"

#include <cstdio>
#include <fstream>
#include <getopt.h>
#include <iterator>
#include <string>

namespace {

int usage()
{
    fprintf(stderr, "usage: rx_mkimage -o FILE -m MODEL [-n NAME] [-y HYBRID] [-v MAJOR.MINOR] PART=DATA...\n");
    return 2;
}

bool read_file(const std::string& path, std::vector<uint8_t>* pData)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    pData->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char** argv)
{
    IMAGE_MAKER_S image;
    std::string out;
    bool bModel = false;
    int opt;
    while ((opt = getopt(argc, argv, "o:m:n:y:v:")) != -1) {
        switch (opt) {
        case 'o':
            out = optarg;
            break;
        case 'm':
            image.model = optarg;
            bModel = true;
            break;
        case 'n':
            image.name = optarg;
            break;
        case 'y':
            image.hybrid = optarg;
            break;
        case 'v': {
            unsigned int major = 0;
            unsigned int minor = 0;
            char end = 0;
            if (sscanf(optarg, "%u.%u%c", &major, &minor, &end) != 2 || major > 255 || minor > 255) {
                fprintf(stderr, "rx_mkimage: version must be MAJOR.MINOR, each 0 to 255\n");
                return 2;
            }
            image.u8Major = static_cast<uint8_t>(major);
            image.u8Minor = static_cast<uint8_t>(minor);
            break;
        }
        default:
            return usage();
        }
    }
    if (out.empty() || !bModel || optind >= argc)
        return usage();
    for (int i = optind; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == 0 || eq == std::string::npos)
            return usage();
        IMAGE_MAKER_PART_S part;
        part.mtdName = arg.substr(0, eq);
        if (part.mtdName.size() > 31) {
            fprintf(stderr, "rx_mkimage: partition name %s is longer than 31 characters\n", part.mtdName.c_str());
            return 2;
        }
        if (!read_file(arg.substr(eq + 1), &part.data)) {
            fprintf(stderr, "rx_mkimage: cannot read %s\n", arg.substr(eq + 1).c_str());
            return 1;
        }
        image.parts.push_back(std::move(part));
    }
    std::vector<uint8_t> file = ImageMaker_Build(image);
    if (file.empty()) {
        fprintf(stderr, "rx_mkimage: at most ten partitions and less than 4 GiB in all\n");
        return 1;
    }
    std::ofstream os(out, std::ios::binary | std::ios::trunc);
    os.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    os.close();
    if (!os) {
        fprintf(stderr, "rx_mkimage: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
