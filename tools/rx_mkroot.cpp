// rx_mkroot DIR: makes DIR a run root for rx_main with the files a box has
// from the factory (firmware version, model text) and its device stand-ins.
// Existing files are left as they are.
#include "platform/host_root.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

void write_if_missing(const char* boxPath, const char* text)
{
    std::string path = HOST_Path(boxPath);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        return;
    FILE* fp = fopen(path.c_str(), "w");
    if (fp == nullptr)
        return;
    fputs(text, fp);
    fclose(fp);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: rx_mkroot DIR\n");
        return 2;
    }
    setenv("RX_ROOT", argv[1], 1);
    std::string why;
    if (HOST_Init(&why) != 0) {
        fprintf(stderr, "rx_mkroot: %s\n", why.c_str());
        return 1;
    }
    write_if_missing("/mnt/mtd/version", "V1.0.0\n");
    write_if_missing("/mnt/mtd/model", "PWZ-K7600\n");
    return 0;
}
