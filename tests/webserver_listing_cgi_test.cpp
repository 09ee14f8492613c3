// Directory listings on real folders, and external CGI programs run as real
// processes whose client socket is one end of a socket pair; the test reads
// what a client would get from the other end.
#include "webserver/listing_cgi.h"
#include "webserver/mime.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes `text` in binary mode and then sets `mode`; the default 0644 suits plain data, and 0755
// makes a CGI script runnable.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its mode changes or anything reads it.
    std::ofstream(path, std::ios::binary) << text;
    // The mode is set after writing, so the umask in force at creation does not decide it; the
    // result is not checked.
    chmod(path.c_str(), mode);
}

// Builds a listing of a real folder and checks the page piece by piece: hidden names are left out,
// the title is escaped, entries follow byte order, sizes are shown in kilobytes, and names are
// escaped both in links and in text.
TEST(WebdListing, LayoutOrderSizesAndEscapes)
{
    TestFolder folder;
    const std::string dir = folder.path("pics");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // 100 bytes is listed as 0KB and 1536 bytes (1.5 KB) as 2KB, so sizes round to the nearest
    // kilobyte.
    WriteFile(dir + "/b", std::string(100, 'b'));
    WriteFile(dir + "/a", std::string(1536, 'a'));
    WriteFile(dir + "/.hidden", "h");
    WriteFile(dir + "/c d", "");
    // A name made of markup checks both escapes: in the href it becomes lowercase %xx codes, and
    // in the link text it becomes &lt; and &gt;.
    WriteFile(dir + "/<img src=x onerror=alert(1)>", "");
    ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);

    std::string page;
    // The first argument is the folder on disk, the second is the URL shown in the title and
    // heading (escaped there), and the third gives the link prefix: "pics/" yields "/pics/a",
    // while "." further down yields "/a".
    ASSERT_EQ(webd_ls_build(dir.c_str(), "/pics/<b>", "pics/", &page), 0);
    EXPECT_EQ(page.find(".hidden"), std::string::npos);
    EXPECT_NE(page.find("<TITLE>Index of /pics/&lt;b&gt;</TITLE>"), std::string::npos) << page;
    EXPECT_NE(page.find("<H2>Index of /pics/&lt;b&gt;</H2>"), std::string::npos);
    EXPECT_NE(page.find("Size(KByte)  Date                 Name\n"), std::string::npos);
    // Byte order: "..", "<img...>", "a", "b", "c d", "d".
    const std::vector<std::string> lines = {
        "<a href=\"/pics/../\">[Parent Folder]</A>",
        "<a href=\"/pics/%3cimg%20src%3dx%20onerror%3dalert%281%29%3e\">&lt;img src=x onerror=alert(1)&gt;</A>",
        "       2KB  ", "<a href=\"/pics/a\">a</A>",
        "       0KB  ", "<a href=\"/pics/b\">b</A>",
        "<a href=\"/pics/c%20d\">c d</A>",
        "<a href=\"/pics/d/\">[d]</A>",
        "<HR>Total 6 Items.\n</PRE></BODY>\n</HTML>\n",
    };
    // Each search starts where the last match ended, so the expected pieces must appear in this
    // order and not merely somewhere on the page.
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = page.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << page;
        at = found + line.size();
    }
    // A raw "<img" anywhere means the file name reached the page unescaped.
    EXPECT_EQ(page.find("<img"), std::string::npos) << "a file name became markup";

    // The top of the tree links the bare names.
    ASSERT_EQ(webd_ls_build(dir.c_str(), "/", ".", &page), 0);
    EXPECT_NE(page.find("<a href=\"/a\">a</A>"), std::string::npos);
    // A folder that does not exist gives -1.
    EXPECT_EQ(webd_ls_build(folder.path("none").c_str(), "/", ".", &page), -1);
}

// Type and encodings come from the last path part only: "dir.d/file" is plain text. Extensions
// match without regard to case. Encoding suffixes are peeled off from the end and listed innermost
// first, so "t.tar.gz.uu" gives "gzip,x-uuencode". Unknown or missing extensions fall back to
// text. Text types keep a %s for the charset.
TEST(WebdMime, TypesAndEncodings)
{
    const struct {
        const char* name;
        const char* type;
        const char* encodings;
    } cases[] = {
        {"x.html.gz", "text/html; charset=%s", "gzip"},
        {"README", "text/plain; charset=%s", ""},
        {"a.JPG", "image/jpeg", ""},
        {"t.tar.gz.uu", "application/x-tar", "gzip,x-uuencode"},
        {"data.Z", "text/plain; charset=%s", "compress"},
        {"s.js", "application/x-javascript", ""},
        {"v.mp4", "video/mp4", ""},
        {"x.zip", "application/zip", ""},
        {"x.xhtml", "application/xhtml+xml; charset=%s", ""},
        {"x.unknownext", "text/plain; charset=%s", ""},
        {"dir.d/file", "text/plain; charset=%s", ""},
        {"a", "text/plain; charset=%s", ""},
        {"x.a", "application/octet-stream", ""},
        {"x.zzz", "text/plain; charset=%s", ""},
    };
    for (const auto& c : cases) {
        // The preset value shows that the function always overwrites `enc`, with "" when there is
        // no encoding.
        std::string enc = "stale";
        EXPECT_STREQ(webd_figure_mime(c.name, &enc), c.type) << c.name;
        EXPECT_EQ(enc, c.encodings) << c.name;
    }
}

// A Status header or an HTTP status line sets the code, and a Location header gives 302. Header
// names must match whole, so X-Location leaves 200. Lines may end in LF alone, and tabs may follow
// the colon.
TEST(WebdCgi, HeaderBlockGivesTheStatus)
{
    const struct {
        const char* head;
        int status;
    } cases[] = {
        {"Content-Type: text/plain\r\n", 200},
        {"Location: /elsewhere\r\n", 302},
        {"Content-Type: text/plain\nLocation: /x\n", 302},
        {"Status: 404 Not Found\r\n", 404},
        {"Status:\t 451\r\n", 451},
        {"HTTP/1.1 403 Forbidden\r\n", 403},
        {"X-Location: /x\r\n", 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(webd_cgi_status(c.head, strlen(c.head)), c.status) << c.head;
    // Known codes get their reason text; an unlisted code such as 299 gets "Something".
    EXPECT_STREQ(webd_cgi_status_title(503), "Service Temporarily Overloaded");
    EXPECT_STREQ(webd_cgi_status_title(299), "Something");
}

// Runs real CGI processes through the shared job table. TearDown stops every job, so no process
// outlives its test.
class WebdCgiRun : public ::testing::Test {
  protected:
    void TearDown() override { webd_cgi_stop_all(); }

    // Runs `script` as a CGI program; returns what the client got.
    std::string Run(const std::string& script, const std::string& body = "", int killMs = 30000,
                    int hardKillMs = 5000, std::vector<std::string> env = {"PATH=/usr/bin:/bin"})
    {
        // Each call rewrites the same prog.cgi with a shell shebang, so the scripts below are
        // plain sh.
        const std::string program = folder.path("prog.cgi");
        WriteFile(program, "#!/bin/sh\n" + script, 0755);
        int sv[2];
        // Both ends are close-on-exec. sv[1] is handed to the job as the client socket, and sv[0]
        // stays with the test as the client's side.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        WEBD_CGI_JOB_S job;
        job.program = program;
        job.workDir = folder.dir();
        job.argv = {"prog.cgi"};
        job.env = std::move(env);
        job.body = body;
        job.s32Sock = sv[1];
        job.s32KillMs = killMs;
        job.s32HardKillMs = hardKillMs;
        int pid = -1;
        // The job is moved into the call; `pid` receives the child's id.
        EXPECT_EQ(webd_cgi_start(std::move(job), &pid), 0);
        std::string got;
        char buf[4096];
        // Reads until end of file, a read error, or 60 s of silence, so a job that never closes
        // ends the loop instead of hanging the test.
        for (;;) {
            pollfd pfd{sv[0], POLLIN, 0};
            if (poll(&pfd, 1, 60000) <= 0)
                break;
            const ssize_t n = read(sv[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        close(sv[0]);
        // The running count is shared by all jobs; waiting for zero keeps one Run's child out of
        // the next.
        EXPECT_TRUE(WaitFor([] { return webd_cgi_running() == 0; }, 20000));
        return got;
    }

    TestFolder folder;
};

TEST_F(WebdCgiRun, OutputBecomesAResponse)
{
    // The relay writes an HTTP/1.0 status line taken from the header block, then passes the
    // program's own bytes through unchanged.
    EXPECT_EQ(Run("printf 'Location: /moved\\r\\n\\r\\n'"), "HTTP/1.0 302 Found\r\nLocation: /moved\r\n\r\n");
    // The Status header stays in the relayed block; only the status line is added in front.
    EXPECT_EQ(Run("printf 'Status: 404\\r\\nContent-Type: text/plain\\r\\n\\r\\ngone'"),
              "HTTP/1.0 404 Not Found\r\nStatus: 404\r\nContent-Type: text/plain\r\n\r\ngone");
    // The body comes on standard input; the environment is exactly the one
    // given, and the program runs in its own folder.
    EXPECT_EQ(Run("printf 'Content-Type: text/plain\\n\\n'; cat; echo; env | sort; pwd", "a=1&b=2", 30000, 5000,
                  {"PATH=/usr/bin:/bin", "REQUEST_METHOD=POST"}),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\n\na=1&b=2\nPATH=/usr/bin:/bin\nPWD=" + folder.dir() +
                  "\nREQUEST_METHOD=POST\n" + folder.dir() + "\n");
    // A header block beyond the relay's buffer gets 500.
    const std::string got = Run("i=0; while [ $i -lt 200 ]; do printf 'X-Pad: 0123456789\\r\\n'; i=$((i+1)); done");
    // rfind at position 0 is a starts-with test.
    EXPECT_EQ(got.rfind("HTTP/1.0 500 Internal Error\r\n", 0), 0u) << got;
}

// Its limits leave a loaded machine's shell seconds to set its trap and
// write before the interrupt comes.
TEST_F(WebdCgiRun, ARunawayProgramIsInterruptedThenKilled)
{
    const std::string mark = folder.path("mark");
    // The kill messages are read from captured standard output, so capture starts before the run.
    testing::internal::CaptureStdout();
    // The trap appends INT to the mark file when the interrupt arrives, and the loop never ends by
    // itself; 5000 ms is the interrupt limit and 2000 ms the hard-kill limit after it.
    const std::string got = Run("trap 'echo INT >> " + mark + "' INT\nprintf 'Content-Type: text/plain\\n\\nstarted'\n"
                                "while :; do sleep 0.05; done\n",
                                "", 5000, 2000);
    // Flushed first so that buffered log text reaches the capture.
    fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    // Output the program wrote before it was stopped still reaches the client with a 200 status
    // line.
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\n\nstarted");
    EXPECT_NE(ReadFileText(mark).find("INT"), std::string::npos);
    EXPECT_NE(log.find("killed CGI process"), std::string::npos) << log;
    EXPECT_NE(log.find("hard-killed CGI process"), std::string::npos) << log;
}

} // namespace
