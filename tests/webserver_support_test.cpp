// The web server's support routines and request parser without a socket:
// pattern match, date parse, timers on a given clock, the map cache, the
// request-head check, parsing, path normalisation and link resolution.
#include "webserver/httpd.h"
#include "webserver/support.h"

#include "tests/support/temp_folder.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// "**" matches across slashes and "*" stops at one; "|" separates alternatives; "?" needs exactly
// one character. An empty pattern, or an empty alternative as in "x|", matches empty text.
TEST(WebSupport, PatternMatch)
{
    struct Case {
        const char* pattern;
        const char* text;
        int match;
    } cases[] = {
        {"cgi-bin/**", "cgi-bin/a/b", 1},
        {"cgi-bin/*", "cgi-bin/a/b", 0},
        {"cgi-bin/*", "cgi-bin/a", 1},
        {"a|b", "b", 1},
        {"a|b", "c", 0},
        {"?.txt", "x.txt", 1},
        {"?.txt", ".txt", 0},
        {"**.jpg", "a/b/c.jpg", 1},
        {"*.jpg", "a/c.jpg", 0},
        {"**MSIE**", "Mozilla (MSIE 6)", 1},
        {"", "", 1},
        {"x|", "", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pattern_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// Accepts the RFC 1123 form, the RFC 850 form with a two-digit year, and an asctime-like form,
// after leading blanks and with the time before the date. 784111777 is 06 Nov 1994 08:49:37 UTC. A
// missing GMT, an unknown month or weekday, day 99, or empty text gives -1.
TEST(WebSupport, DateParse)
{
    struct Case {
        const char* text;
        time_t t;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov 6 08:49:37 GMT 1994", 784111777},
        {"  \t06 Nov 1994 08:49:37 GMT", 784111777},
        {"08:49:37 GMT 06-Nov-94", 784111777},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Mon, 01 Jan 2001 00:00:00 GMT", 978307200},
        {"Sun Nov 6 08:49:37 1994", -1},
        {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
        {"", -1},
        {"Sun, 99 Nov 1994 08:49:37 GMT", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(http_date_parse(c.text), c.t) << c.text;
}

// Timers fire on the clock handed to them, not on the wall clock.
std::vector<int> g_fired;
// Timer callback: records the ClientData integer, so the order of calls can be compared.
void record(ClientData cd, struct timeval*)
{
    g_fired.push_back(cd.i);
}

TEST(WebSupport, Timers)
{
    // The timer module keeps process-wide state: set it up before the first timer and shut it down
    // at the end.
    tmr_setup();
    g_fired.clear();
    struct timeval now {
        1000, 900000
    };
    // With no timers, -1 stands for an unbounded wait.
    long next = tmr_next_ms(&now);
    EXPECT_EQ(next, -1) << "no timer: unbounded wait";
    EXPECT_EQ(tmr_next_timeval(&now), nullptr);

    ClientData a, b, p;
    a.i = 1;
    b.i = 2;
    p.i = 3;
    // Two one-shots due at the same moment fire newest first; a periodic one
    // made at 1000.9 s with 5000 ms is due at 1005.9 s, then 1010.9 s.
    tmr_create(&now, record, a, 3000, 0);
    tmr_create(&now, record, b, 3000, 0);
    Timer* per = tmr_create(&now, record, p, 5000, 1);
    EXPECT_EQ(tmr_next_ms(&now), 3000);
    EXPECT_EQ(tmr_active_count(), 3);

    struct timeval t {
        1003, 899999
    };
    // One microsecond before the due time nothing fires, so a timer fires when the clock reaches
    // its time exactly.
    tmr_fire_due(&t);
    EXPECT_TRUE(g_fired.empty());
    t = {1003, 900000};
    tmr_fire_due(&t);
    EXPECT_EQ(g_fired, (std::vector<int>{2, 1}));
    // One-shots leave the table after firing; only the periodic one remains.
    EXPECT_EQ(tmr_active_count(), 1);

    g_fired.clear();
    t = {1005, 900000};
    tmr_fire_due(&t);
    EXPECT_EQ(g_fired, (std::vector<int>{3}));
    // After firing at 1005.9 s, the periodic timer is due one period later, at 1010.9 s.
    EXPECT_EQ(per->time.tv_sec, 1010);
    EXPECT_EQ(per->time.tv_usec, 900000);
    EXPECT_EQ(tmr_next_ms(&t), 5000);

    // Far behind: the wait is 0, never negative; a restart counts from now.
    struct timeval late {
        1020, 0
    };
    // 1020.0 is past the 1010.9 due time; the wait is clamped to 0.
    EXPECT_EQ(tmr_next_ms(&late), 0);
    // A restart counts from the given clock, so the next time is 1025.0 and the wait is 5000 ms.
    tmr_restart(&late, per);
    EXPECT_EQ(tmr_next_ms(&late), 5000);
    tmr_drop(per);
    EXPECT_EQ(tmr_active_count(), 0);
    tmr_shutdown();
}

// The map cache keys on the file and its state. It keeps reference counts and frees released maps
// only after an idle age on the given clock.
TEST(WebSupport, MapCacheSharesUnchangedFile)
{
    TestFolder dir;
    const std::string f = dir.path("page.html");
    {
        std::ofstream(f) << "hello";
    }
    struct timeval now {
        5000, 0
    };
    struct stat sb;
    ASSERT_EQ(stat(f.c_str(), &sb), 0);
    void* a1 = mapcache_acquire(f.c_str(), &sb, &now);
    // With no stat result passed in, the same map is still found and shared.
    void* a2 = mapcache_acquire(f.c_str(), nullptr, &now);
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(mapcache_refcount(a1), 2);
    EXPECT_EQ(std::string(static_cast<const char*>(a1), 5), "hello");

    // A changed file (other size and change time) gets a map of its own.
    usleep(10000);
    {
        std::ofstream(f) << "hello, again";
    }
    // The changed file gets a new map; a1 keeps its two references and stays readable.
    void* a3 = mapcache_acquire(f.c_str(), nullptr, &now);
    ASSERT_NE(a3, nullptr);
    EXPECT_NE(a3, a1);
    EXPECT_EQ(mapcache_refcount(a3), 1);

    // Released maps expire only once unreferenced for the expire age.
    mapcache_unmap(a1, &sb, &now);
    mapcache_unmap(a2, nullptr, &now);
    // At zero references the map is still cached, not yet unmapped.
    EXPECT_EQ(mapcache_refcount(a1), 0);
    struct timeval soon {
        5100, 0
    };
    mapcache_expire(&soon);
    EXPECT_EQ(mapcache_refcount(a1), 0);
    // (Few maps: the age grew by a quarter on the first pass.)
    struct timeval later {
        5800, 0
    };
    mapcache_expire(&later);
    // -1 here means the address is no longer in the cache; the map still in use is kept.
    EXPECT_EQ(mapcache_refcount(a1), -1);
    EXPECT_EQ(mapcache_refcount(a3), 1);

    // An empty file maps to a usable address.
    const std::string e = dir.path("empty");
    {
        std::ofstream(e) << "";
    }
    EXPECT_NE(mapcache_acquire(e.c_str(), nullptr, &now), nullptr);
    // Drops every cached map, so later tests start with an empty cache.
    mapcache_free_all();
}

// ---- The request parser ----

class WebParse : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Request files are resolved against this folder; the trailing slash is kept.
        hs.cwd = tree.dir() + "/";
        // The charset shows up in error pages' Content-Type.
        hs.charset = "UTF-8";
    }

    // Feeds `bytes` as one read and runs the head check; the parse when the
    // head is complete. Returns the parse's result, or -2 / -3 for a head
    // still incomplete / bad.
    int feed(const std::string& bytes)
    {
        // A fresh connection for each feed, so no state carries over; only the server record is
        // shared.
        hc = std::make_unique<httpd_conn>();
        hc->hs = &hs;
        hc->read_size = HTTPD_READ_CAPACITY;
        // One zero byte past the capacity keeps the buffer a terminated string, which the body
        // check in RequestLineAndHeaders relies on.
        hc->read_buf.assign(HTTPD_READ_CAPACITY + 1, '\0');
        hc->initialized = 1;
        memcpy(hc->read_buf.data(), bytes.data(), bytes.size());
        hc->read_idx = bytes.size();
        // Only a complete, well-formed head goes on to the parse; the other results become -2 or
        // -3.
        switch (httpd_got_request(hc.get())) {
        case GR_NO_REQUEST:
            return -2;
        case GR_BAD_REQUEST:
            return -3;
        default:
            return httpd_parse_request(hc.get());
        }
    }
    // The status line of the queued response ("" when none).
    std::string status() const
    {
        const size_t end = hc->response.find("\r\n");
        return end == std::string::npos ? "" : hc->response.substr(0, end);
    }
    void mkdir_p(const std::string& rel) { ASSERT_EQ(mkdir((tree.dir() + "/" + rel).c_str(), 0755), 0); }
    // The target is stored as given, so a relative target resolves from the folder that holds the
    // link.
    void link(const std::string& target, const std::string& rel)
    {
        ASSERT_EQ(symlink(target.c_str(), (tree.dir() + "/" + rel).c_str()), 0);
    }

    TestFolder tree;
    // A second folder, for links that point out of the served tree.
    TestFolder outside;
    httpd_server hs;
    std::unique_ptr<httpd_conn> hc;
};

// A blank line ends the head whether it is CRLF, LF, CR CR, or CRLF followed by LF. A two-word
// request line is HTTP/0.9 and is complete at its first line end. One word, or four, is bad.
TEST_F(WebParse, HeadCompleteness)
{
    struct Case {
        const char* bytes;
        int result; // -2 incomplete, -3 bad, else parsed (0 or -1)
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", 0},
        {"GET / HTTP/1.0\n\n", 0},
        {"GET / HTTP/1.0\r\r", 0},
        {"GET / HTTP/1.0\r\n\n", 0},
        {"GET / HTTP/1.0\r\nHost: x\r\n", -2},
        {"GET / HTTP/1.0\r\n", -2},
        {"GET /\r\n", 0}, // two words: HTTP/0.9, no headers
        {"GET\r\n", -3},
        {"GET  \n", -3},
        {"GET / HTTP/1.0 x\r\n\r\n", -3},
        {"GET", -2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(feed(c.bytes), c.result) << c.bytes;
}

TEST_F(WebParse, NormalisesAndRefusesPaths)
{
    // Names that exist, so that no path info is cut from them.
    mkdir_p("a");
    // The paths "a", "a/b", "b" and "x" then exist.
    mkdir_p("a/b");
    std::ofstream(tree.path("b")) << "b";
    std::ofstream(tree.path("x")) << "x";
    struct Case {
        const char* target;
        const char* file; // request file name, or null for 400
    } cases[] = {
        {"/", "."},       {"/a/../../b", "b"}, {"/../x", "x"},       {"/./a/./b", "a/b"}, {"/a//b", "a/b"},
        {"/a/b/..", "a"}, {"/a/..", "."},      {"/x?q=1", "x"},      {"/%61%2Fb", "a/b"}, {"/..", nullptr},
        {"//x", nullptr}, {"x", nullptr},      {"/%2e%2e", nullptr}, {"/a%00b", nullptr},
    };
    for (const Case& c : cases) {
        const int r = feed(std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n");
        if (c.file != nullptr) {
            EXPECT_EQ(r, 0) << c.target;
            EXPECT_EQ(hc->origfilename, c.file) << c.target;
        } else {
            EXPECT_EQ(r, -1) << c.target;
            // The status line uses the request's own version.
            EXPECT_EQ(status(), "HTTP/1.0 400 Bad Request") << c.target;
        }
    }
    feed("GET /x?a=b%20c HTTP/1.0\r\n\r\n");
    EXPECT_EQ(hc->query, "a=b%20c");
}

TEST_F(WebParse, RequestLineAndHeaders)
{
    struct Case {
        const char* request;
        const char* status; // null: parsed
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},              // no Host
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request"}, // Host with "/"
        {"GET / HTTP/1.1\r\nHost: .a\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // Host with leading "."
        {"GET http://box/x HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},   // absolute on 1.0
        {"GET http://box/x HTTP/1.1\r\n\r\n", nullptr},                      // absolute on 1.1
        {"DELETE /x HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        {"get / HTTP/1.0\r\n\r\n", nullptr},
        {"HEAD / HTTP/1.1\r\nHost: box:80\r\n\r\n", nullptr},
    };
    for (const Case& c : cases) {
        const int r = feed(c.request);
        if (c.status == nullptr) {
            EXPECT_EQ(r, 0) << c.request;
        } else {
            EXPECT_EQ(r, -1) << c.request;
            EXPECT_EQ(status(), c.status) << c.request;
        }
    }
    feed("DELETE /x HTTP/1.0\r\n\r\n");
    EXPECT_NE(hc->response.find("The requested method 'DELETE' is not implemented"), std::string::npos);

    feed("GET http://box/x HTTP/1.1\r\n\r\n");
    // An absolute URL is split into the host and the local path.
    EXPECT_EQ(hc->reqhost, "box");
    EXPECT_STREQ(hc->encodedurl, "/x");

    ASSERT_EQ(feed("POST /p HTTP/1.1\r\nHost: box:8080\r\nUser-Agent: ua\r\nAccept: a\r\nAccept: b\r\n"
                   "Content-Length: 12\r\nRange: bytes=10-\r\nConnection: Keep-Alive\r\n"
                   "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nbody"),
              0);
    EXPECT_EQ(hc->method, METHOD_POST);
    // The port is stripped from Host; repeated Accept headers are joined with ", ".
    EXPECT_STREQ(hc->hdrhost, "box");
    EXPECT_STREQ(hc->useragent, "ua");
    EXPECT_EQ(hc->accept, "a, b");
    EXPECT_EQ(hc->contentlength, 12);
    EXPECT_EQ(hc->got_range, 1);
    EXPECT_EQ(hc->first_byte_index, 10);
    // An open-ended range leaves the last index at -1.
    EXPECT_EQ(hc->last_byte_index, -1);
    EXPECT_EQ(hc->keep_alive, 1);
    EXPECT_EQ(hc->should_linger, 1);
    EXPECT_EQ(hc->if_modified_since, 784111777);
    // The bytes after the head stay in the buffer from checked_idx on.
    EXPECT_EQ(std::string(hc->read_buf.data() + hc->checked_idx), "body");

    // A range list is ignored.
    feed("GET / HTTP/1.0\r\nRange: bytes=1-2,4-5\r\n\r\n");
    // A list of ranges leaves got_range at 0, so the whole file is sent.
    EXPECT_EQ(hc->got_range, 0);
}

TEST_F(WebParse, ErrorPageEscapesAndHeaderBlock)
{
    // The method is echoed escaped, so "<script>" arrives as text and not as markup.
    feed("DELETE<script> /x HTTP/1.0\r\n\r\n");
    // A method with "<" is no method: 501 with the text escaped.
    EXPECT_EQ(status(), "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(hc->response.find("<script>"), std::string::npos);
    EXPECT_NE(hc->response.find("&lt;script&gt;"), std::string::npos);
    EXPECT_EQ(CountOf(hc->response, "Padding so that MSIE deigns"), 0U);

    feed("GET /x HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (MSIE 6.0)\r\n\r\n");
    EXPECT_EQ(status(), "HTTP/1.1 400 Bad Request");
    // Only an MSIE user agent gets the padding, here six copies.
    EXPECT_EQ(CountOf(hc->response, "Padding so that MSIE deigns"), 6U);
    for (const char* line : {"\r\nServer: webd/1.0\r\n", "\r\nContent-Type: text/html; charset=UTF-8\r\n",
                             "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n",
                             "\r\nCache-Control: no-cache,no-store\r\n", "\r\nDate: ", "\r\nLast-Modified: "})
        EXPECT_NE(hc->response.find(line), std::string::npos) << line;
    // Content-Length must equal the bytes after the blank line.
    const size_t body = hc->response.find("\r\n\r\n") + 4;
    EXPECT_NE(hc->response.find("\r\nContent-Length: " + std::to_string(hc->response.size() - body) + "\r\n"),
              std::string::npos);
}

TEST_F(WebParse, ErrorFileReplacesBuiltInPage)
{
    mkdir_p("errors");
    // The 11 bytes of this file replace the built-in page, so Content-Length is 11.
    std::ofstream(tree.path("errors/err404.html")) << "<p>gone</p>";
    feed("GET /nothing HTTP/1.0\r\n\r\n");
    httpd_error_reply(hc.get(), 404, "Not Found", "", "The requested URL '%.80s' was not found on this server.\n",
                      hc->encodedurl);
    EXPECT_EQ(hc->response.substr(hc->response.find("\r\n\r\n") + 4), "<p>gone</p>");
    EXPECT_NE(hc->response.find("Content-Length: 11\r\n"), std::string::npos);
}

TEST_F(WebParse, Ranges)
{
    feed("GET /f HTTP/1.0\r\nRange: bytes=10-\r\n\r\n");
    // The parse left the last index at -1; set to 99, the range 10-99 of 100 bytes is sent as 99 -
    // 10 + 1 = 90 bytes with 206.
    hc->last_byte_index = 99;
    reply_headers(hc.get(), 200, "OK", "", "", "text/plain", 100, 1);
    EXPECT_EQ(status(), "HTTP/1.0 206 Partial Content");
    EXPECT_NE(hc->response.find("Content-Range: bytes 10-99/100\r\nContent-Length: 90\r\n"), std::string::npos);

    // A range that covers all 100 bytes is answered as a plain 200, and got_range is cleared.
    feed("GET /f HTTP/1.0\r\nRange: bytes=0-99\r\n\r\n");
    reply_headers(hc.get(), 200, "OK", "", "", "text/plain", 100, 1);
    EXPECT_EQ(status(), "HTTP/1.0 200 OK");
    EXPECT_EQ(hc->got_range, 0);
}

// Links that stay inside the tree resolve to a path relative to it, absolute or not. Names past
// the longest existing prefix become path info. A name under cgi-bin is kept whole though it does
// not exist. A link that leaves the tree gives 403.
TEST_F(WebParse, Links)
{
    mkdir_p("d");
    std::ofstream(tree.path("d/file")) << "x";
    std::ofstream(outside.path("secret")) << "s";
    link("d/file", "in");                     // inside: followed
    link("../" + std::string("d"), "d/up");   // ".." staying inside
    link(outside.path("secret"), "abs");      // absolute, outside
    link("../../../../../../../etc", "dots"); // through ".." past the top
    link(tree.dir() + "/d", "absin");         // absolute, inside

    struct Case {
        const char* target;
        const char* expanded; // null: refused
        const char* pathinfo;
        const char* status;
    } cases[] = {
        {"/in", "d/file", "", nullptr},
        {"/d/up/file", "d/file", "", nullptr},
        {"/absin/file", "d/file", "", nullptr},
        {"/d/file/extra/x", "d/file", "extra/x", nullptr},
        {"/d/missing/x", "d", "missing/x", nullptr},
        {"/cgi-bin/getinfo", "cgi-bin/getinfo", "", nullptr},
        {"/d/cgi-bin/getinfo", "d/cgi-bin/getinfo", "", nullptr},
        {"/abs", nullptr, nullptr, "HTTP/1.0 403 Forbidden"},
        {"/dots", nullptr, nullptr, "HTTP/1.0 403 Forbidden"},
        {"/dots/passwd", nullptr, nullptr, "HTTP/1.0 403 Forbidden"},
    };
    for (const Case& c : cases) {
        const int r = feed(std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n");
        if (c.expanded != nullptr) {
            EXPECT_EQ(r, 0) << c.target;
            EXPECT_EQ(hc->expnfilename, c.expanded) << c.target;
            EXPECT_EQ(hc->pathinfo, c.pathinfo) << c.target;
        } else {
            EXPECT_EQ(r, -1) << c.target;
            EXPECT_EQ(status(), c.status) << c.target;
            EXPECT_NE(hc->response.find("resolves to a file outside the permitted web server directory tree"),
                      std::string::npos)
                << c.target;
        }
    }
    // With path info the request file name loses it.
    feed("GET /d/file/extra HTTP/1.0\r\n\r\n");
    // origfilename is the part up to the existing file, without the path info.
    EXPECT_EQ(hc->origfilename, "d/file");
}

TEST_F(WebParse, LinkChains)
{
    // 32 links in a chain resolve; 33 give 500.
    std::ofstream(tree.path("end")) << "x";
    // l1 points at end and each later link at the one before, so l32 is a chain of 32 links and
    // l33 of 33.
    for (int i = 1; i <= 33; ++i)
        link(i == 1 ? "end" : "l" + std::to_string(i - 1), "l" + std::to_string(i));
    EXPECT_EQ(feed("GET /l32 HTTP/1.0\r\n\r\n"), 0);
    EXPECT_EQ(hc->expnfilename, "end");
    EXPECT_EQ(feed("GET /l33 HTTP/1.0\r\n\r\n"), -1);
    EXPECT_EQ(status(), "HTTP/1.0 500 Internal Error");
    // A loop ends the same way.
    link("loopb", "loopa");
    link("loopa", "loopb");
    // A two-link loop is stopped by the same limit and gives 500 as well.
    EXPECT_EQ(feed("GET /loopa HTTP/1.0\r\n\r\n"), -1);
    EXPECT_EQ(status(), "HTTP/1.0 500 Internal Error");
}

} // namespace
