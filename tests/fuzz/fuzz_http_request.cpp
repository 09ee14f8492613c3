// The web server's request-head check and parser: the bytes arrive in two
// reads (the first byte says where they split); a complete head is parsed
// against a small served tree with a link inside it and one leading out.
#include "tests/fuzz/fuzz_root.h"
#include "webserver/httpd.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

httpd_server* server()
{
    static httpd_server* s_hs = [] {
        FUZZ_MakeRoot("fuzz-http");
        const std::string tree = HOST_Path("/mnt/mtd");
        mkdir((tree + "/d").c_str(), 0755);
        if (FILE* fp = fopen((tree + "/d/f").c_str(), "w"))
            fclose(fp);
        symlink("d/f", (tree + "/in").c_str());
        symlink("../../..", (tree + "/d/up").c_str());
        auto* hs = new httpd_server;
        hs->cwd = tree + "/";
        hs->charset = "UTF-8";
        return hs;
    }();
    return s_hs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > HTTPD_READ_CAPACITY)
        return 0;
    httpd_server* hs = server();
    auto hc = std::make_unique<httpd_conn>();
    hc->hs = hs;
    hc->initialized = 1;
    hc->read_size = HTTPD_READ_CAPACITY;
    hc->read_buf.assign(HTTPD_READ_CAPACITY + 1, '\0');
    const size_t split = std::min<size_t>(data[0], size - 1);
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;
    int r = GR_NO_REQUEST;
    for (size_t part : {split, n - split}) {
        memcpy(hc->read_buf.data() + hc->read_idx, bytes + hc->read_idx, part);
        hc->read_idx += part;
        hc->read_buf[hc->read_idx] = '\0';
        r = httpd_got_request(hc.get());
        if (r != GR_NO_REQUEST)
            break;
    }
    if (r == GR_GOT_REQUEST && httpd_parse_request(hc.get()) == 0) {
        // What the parser hands on stays inside the tree.
        if ((!hc->origfilename.empty() && hc->origfilename[0] == '/') || hc->origfilename.rfind("../", 0) == 0 ||
            hc->origfilename == ".." || hc->expnfilename.rfind("../", 0) == 0 ||
            (!hc->expnfilename.empty() && hc->expnfilename[0] == '/'))
            abort();
    }
    return 0;
}
