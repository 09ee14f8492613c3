// rx_upload: sends a firmware image or a boot picture to a box's upgrade TCP
// server and prints its reply.
//
//   rx_upload ADDR:PORT --firmware FILE
//   rx_upload ADDR:PORT --picture FILE
//
// Exits 0 when the box answers "... finish!", 1 on any other end, 2 on a wrong
// command line.
#include "tools/upload_peer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kTimeoutMs = 600000;

int usage()
{
    fprintf(stderr, "usage: rx_upload ADDR:PORT --firmware FILE\n"
                    "       rx_upload ADDR:PORT --picture FILE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return usage();
    const std::string target = argv[1];
    const std::string option = argv[2];
    const size_t colon = target.rfind(':');
    char* end = nullptr;
    const long port = colon == std::string::npos ? 0 : strtol(target.c_str() + colon + 1, &end, 10);
    if (port <= 0 || port > 65535 || end == nullptr || *end != '\0')
        return usage();
    uint8_t kind = 0;
    if (option == "--firmware")
        kind = UPLOAD_FIRMWARE;
    else if (option == "--picture")
        kind = UPLOAD_PICTURE;
    else
        return usage();

    std::ifstream in(argv[3], std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    std::vector<uint8_t> data(size > 0 ? static_cast<size_t>(size) : 0);
    if (size < 0 || !in.seekg(0) || !in.read(reinterpret_cast<char*>(data.data()), size)) {
        fprintf(stderr, "rx_upload: cannot read %s\n", argv[3]);
        return 1;
    }
    std::string reply;
    const UPLOAD_RESULT_E result = Upload_Send(target.substr(0, colon).c_str(), static_cast<uint16_t>(port), kind,
                                               data.data(), data.size(), kTimeoutMs, &reply);
    printf("%s\n", reply.c_str());
    return result == UPLOAD_FINISHED ? 0 : 1;
}
