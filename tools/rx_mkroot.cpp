// rx_mkroot DIR: makes DIR a run root for rx_main with the files a box has
// from the factory (firmware version, model text) and its device stand-ins.
// Existing files are left as they are.
#include "platform/host_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Created only where nothing is (not even a link), never through a link.
void write_if_missing(const char* boxPath, const char* text)
{
    HOST_Fd fd(HOST_OpenFile(boxPath, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!fd)
        return;
    ssize_t n = write(fd.get(), text, strlen(text));
    (void)n;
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
