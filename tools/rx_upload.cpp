// rx_upload: sends a firmware image or a boot picture to a box's upgrade TCP
// server and prints its reply.
//
//   rx_upload ADDR:PORT --firmware FILE
//   rx_upload ADDR:PORT --picture FILE
//
// Exits 0 when the box answers "... finish!", 1 on any other end, 2 on a wrong
// command line. The box's reply goes to standard output; why an upload did
// not finish (no connection and why, the box's refusal) to standard error.
#include "tools/tool_args.h"
#include "tools/upload_peer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netdb.h>
#include <string>
#include <vector>

namespace {

// 600000 ms is ten minutes, passed to Upload_Send as its time limit.
constexpr int kTimeoutMs = 600000;

// The IPv4 address of a host name or address; "" with `why` when none.
std::string resolve(const std::string& host, std::string* why)
{
    // Asking for IPv4 stream addresses only means the first entry's ai_addr is a sockaddr_in,
    // which the cast below relies on.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int err = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (err != 0 || list == nullptr) {
        *why = gai_strerror(err);
        return "";
    }
    char text[INET_ADDRSTRLEN] = {0};
    // Only the first address in the list is used; any further ones are ignored.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(list);
    return text;
}

} // namespace

// Works in a fixed order: parse the command line, split ADDR:PORT, pick the mode, read the whole
// file into memory, resolve the host, send, then report. Anything wrong with the command line or
// the file stops the tool before the network is touched.
int main(int argc, char** argv)
{
    ToolArgs args("rx_upload", "ADDR:PORT --firmware FILE | --picture FILE",
                  "Sends a firmware upgrade file (made by rx_mkimage) or a boot picture (a JPEG file)\n"
                  "to the upgrade server of the box at ADDR (an IPv4 address or a host name), port\n"
                  "PORT (5888 on a box), and prints the box's reply. The box checks a firmware file\n"
                  "whole, writes its partitions to the flash and resets; a picture becomes the boot\n"
                  "picture at once. Exits 0 when the box answers \"... finish!\", 1 when it refuses\n"
                  "(its reply gives no reason: the box's log does) or cannot be reached (connection\n"
                  "refused, no route, timed out), 2 on a wrong command line.",
                  {
                      {"--firmware", TOOL_TEXT, "FILE", "send FILE as a firmware upgrade"},
                      {"--picture", TOOL_TEXT, "FILE", "send FILE as the boot picture"},
                  });
    // Parse returns a value of 0 or more when main should stop with it: 0 after --help, or the
    // usage-error code after a bad option. It returns -1 to go on.
    const int parsed = args.Parse(argc, argv);
    if (parsed >= 0)
        return parsed;
    if (args.Operands().size() != 1)
        return args.Fail(args.Operands().empty() ? "the box ADDR:PORT is missing" : "one box at a time");
    const std::string target = args.Operands()[0];
    // The split is at the last colon, so "box:5888" gives the host "box" and the port "5888". A
    // colon at position 0, as in ":5888", leaves no host and is refused.
    const size_t colon = target.rfind(':');
    long long port = 0;
    if (colon == std::string::npos || colon == 0 || !TOOL_ParseNumber(target.substr(colon + 1), 1, 65535, &port))
        return args.Fail(target + ": not ADDR:PORT with a port from 1 to 65535");
    // Both options given and neither given both make the two flags equal, so one test catches both
    // cases.
    if (args.Given("--firmware") == args.Given("--picture"))
        return args.Fail("give either --firmware FILE or --picture FILE");
    const bool firmware = args.Given("--firmware");
    const std::string path = args.Text(firmware ? "--firmware" : "--picture");

    // Opening at the end makes tellg the file's size. A file that cannot be opened yields -1 and
    // is reported as unreadable.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    std::vector<uint8_t> data(size > 0 ? static_cast<size_t>(size) : 0);
    if (size < 0 || !in.seekg(0) || !in.read(reinterpret_cast<char*>(data.data()), size))
        return args.Error(std::string(firmware ? "--firmware " : "--picture ") + path + ": cannot read the file");
    // Files of 0 or 1 bytes are both reported as empty.
    if (data.size() < 2)
        return args.Error(std::string(firmware ? "--firmware " : "--picture ") + path + ": the file is empty");

    const std::string host = target.substr(0, colon);
    std::string why;
    const std::string addr = resolve(host, &why);
    if (addr.empty())
        return args.Error("cannot resolve the box's name " + host + ": " + why);
    std::string reply;
    const UPLOAD_RESULT_E result =
        Upload_Send(addr.c_str(), static_cast<uint16_t>(port), firmware ? UPLOAD_FIRMWARE : UPLOAD_PICTURE, data.data(),
                    data.size(), kTimeoutMs, &reply);
    const std::string where = addr == host ? target : host + " (" + addr + "):" + std::to_string(port);
    if (result == UPLOAD_UNREACHED)
        return args.Error("cannot connect to " + where + ": " + reply);
    if (result == UPLOAD_FAILED)
        return args.Error("the upload to " + where + " ended without the box's answer: " + reply);
    // The reply is printed for every result past this point, refusals included. The flush makes it
    // appear before the explanation written to standard error.
    printf("%s\n", reply.c_str());
    fflush(stdout);
    if (result == UPLOAD_REFUSED)
        fprintf(stderr,
                "rx_upload: the box refused the %s; its reply gives no reason: the box's log tells why\n"
                "(its standard output, or /tmp/debug_main.txt under its run root when the log\n"
                "goes to the debug file)\n",
                firmware ? "firmware" : "picture");
    // Only a finished upload exits 0; a refusal or any other result exits 1.
    return result == UPLOAD_FINISHED ? 0 : 1;
}
