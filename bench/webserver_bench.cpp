// The web server's request path without sockets: the request-head check and
// the parser (normalising, headers, link walk) for a typical browser request.
#include "webserver/httpd.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path holds a "js/.." segment and a query string, so the parser has a path to normalise;
// after that it names static/css/app.css.
const char kRequest[] = "GET /static/js/../css/app.css?v=12 HTTP/1.1\r\n"
                        "Host: 192.168.1.10\r\n"
                        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0\r\n"
                        "Accept: text/css,*/*;q=0.1\r\n"
                        "Accept-Encoding: gzip, deflate\r\n"
                        "Accept-Language: en-US,en;q=0.9\r\n"
                        "Cookie: session=0123456789abcdef\r\n"
                        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                        "Connection: keep-alive\r\n\r\n";

void BM_ParseRequest(benchmark::State& state)
{
    char dir[] = "/tmp/webd-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    // The tree gives the parser a real file to reach: /static/js/../css/app.css resolves to tree +
    // "static/css/app.css", which is created empty here.
    const std::string tree = std::string(dir) + "/";
    mkdir((tree + "static").c_str(), 0755);
    mkdir((tree + "static/css").c_str(), 0755);
    if (FILE* fp = fopen((tree + "static/css/app.css").c_str(), "w"))
        fclose(fp);
    httpd_server hs;
    hs.cwd = tree;
    hs.charset = "UTF-8";
    httpd_conn hc;
    hc.hs = &hs;
    hc.initialized = 1;
    hc.read_size = HTTPD_READ_CAPACITY;
    hc.read_buf.assign(HTTPD_READ_CAPACITY + 1, '\0');
    const size_t len = sizeof kRequest - 1;
    for (auto _ : state) {
        // Copying len + 1 bytes carries the request's terminating NUL too; the buffer has one byte
        // more than the capacity.
        memcpy(hc.read_buf.data(), kRequest, len + 1);
        // The read and check positions, the check state and the accept lists are reset so that
        // each pass parses the same request from the start.
        hc.read_idx = len;
        hc.checked_idx = 0;
        hc.checked_state = 0;
        hc.accept.clear();
        hc.accepte.clear();
        if (httpd_got_request(&hc) != GR_GOT_REQUEST || httpd_parse_request(&hc) != 0) {
            state.SkipWithError("parse");
            break;
        }
        benchmark::DoNotOptimize(hc.expnfilename.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    // Removal runs from the file up to the directory, because rmdir removes only empty
    // directories.
    unlink((tree + "static/css/app.css").c_str());
    rmdir((tree + "static/css").c_str());
    rmdir((tree + "static").c_str());
    rmdir(dir);
}
BENCHMARK(BM_ParseRequest);

} // namespace

BENCHMARK_MAIN();
