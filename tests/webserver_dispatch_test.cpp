// Request dispatch of the web server in a namespace of its own, with real
// clients (curl, raw sockets, a headless browser): files, ranges and dates,
// private files, snapshot-only mode, the HTTPS redirect, access levels, the
// in-process CGI commands against a recording web data procedure, listings
// and external CGI programs in the served tree.
#include "core/main_common.h"
#include "peripheral/watchdog.h"
#include "system/housekeeping.h"
#include "system/image.h"
#include "system/upgrade.h"
#include "web/web_bridge.h"
#include "webserver/dispatch.h"
#include "webserver/listing_cgi.h"
#include "webserver/webd.h"

#include "tests/support/flash_box.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/temp_folder.h"
#include "tools/image_maker.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

// Timeout in milliseconds for connecting, for reading a reply, for WaitFor and for curl; the
// headless browser gets its own 60000.
constexpr int kWaitMs = 20000;

// What the web data procedure was called with.
struct Call {
    int code;
    std::string data;
    // Filled only for codes 2 and 8, by copying the front of data as an UpdatePacket_S.
    UpdatePacket_S packet;
    // The bytes that packet.pData points to are copied while the call is in progress, so the test
    // never follows pData afterwards.
    std::string packetData;
};
// record_proc adds to s_calls and the test reads it through calls(); both take this lock.
std::mutex s_callsMutex;
std::vector<Call> s_calls;

// Records every call, then writes a reply for codes 7, 6, 3 and 4 and leaves it untouched for the
// rest; it returns 0 for every code.
int record_proc(int code, const char* data, int length, char* reply)
{
    Call call{code, std::string(data, static_cast<size_t>(length)), {}, {}};
    // InProcessCgiCommands expects update_soc to arrive as code 2 and upload_jpg as code 8, each
    // with a packet at the start of data.
    if (code == 2 || code == 8) {
        memcpy(&call.packet, data, sizeof call.packet);
        call.packetData.assign(reinterpret_cast<const char*>(call.packet.pData), call.packet.u32Length);
    }
    {
        std::lock_guard<std::mutex> lock(s_callsMutex);
        s_calls.push_back(call);
    }
    if (code == 7)
        strcpy(reply, "version 1.2");
    if (code == 6)
        strcpy(reply, "{\"result\":\"ok\"}");
    // The seven reply bytes are written with memcpy and no terminator; the submit response in
    // InProcessCgiCommands shows them followed by zeros.
    if (code == 3 || code == 4)
        memcpy(reply, "PVT\xd5\xf2\x02\x01", 7);
    return 0;
}

// AccessLevels expects exactly two calls: none while no procedure is registered, then one for each
// request that follows.
std::atomic<int> s_authCalls{0};
// Returns 0 only for user admin with password secret at level 1, and -1 for anything else.
int accept_admin(const char* user, const char* password, int level)
{
    ++s_authCalls;
    return strcmp(user, "admin") == 0 && strcmp(password, "secret") == 0 && level == 1 ? 0 : -1;
}

// Everything before the first CRLF, or the whole reply if there is none, so an empty reply gives
// an empty status.
std::string status_line(const std::string& r)
{
    return r.substr(0, r.find("\r\n"));
}

std::string body_of(const std::string& r)
{
    // With no blank line the body is empty, so a closed connection and a header-only reply both
    // give "".
    const size_t end = r.find("\r\n\r\n");
    return end == std::string::npos ? "" : r.substr(end + 4);
}

class WebDispatch : public LoopbackLanInProcessTest {
  protected:
    void SetUp() override
    {
        LoopbackLanInProcessTest::SetUp();
        // The base fixture may skip the test or fail; nothing here runs in that case.
        if (IsSkipped() || HasFailure())
            return;
        {
            std::lock_guard<std::mutex> lock(s_callsMutex);
            s_calls.clear();
        }
        // Registered afresh for each test; FirmwareThroughUpdateSocIsWritten replaces it with the
        // application's procedure.
        Webserver_RegisterProc(record_proc);
        // Host path of the served tree; file() and dir() write under it through root.
        tree = root.path("/mnt/mtd");
    }
    void TearDown() override
    {
        // The server is stopped first; the auth procedure and the access flag that some tests
        // change are then reset, so the next test starts with no auth procedure and with access
        // enabled.
        Webserver_stop();
        HI_WEBD_RegisterAuthProc(nullptr);
        g_webAccessEnabled = 1;
        LoopbackLanInProcessTest::TearDown();
    }

    void start(int https = 0, const char* cgiPattern = nullptr)
    {
        // The server gets the address of httpsOn, and SnapshotOnlyAndHttpsRedirect changes the
        // value after start to alter how plain HTTP is handled.
        httpsOn = https;
        ASSERT_EQ(Webserver_Start("", 80, &httpsOn, nullptr, cgiPattern), 0);
    }
    void file(const std::string& name, const std::string& text, mode_t mode = 0644)
    {
        root.write(("/mnt/mtd/" + name).c_str(), text);
        // chmod sets the exact mode, which umask cannot narrow.
        chmod((tree + "/" + name).c_str(), mode);
    }
    void dir(const std::string& name, mode_t mode = 0755)
    {
        // mkdir's mode is narrowed by umask, so chmod sets it again; it also sets the mode when
        // the directory already exists.
        mkdir((tree + "/" + name).c_str(), mode);
        chmod((tree + "/" + name).c_str(), mode);
    }
    // Sends `request` (in pieces, when given several) and returns all the
    // server sends until it closes.
    static std::string ask(const std::vector<std::string>& pieces)
    {
        const int fd = TcpConnectFrom("127.0.0.1", 80, kWaitMs);
        // This text matches no status line or body, so any comparison with it fails.
        if (fd < 0)
            return "no connection";
        for (const std::string& p : pieces) {
            send(fd, p.data(), p.size(), MSG_NOSIGNAL);
            usleep(20 * 1000); // lets a piece leave as a segment of its own
        }
        // Reads up to 16 MiB until the server closes or the wait runs out.
        std::string r = TcpRead(fd, 1 << 24, kWaitMs);
        close(fd);
        return r;
    }
    static std::string get(const std::string& path, const std::string& headers = "")
    {
        // Always sends HTTP/1.1 with Host: box, so these replies begin with "HTTP/1.1".
        return ask({"GET " + path + " HTTP/1.1\r\nHost: box\r\n" + headers + "\r\n"});
    }
    static std::string post(const std::string& path, const std::string& body)
    {
        // Posts use HTTP/1.0 with an exact Content-Length, so their status lines begin with
        // "HTTP/1.0".
        return ask({"POST " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body});
    }
    // Returns a copy taken under the lock, so later calls cannot change what the test checks.
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> lock(s_callsMutex);
        return s_calls;
    }

    TestRunRoot root;
    std::string tree;
    std::atomic<int32_t> httpsOn{0};
};

TEST_F(WebDispatch, FilesRangesDatesAndTypes)
{
    std::string hundred;
    // 100 bytes cycling through a to z, so a wrong offset shows in the body.
    for (int i = 0; i < 100; ++i)
        hundred += static_cast<char>('a' + i % 26);
    file("f100", hundred);
    file("x.html.gz", "gzipped");
    file("README", "read me");
    dir("d");
    file("d/index.htm", "htm index");
    file("d/index.xhtml", "xhtml index");
    dir("e");
    file("e/index.html", "html index");
    file("e/index.htm", "htm index");
    start();

    // The open range from 10 covers 10-99 of 100 bytes: 90 bytes with status 206.
    std::string r = get("/f100", "Range: bytes=10-\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.1 206 Partial Content");
    EXPECT_NE(r.find("Content-Range: bytes 10-99/100\r\nContent-Length: 90\r\n"), std::string::npos) << r;
    EXPECT_EQ(body_of(r), hundred.substr(10));
    // A range covering the whole file gives a plain 200 and no partial content.
    r = get("/f100", "Range: bytes=0-99\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(r), hundred);

    // An equal If-Modified-Since gives 304, a later one the file.
    const time_t mtime = 784111777;
    // The seconds value is the same instant as the first If-Modified-Since header below, which the
    // Last-Modified check confirms.
    utimbuf times{mtime, mtime};
    ASSERT_EQ(utime((tree + "/f100").c_str(), &times), 0);
    r = get("/f100", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(body_of(r), "");
    r = get("/f100", "If-Modified-Since: Sun, 06 Nov 1994 08:49:38 GMT\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos) << r;

    // The type comes from the name without .gz, and gzip is sent as the encoding.
    r = get("/x.html.gz");
    EXPECT_NE(r.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Content-Encoding: gzip\r\n"), std::string::npos) << r;
    // A name with no extension is served as plain text.
    EXPECT_NE(get("/README").find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);

    // A directory named without its slash is redirected with the slash added before the query.
    r = get("/d?x=1");
    EXPECT_EQ(status_line(r), "HTTP/1.1 302 Found");
    EXPECT_NE(r.find("Location: /d/?x=1\r\n"), std::string::npos) << r;
    // d holds index.htm and index.xhtml and serves htm; e holds index.html and index.htm and
    // serves html, so the order of preference is html, htm, xhtml.
    EXPECT_EQ(body_of(get("/d/")), "htm index");
    EXPECT_EQ(body_of(get("/e/")), "html index");
    // HEAD: the header block alone.
    r = ask({"HEAD /f100 HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
    EXPECT_NE(r.find("Content-Length: 100\r\n"), std::string::npos);
    EXPECT_EQ(body_of(r), "");
}

TEST_F(WebDispatch, RefusalsTellWhy)
{

    // Mode 0600 gives others no read access.
    file("secret.txt", "s", 0600);
    file("f", "f");
    // Mode 0711 lets others enter the directory but not read it, which the table expects to refuse
    // as indexing disabled.
    dir("closed", 0711);
    // The pipe's mode 0666 is world-readable, yet the table expects the same refusal as for an
    // unreadable file.
    ASSERT_EQ(mkfifo((tree + "/fifoc2s").c_str(), 0666), 0);
    // The request path is 1 + 200 + 1 + 70 = 272 characters, which the table expects to be refused
    // with 414.
    const std::string longDir(200, 'a');
    dir(longDir);
    file(longDir + "/" + std::string(70, 'b'), "deep");
    start();
    // Written once the server has loaded its own key and certificate.
    file("cacert.pem", "cert");
    // These are written with the default mode 0644, yet the table expects the not-world-readable
    // refusal for each of them.
    file("privkey.pem", "key");
    file("passwd", "root:x");
    // Even empty, .htpasswd gets its own refusal text.
    file(".htpasswd", "");

    const struct {
        std::string path;
        std::string status;
        std::string text;
    } cases[] = {
        {"/cacert.pem", "403 Forbidden", "resolves to a file that is not world-readable"},
        {"/privkey.pem", "403 Forbidden", "resolves to a file that is not world-readable"},
        {"/passwd", "403 Forbidden", "resolves to a file that is not world-readable"},
        {"/.htpasswd", "403 Forbidden", "is an authorization file, retrieving it is not permitted"},
        {"/fifoc2s", "403 Forbidden", "resolves to a file that is not world-readable"},
        {"/secret.txt", "403 Forbidden", "The requested URL '/secret.txt' resolves to a file that is not world-readable"},
        {"/closed/", "403 Forbidden", "resolves to a directory that has indexing disabled"},
        {"/f/more", "403 Forbidden", "resolves to a file plus CGI-style pathinfo, but the file is not a valid CGI file"},
        {"/missing", "404 Not Found", "was not found on this server"},
        {"/" + longDir + "/" + std::string(70, 'b'), "414 Request-URI Too Long", ""},
    };
    // Each case checks the status and a part of the explanation page.
    for (const auto& c : cases) {
        const std::string r = get(c.path);
        EXPECT_EQ(status_line(r), "HTTP/1.1 " + c.status) << c.path;
        EXPECT_NE(r.find(c.text), std::string::npos) << r;
    }
    // The pipe is still there and was never opened for reading.
    struct stat sb {};
    EXPECT_EQ(lstat((tree + "/fifoc2s").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISFIFO(sb.st_mode));
    // A cgi-bin name beyond 255 characters closes without a response.
    EXPECT_EQ(get("/cgi-bin/" + std::string(250, 'x')), "");
}

TEST_F(WebDispatch, SnapshotOnlyAndHttpsRedirect)
{
    file("snap.jpg", "jpeg");
    file("page.html", "page");
    start(1);
    // With access disabled a plain page gets no reply at all, while any URL containing snap.jpg, a
    // CGI one included, is still served.
    g_webAccessEnabled = 0;
    EXPECT_EQ(get("/page.html"), "");
    EXPECT_EQ(status_line(get("/cgi-bin/getinfo?snap.jpg")), "HTTP/1.1 200 OK") << "its URL holds snap.jpg";
    EXPECT_EQ(body_of(get("/snap.jpg")), "jpeg");
    // Restored before the redirect checks, which need full access.
    g_webAccessEnabled = 1;

    // The port is dropped from the host, the path is replaced by "/", and the query is kept.
    std::string r = ask({"GET /a/b?x=1 HTTP/1.1\r\nHost: box:80\r\n\r\n"});
    EXPECT_EQ(status_line(r), "HTTP/1.1 302 Found");
    EXPECT_NE(r.find("Location: https://box/?x=1\r\n"), std::string::npos) << r;
    // A Host value with a quote or an angle bracket is refused rather than copied into Location.
    EXPECT_EQ(status_line(ask({"GET /a HTTP/1.1\r\nHost: bo\"x<\r\n\r\n"})), "HTTP/1.1 400 Bad Request");
    // With no Host header there is nothing to redirect to, and the request gets 400.
    EXPECT_EQ(status_line(ask({"GET /a HTTP/1.0\r\n\r\n"})), "HTTP/1.0 400 Bad Request");
    // snap.jpg is still served directly, with no redirect.
    EXPECT_EQ(body_of(get("/snap.jpg")), "jpeg");
    // Over TLS nothing is redirected.
    std::string out;
    // -k accepts any certificate, and -w prints only the status code.
    RunProgram({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "https://127.0.0.1/page.html"}, &out, kWaitMs);
    EXPECT_EQ(out, "200");
    // With value 2, plain HTTP serves the page instead of redirecting.
    httpsOn = 2;
    EXPECT_EQ(body_of(get("/page.html")), "page");
}

TEST_F(WebDispatch, AccessLevels)
{
    start();
    // With no .htpasswd, the CGI path is open.
    EXPECT_EQ(status_line(get("/cgi-bin/getinfo")), "HTTP/1.1 200 OK");
    // The first line has no colon, and the second line still protects everything under cgi-bin at
    // level 1.
    file(".htpasswd", "no colon here\ncgi-bin/**:1\n");
    // "admin:secret" and "admin:wrong"
    const std::string good = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";
    const std::string bad = "Authorization: Basic YWRtaW46d3Jvbmc=\r\n";
    // With no auth procedure registered, even good credentials get 401, with the path minus its
    // leading slash as the realm.
    for (const std::string& cred : {std::string(), good, bad}) {
        const std::string r = get("/cgi-bin/getinfo", cred);
        EXPECT_EQ(status_line(r), "HTTP/1.1 401 Unauthorized") << cred;
        EXPECT_NE(r.find("WWW-Authenticate: Basic realm=\"cgi-bin/getinfo\"\r\n"), std::string::npos) << r;
    }
    HI_WEBD_RegisterAuthProc(accept_admin);
    // Once the procedure is registered, the credentials it accepts pass.
    EXPECT_EQ(status_line(get("/cgi-bin/getinfo", good)), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(get("/cgi-bin/getinfo", bad)), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(s_authCalls.load(), 2);
    // Files outside the protected pattern stay open.
    file("open.txt", "open");
    EXPECT_EQ(body_of(get("/open.txt")), "open");
}

TEST_F(WebDispatch, InProcessCgiCommands)
{
    start();
    std::string r = get("/cgi-bin/getinfo");
    EXPECT_NE(r.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos) << r;
    // Each in-process reply is followed by "\n\r" in the body.
    EXPECT_EQ(body_of(r), "version 1.2\n\r");
    EXPECT_EQ(body_of(get("/cgi-bin/xgetinfo")), "version 1.2\n\r");

    const std::string json = "{\"comhead\":\"get_version\",\"data\":{}}";
    // The body arrives in three separate segments of 10, 10 and the rest; c[2].data must still
    // equal the whole JSON.
    r = ask({"POST /cgi-bin/instr HTTP/1.0\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n",
             json.substr(0, 10), json.substr(10, 10), json.substr(20)});
    EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
    EXPECT_EQ(body_of(r), "{\"result\":\"ok\"}\n\r");

    // The 18 hex bytes go to the procedure as code 3; the reply comes back as 18 hex bytes, the
    // seven reply bytes followed by zeros.
    r = get("/cgi-bin/submit?cmd=hex(50,56,54,d5,f2,00,00,00,00,00,00,00,00,00,00,00,00,c1)");
    EXPECT_EQ(body_of(r), "hex(50,56,54,d5,f2,02,01,00,00,00,00,00,00,00,00,00,00,00)\n\r");
    // A command with a different first byte is refused before any call; the count of nine calls
    // below relies on this.
    EXPECT_EQ(status_line(get("/cgi-bin/submit?cmd=hex(00,56,54,d5,f2)")), "HTTP/1.1 400 badrequest Error");
    EXPECT_EQ(status_line(get("/cgi-bin/query")), "HTTP/1.1 200 OK");

    // The checks below show fe,ef read as magic 0xEFFE, the third byte as the flag and the last
    // two bytes as the sequence: 00,01 gives 1 and 01,00 gives 256.
    r = post("/cgi-bin/update_soc?cmd=hex(fe,ef,00,00,01)", "firmware piece");
    EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
    EXPECT_EQ(body_of(r), "");
    post("/cgi-bin/update_soc?cmd=hex(fe,ef,00,01,00)", "x");
    post("/cgi-bin/upload_jpg?cmd=hex(fe,ef,01,00,02)", "jpeg bytes");
    // ir_data passes the raw body as code 1 and closes with no reply.
    EXPECT_EQ(post("/cgi-bin/ir_data", "ir bytes"), "");

    // getinfo with 63 more characters is refused with no body and no call.
    const std::string longName(63, 'g');
    for (const std::string& path : {std::string("/cgi-bin/unknown"), "/cgi-bin/getinfo" + longName}) {
        r = get(path);
        EXPECT_EQ(status_line(r), "HTTP/1.1 400 badrequest Error") << path;
        EXPECT_EQ(body_of(r), "");
    }

    const std::vector<Call> c = calls();
    // One call each for getinfo, xgetinfo, instr, the good submit, query, two update_soc posts,
    // upload_jpg and ir_data.
    ASSERT_EQ(c.size(), 9u);
    EXPECT_EQ(c[2].code, 6);
    EXPECT_EQ(c[2].data, json);
    EXPECT_EQ(c[3].code, 3);
    EXPECT_EQ(c[3].data, std::string("PVT\xd5\xf2", 5) + std::string(12, '\0') + "\xc1");
    EXPECT_EQ(c[4].code, 4);
    EXPECT_EQ(c[5].code, 2);
    EXPECT_EQ(c[5].packet.u16Magic, 0xEFFE);
    EXPECT_EQ(c[5].packet.u8Flag, 0);
    EXPECT_EQ(c[5].packet.u16Seq, 1);
    EXPECT_EQ(c[5].packetData, "firmware piece");
    EXPECT_EQ(c[6].packet.u16Seq, 256);
    EXPECT_EQ(c[7].code, 8);
    EXPECT_EQ(c[7].packetData, "jpeg bytes");
    EXPECT_EQ(c[8].code, 1);
    EXPECT_EQ(c[8].data, "ir bytes");
}

TEST_F(WebDispatch, BadBodiesAreRefusedAtOnce)
{
    file("f", "f");
    start();
    // Each Content-Length here is refused from the header alone: not a number, negative, over the
    // limit for instr, too large to fit a number, and over the limit for update_soc.
    const struct {
        std::string request;
        std::string status;
    } cases[] = {
        {"POST /cgi-bin/instr HTTP/1.0\r\nContent-Length: abc\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /cgi-bin/instr HTTP/1.0\r\nContent-Length: -5\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /cgi-bin/instr HTTP/1.0\r\nContent-Length: 60000\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /f HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /cgi-bin/update_soc?cmd=hex(fe,ef,00,00,00) HTTP/1.0\r\nContent-Length: 525300\r\n\r\n",
         "HTTP/1.0 400 Bad Request"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_line(ask({c.request})), c.status) << c.request;
    // A client that ends its side before its body is complete gets the 400
    // header block of the in-process CGI, without a page.
    const int fd = TcpConnectFrom("127.0.0.1", 80, kWaitMs);
    ASSERT_GE(fd, 0);
    // Only part of the declared 100 bytes is sent before the write side is shut.
    const std::string head = "POST /cgi-bin/instr HTTP/1.0\r\nContent-Length: 100\r\n\r\n{\"half\":";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    const std::string r = TcpRead(fd, 1 << 20, kWaitMs);
    close(fd);
    EXPECT_EQ(status_line(r), "HTTP/1.0 400 badrequest Error");
    EXPECT_EQ(body_of(r), "");
    // An incomplete body never reaches the procedure.
    EXPECT_TRUE(calls().empty());
    // The server goes on.
    EXPECT_EQ(body_of(get("/f")), "f");
    // A large firmware piece within the upload buffer passes whole.
    const std::string piece(400000, 'p');
    EXPECT_EQ(status_line(post("/cgi-bin/update_soc?cmd=hex(fe,ef,00,00,00)", piece)), "HTTP/1.0 200 OK");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].packetData, piece);
}

TEST_F(WebDispatch, ListingsAndExternalPrograms)
{
    dir("pics");
    // 1536 bytes, so the listing shows a size that is not a whole number of bytes or of a whole
    // kilobyte.
    file("pics/a", std::string(1536, 'a'));
    file("pics/.hidden", "h");
    dir("cgi");
    // Output holding only a Location header becomes a 302.
    file("cgi/loc.sh", "#!/bin/sh\nprintf 'Location: /moved\\r\\n\\r\\n'\n", 0755);
    // A Status header sets the status line and stays in the headers.
    file("cgi/gone.sh", "#!/bin/sh\nprintf 'Status: 404\\r\\n\\r\\nnot here'\n", 0755);
    file("cgi/env.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'; env | sort\n", 0755);
    // Keeps running until the file go appears, so the server counts it as running.
    file("cgi/wait.sh", "#!/bin/sh\nwhile [ ! -f " + tree + "/go ]; do sleep 0.05; done\nprintf '\\n\\nok'\n", 0755);
    start(0, "cgi/*.sh");

    std::string r = get("/pics/");
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("<a href=\"/pics/a\">a</A>"), std::string::npos) << r;
    // Names starting with a dot are left out of the listing.
    EXPECT_EQ(r.find(".hidden"), std::string::npos);
    r = ask({"HEAD /pics/ HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
    EXPECT_EQ(body_of(r), "");

    // The program's output is passed on as it is, after a status line the server adds.
    EXPECT_EQ(get("/cgi/loc.sh"), "HTTP/1.0 302 Found\r\nLocation: /moved\r\n\r\n");
    EXPECT_EQ(get("/cgi/gone.sh"), "HTTP/1.0 404 Not Found\r\nStatus: 404\r\n\r\nnot here");
    r = get("/cgi/env.sh?q=1");
    EXPECT_NE(r.find("\nGATEWAY_INTERFACE=CGI/1.1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\nQUERY_STRING=q=1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\nSCRIPT_NAME=/cgi/env.sh\n"), std::string::npos) << r;
    // RX_ROOT set for the test process must not reach the program's environment.
    EXPECT_EQ(r.find("RX_ROOT="), std::string::npos) << "the decoder's own environment leaked";

    // Thirty programs at once; the thirty-first is refused.
    std::vector<int> fds;
    // Each connection starts its own wait.sh, and all of them stay blocked until go exists.
    for (int i = 0; i < 30; ++i) {
        const int fd = TcpConnectFrom("127.0.0.1", 80, kWaitMs);
        ASSERT_GE(fd, 0);
        const std::string req = "GET /cgi/wait.sh HTTP/1.0\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // The count must reach 30 before the next request can be expected to be refused.
    ASSERT_TRUE(WaitFor([] { return webd_cgi_running() == 30; }, kWaitMs)) << webd_cgi_running();
    // A program beyond the 30 running gets 503.
    EXPECT_EQ(status_line(get("/cgi/wait.sh")), "HTTP/1.1 503 Service Temporarily Overloaded");
    // Creating go lets every waiting program finish.
    file("go", "");
    for (int fd : fds) {
        // The program's two newlines pass through unchanged after the status line.
        EXPECT_EQ(TcpRead(fd, 1 << 16, kWaitMs), "HTTP/1.0 200 OK\r\n\n\nok");
        close(fd);
    }
    EXPECT_TRUE(WaitFor([] { return webd_cgi_running() == 0; }, kWaitMs));
}

} // namespace

namespace {

// A headless browser loads the listing of a folder whose file name is
// markup, and a page with a script: the name stays text, the page's script
// runs.
TEST_F(WebDispatch, BrowserRunsNoScriptFromAFileName)
{
    // The test is skipped where chromium cannot be found.
    if (RunProgram({"sh", "-c", "command -v chromium"}) != 0)
        GTEST_SKIP() << "chromium is missing";
    dir("pics");
    // The listing must show this name as text rather than treat it as markup.
    file("pics/<img src=x onerror=\"document.title='pwned'\">", "");
    file("page.html", "<html><head><title>t</title><script>document.title='ran'</script></head><body></body></html>");
    start();
    // A fresh profile folder for each run of the test.
    TestFolder profile;
    auto dom = [&](const std::string& url) {
        std::string out;
        // The virtual time budget lets scripts run before the DOM is printed.
        RunProgram({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + profile.dir(), "--virtual-time-budget=2000", "--dump-dom", url},
                   &out, 60000);
        return out;
    };
    const std::string listing = dom("http://127.0.0.1/pics/");
    EXPECT_NE(listing.find("Index of /pics/"), std::string::npos) << listing;
    EXPECT_NE(listing.find("&lt;img src=x"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("pwned</title>"), std::string::npos) << listing;
    // Scripts do run in this browser, so the missing title in the listing comes from escaping and
    // not from scripts being off.
    EXPECT_NE(dom("http://127.0.0.1/page.html").find("<title>ran</title>"), std::string::npos);
}

} // namespace

namespace {

// A firmware image posted piece by piece to update_soc reaches the upgrade
// receiver through the application's web data procedure and is written.
TEST_F(WebDispatch, FirmwareThroughUpdateSocIsWritten)
{
    TestFlashBox_Make();
    TestFlashBox_PutParam(TEST_PARAM_S{});
    // Matches image.model below, so the image is accepted as being for this model.
    strcpy(g_azModel, "K7400M");
    ASSERT_EQ(mkdir(root.path("/tmp/upgrade").c_str(), 0700), 0);
    ASSERT_EQ(WdtStart(), 0);
    // Replaces the recorder, so uploads reach the application's upgrade path.
    Webserver_RegisterProc(MAIN_Webserver_DataProc);
    start();
    IMAGE_MAKER_S image;
    image.model = "K7400M";
    std::vector<uint8_t> kernel(0x5000);
    // 0x5000 = 20480 bytes of i*7 modulo 256, a pattern that shows bytes moved to the wrong place.
    for (size_t i = 0; i < kernel.size(); ++i)
        kernel[i] = static_cast<uint8_t>(i * 7);
    image.parts = {{"kernel", kernel}};
    const std::vector<uint8_t> file = ImageMaker_Build(image);
    constexpr size_t kPiece = 16384;
    for (size_t at = 0; at < file.size(); at += kPiece) {
        // With a 40000-byte image the pieces at 0, 16384 and 32768 get FIRST, MIDDLE and LAST,
        // since 32768 + 16384 >= 40000; a single piece gets FIRST.
        const int flag = at == 0 ? UPDATE_FLAG_FIRST : at + kPiece >= file.size() ? UPDATE_FLAG_LAST
                                                                                  : UPDATE_FLAG_MIDDLE;
        char query[64];
        // The flag goes in the third byte, and the sequence bytes stay zero.
        snprintf(query, sizeof query, "?cmd=hex(fe,ef,%02x,00,00)", flag);
        const std::string piece(file.begin() + static_cast<long>(at),
                                file.begin() + static_cast<long>(std::min(file.size(), at + kPiece)));
        ASSERT_EQ(status_line(post(std::string("/cgi-bin/update_soc") + query, piece)), "HTTP/1.0 200 OK") << at;
    }
    // The kernel part must appear at the start of the mtd1 flash under the run root.
    const std::string flash = root.read("/dev/mtd1");
    EXPECT_EQ(flash.substr(0, kernel.size()), std::string(kernel.begin(), kernel.end()));
    g_bRunning = 1;

}

} // namespace
