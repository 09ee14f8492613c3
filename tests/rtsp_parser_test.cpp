// Reply parser: answers in pieces, header lookup, malformed and oversized
// answers, chunked bodies, interleaved frames, the bytes behind an answer.
#include "librtsp/src/rtsp/rtsp_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using Parser = std::unique_ptr<rtsp_parser_t, decltype(&rtsp_parser_destroy)>;

// Wraps the parser in a unique_ptr whose deleter is rtsp_parser_destroy, so each test releases it
// on every exit path; the mode defaults to answers only.
Parser make(int mode = RTSP_PARSER_RESPONSE)
{
    return Parser(rtsp_parser_create(mode), rtsp_parser_destroy);
}

// Feeds the pieces in order; the result of the last one (and its leftover).
int feed(rtsp_parser_t* p, std::initializer_list<std::string> pieces, size_t* left = nullptr)
{
    // With an empty list no input call is made and RTSP_ERROR comes back.
    int r = RTSP_ERROR;
    for (const std::string& s : pieces) {
        size_t n = s.size();
        // n goes in as the piece's size and comes back as the count of bytes the parser did not
        // take.
        r = rtsp_parser_input(p, s.data(), &n);
        if (left)
            *left = n;
        // Later pieces are never fed once a piece ends the message or fails.
        if (r != RTSP_PARSER_MORE)
            break;
    }
    return r;
}

TEST(RtspParser, AnswerInPiecesCompletesWithItsBody)
{
    auto p = make();
    // 99 is a sentinel that shows feed really wrote the leftover.
    size_t left = 99;
    // The split falls inside the CSeq name and inside the five-byte body, and the header names use
    // mixed case.
    EXPECT_EQ(feed(p.get(), {"RTSP/1.0 200 OK\r\nCSe", "q: 3\r\ncontent-LENGTH: 5\r\n\r\n", "ab", "cde"}, &left),
              RTSP_OK);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(rtsp_get_status_code(p.get()), 200);
    EXPECT_STREQ(rtsp_get_reason(p.get()), "OK");
    // Lookup ignores case: "cseq" finds the header sent as "CSeq".
    EXPECT_STREQ(rtsp_get_header_by_name(p.get(), "cseq"), "3");
    EXPECT_EQ(rtsp_get_header_int(p.get(), "CSeq"), 3);
    EXPECT_EQ(rtsp_get_header_int(p.get(), "Missing"), -1);
    EXPECT_EQ(rtsp_get_content_length(p.get()), 5);
    EXPECT_EQ(std::string(static_cast<const char*>(rtsp_get_content(p.get()))), "abcde");
    int major, minor;
    rtsp_get_version(p.get(), &major, &minor);
    // Version 1.0 gives 1 * 10 + 0 = 10.
    EXPECT_EQ(major * 10 + minor, 10);
    const char *n, *v;
    // Two headers were sent, so indexes 0 and 1 are valid and 2 is refused.
    EXPECT_EQ(rtsp_get_header(p.get(), 1, &n, &v), RTSP_OK);
    EXPECT_EQ(rtsp_get_header(p.get(), 2, &n, &v), RTSP_PARSER_BAD_INDEX);
}

TEST(RtspParser, NoContentLengthEndsAtTheEmptyLineAndHandsBackTheRest)
{
    auto p = make();
    size_t left = 0;
    // The 37 bytes are 31 of status line, header and empty line plus 6 trailing bytes, which all
    // come back as leftover.
    EXPECT_EQ(feed(p.get(), {std::string("RTSP/1.0 200 OK\r\nSession: 1\r\n\r\n$\x01\x00\x02xy", 37)}, &left), RTSP_OK);
    EXPECT_EQ(left, 6u);
    EXPECT_EQ(rtsp_get_content_length(p.get()), 0);
}

TEST(RtspParser, StatusLineSpacingAndBareLineFeeds)
{
    // Single spaces, runs of spaces with trailing blanks, and bare line feeds must all give the
    // same code and reason.
    for (const char* text :
         {"RTSP/1.0 404 Not Found\r\n\r\n", "RTSP/1.0   404   Not Found  \r\n\r\n", "RTSP/1.0 404 Not Found\n\n"}) {
        SCOPED_TRACE(text);
        auto p = make();
        ASSERT_EQ(feed(p.get(), {text}), RTSP_OK);
        EXPECT_EQ(rtsp_get_status_code(p.get()), 404);
        EXPECT_STREQ(rtsp_get_reason(p.get()), "Not Found");
    }
    // A bare line feed keeps the whole value.
    auto p = make();
    // The value 10 must not lose a character when no carriage return precedes the line feed.
    ASSERT_EQ(feed(p.get(), {"RTSP/1.0 200 OK\nContent-Length: 10\n\n0123456789"}), RTSP_OK);
    EXPECT_EQ(rtsp_get_content_length(p.get()), 10);
}

TEST(RtspParser, MalformedAnswers)
{
    // Covers a wrong protocol, a non-digit status, an empty value, a line without a colon, a
    // negative, an overflowing and an over-large length, plus a huge and a non-hex chunk size.
    for (const char* text :
         {"HTTP/1.1 200 OK\r\n\r\n", "RTSP/1.0 2x0 OK\r\n\r\n", "RTSP/1.0 200 OK\r\nName:\r\n\r\n",
          "RTSP/1.0 200 OK\r\nNo colon here\r\n\r\n", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
          "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
          "RTSP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n",
          "RTSP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n",
          "RTSP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
        SCOPED_TRACE(text);
        auto p = make();
        EXPECT_EQ(feed(p.get(), {text}), RTSP_ERROR);
    }
}

TEST(RtspParser, AnswerIsCappedAndReasonClamped)
{
    auto p = make();
    // The header value alone is RTSP_PARSER_MAX_MESSAGE bytes, so the status line pushes the
    // answer past the cap.
    std::string big = "RTSP/1.0 200 OK\r\nX: " + std::string(RTSP_PARSER_MAX_MESSAGE, 'a');
    EXPECT_EQ(feed(p.get(), {big}), RTSP_ERROR);

    auto q = make();
    ASSERT_EQ(feed(q.get(), {"RTSP/1.0 200 " + std::string(1000, 'r') + "\r\n\r\n"}), RTSP_OK);
    // A 1000-character reason is kept, cut to RTSP_PARSER_MAX_REASON characters.
    EXPECT_EQ(strlen(rtsp_get_reason(q.get())), static_cast<size_t>(RTSP_PARSER_MAX_REASON));
}

TEST(RtspParser, ChunkedBodyIsJoinedBehindTheHeaders)
{
    auto p = make();
    // Chunk sizes 4 and 6 match "v=0\n" and "s=abc\n"; the ";ext=1" extension and the trailer
    // after the zero chunk add nothing, giving 10 bytes.
    ASSERT_EQ(feed(p.get(), {"RTSP/1.0 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nv=0\n\r\n",
                             "6;ext=1\r\ns=abc\n\r\n0\r\nTrailer: x\r\n\r\n"}),
              0);
    EXPECT_TRUE(rtsp_parser_is_chunked(p.get()));
    EXPECT_STRCASEEQ(rtsp_get_transfer_encoding(p.get()), "chunked");
    EXPECT_EQ(rtsp_get_content_length(p.get()), 10);
    EXPECT_EQ(std::string(static_cast<const char*>(rtsp_get_content(p.get()))), "v=0\ns=abc\n");
}

TEST(RtspParser, InterleavedFrameInFrontIsSkipped)
{
    auto p = make();
    // A seven-byte frame; the first piece holds only its first two bytes, so the skip must span
    // calls.
    std::string frame("$\x00\x00\x03"
                      "abc",
                      7);
    EXPECT_EQ(feed(p.get(), {frame.substr(0, 2), frame.substr(2) + "RTSP/1.0 200 OK\r\n\r\n"}), RTSP_OK);
    EXPECT_EQ(rtsp_get_status_code(p.get()), 200);
}

// Only the message's own bytes are taken, however many come behind it in
// the same call: an answer's rest followed by more than the cap of frames
// completes, and every byte behind it is handed back.
TEST(RtspParser, BytesBehindTheMessageAreNeverTaken)
{
    // Longer than the cap, so taking any of these bytes into the message would fail it.
    const std::string behind = "$" + std::string(RTSP_PARSER_MAX_MESSAGE, 'f');
    // Each form splits one answer so its last bytes arrive in the same piece as the trailing
    // bytes.
    struct Form {
        const char* name;
        std::string head, rest;
    } forms[] = {
        {"a body by Content-Length", "RTSP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nab", "$\n\r\n"},
        {"a chunked body", "RTSP/1.0 200 OK\nTransfer-Encoding: chunked\n\n4\r\n$x", "\r\n\r\n0\n\n"},
        {"no body", "RTSP/1.0 200 OK\r\nCSeq: 2\r", "\n\r\n"},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        auto p = make();
        size_t left = 0;
        // Each body contains '$' or a split line end, so completion must come from counting, not
        // from spotting a frame.
        ASSERT_EQ(feed(p.get(), {f.head, f.rest + behind}, &left), RTSP_OK);
        EXPECT_EQ(left, behind.size());
        EXPECT_EQ(rtsp_get_status_code(p.get()), 200);
    }
}

// In MESSAGE mode the first line tells an answer from a request; bytes that
// can begin neither are refused as soon as they come, without waiting for
// a line's end.
TEST(RtspParser, MessageModeTakesAnswersAndRequestsAndRefusesAnythingElseAtOnce)
{
    auto p = make(RTSP_PARSER_MESSAGE);
    size_t left = 0;
    // Ten bytes of body that look like a frame start and a header line but are counted only as
    // body.
    const std::string body = std::string("$\x00\x05\xdc", 4) + "x: 1\r\n";
    ASSERT_EQ(feed(p.get(),
                   {"SET_PARAMETER rtsp://h/x RTSP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body + "RTSP/1.0"},
                   &left),
              RTSP_OK);
    // The eight bytes of "RTSP/1.0" after the body are left for the next message.
    EXPECT_EQ(left, 8u);
    EXPECT_STREQ(rtsp_get_method(p.get()), "SET_PARAMETER");
    EXPECT_EQ(rtsp_get_content_length(p.get()), static_cast<int>(body.size()));
    // Clearing lets the same parser take a second message of the other kind.
    rtsp_parser_clear(p.get());
    ASSERT_EQ(feed(p.get(), {"RTSP/1.0 451 Parameter Not Understood\r\n\r\n"}), RTSP_OK);
    EXPECT_STREQ(rtsp_get_method(p.get()), "");
    EXPECT_EQ(rtsp_get_status_code(p.get()), 451);
    EXPECT_STREQ(rtsp_get_reason(p.get()), "Parameter Not Understood");

    // Each is a prefix of a valid answer or request line, so more input is asked for.
    for (const char* open : {"R", "RTSP/1", "GET_PARAM", "OPTIONS rtsp://h"}) {
        SCOPED_TRACE(open);
        auto q = make(RTSP_PARSER_MESSAGE);
        EXPECT_EQ(feed(q.get(), {open}), RTSP_PARSER_MORE);
    }
    // Some fail before any line end; the others fail on an empty line, a request line without a
    // version, or a method name too long.
    for (const char* refused : {"?", "xy$\x02", " OPTIONS", "HTTP/1.0 200", "\r\n", "GET_PARAMETER rtsp://h/x\r\n",
                                "OPTIONS_THAT_IS_LONGER_THAN_ANY_METHOD_IS"}) {
        SCOPED_TRACE(refused);
        auto q = make(RTSP_PARSER_MESSAGE);
        EXPECT_EQ(feed(q.get(), {refused}), RTSP_ERROR);
    }
}

TEST(RtspParser, RequestMode)
{
    auto p = make(RTSP_PARSER_REQUEST);
    ASSERT_EQ(feed(p.get(), {"OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n"}), RTSP_OK);
    EXPECT_STREQ(rtsp_get_method(p.get()), "OPTIONS");
    EXPECT_STREQ(rtsp_get_uri(p.get()), "rtsp://h/x");
    auto q = make(RTSP_PARSER_REQUEST);
    // A request line with an HTTP version is refused in request mode.
    EXPECT_EQ(feed(q.get(), {"OPTIONS rtsp://h/x HTTP/1.0\r\n\r\n"}), RTSP_ERROR);
}

} // namespace
