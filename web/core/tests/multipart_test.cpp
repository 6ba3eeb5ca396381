// The streaming multipart reader: a browser-shaped body read whole and in
// every split, the malformed-body table, early stops, and the boundary rules.

#include "web/core/multipart.hpp"

#include <gtest/gtest.h>

namespace corvane::web::multipart {
namespace {

// The boundary itself starts with four hyphens. A delimiter line puts two more in front, which is
// why dashes below has six.
constexpr std::string_view multipart_type = "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW";
constexpr std::string_view dashes = "------WebKitFormBoundary7MA4YWxkTrZu0gW";

// Builds three parts: a plain field, a file whose content imitates a delimiter, and a file input
// with nothing in it. expected_parts() must be changed together with this body.
std::string browser_body() {
    std::string b;
    b += std::string(dashes) + "\r\n";
    b += "Content-Disposition: form-data; name=\"csrf_token\"\r\n\r\n";
    b += "tok+en/==\r\n";
    b += std::string(dashes) + "\r\n";
    b += "Content-Disposition: form-data; name=\"mib_files\"; filename=\"A-MIB.mib\"\r\n";
    b += "Content-Type: application/octet-stream\r\n\r\n";
    // The content holds two near misses. "\r\n--not" matches only the first hyphens, and the 20
    // characters "------WebKitFormBoun" match a real delimiter until "END" follows. A reader that
    // has held these bytes back as a possible delimiter must still hand them on as data.
    b += "A-MIB DEFINITIONS ::= BEGIN\r\n--not a boundary\r\n\r\n" + std::string(dashes.substr(0, 20)) + "END\r\n";
    // This line break belongs to the delimiter, not to the file, so the content keeps exactly one
    // "\r\n" of its own after "END".
    b += "\r\n" + std::string(dashes) + "\r\n";
    b += "Content-Disposition: form-data; name=\"mib_files\"; filename=\"\"\r\n\r\n";
    // The blank line that ends the headers is followed at once by the delimiter's own line break,
    // so the part has zero bytes of data. The trailing "--" makes this the closing delimiter.
    b += "\r\n" + std::string(dashes) + "--\r\n";
    return b;
}

// The third part has a filename that is present but empty, which must stay distinct from the first
// part's std::nullopt, where no filename parameter was sent.
std::vector<Part> expected_parts() {
    return {
        Part{{"csrf_token", std::nullopt, std::nullopt}, "tok+en/=="},
        Part{{"mib_files", "A-MIB.mib", "application/octet-stream"},
             "A-MIB DEFINITIONS ::= BEGIN\r\n--not a boundary\r\n\r\n" + std::string(dashes.substr(0, 20)) + "END\r\n"},
        Part{{"mib_files", "", std::nullopt}, ""},
    };
}

// Rebuilds the parts from the callbacks and logs the order in which they came. The number of
// "data" events depends on how the body was cut, so tests that split the body compare only parts.
struct Collect : Sink {
    std::vector<Part> parts;
    std::vector<std::string> events;
    int stop_at = -1;  // stop when this many events were seen
    // Each callback logs its event before asking, so the event that brings the count to stop_at is
    // itself recorded and is the one that returns false. A negative stop_at never stops.
    bool go() { return stop_at < 0 || static_cast<int>(events.size()) < stop_at; }
    bool part_begin(const PartHeaders& headers) override {
        parts.push_back(Part{headers, {}});
        events.push_back("begin");
        return go();
    }
    bool part_data(std::string_view bytes) override {
        // An empty part shows up as "begin" directly followed by "end"; the reader must not report
        // it with an empty piece.
        EXPECT_FALSE(bytes.empty());
        parts.back().data.append(bytes);
        events.push_back("data");
        return go();
    }
    bool part_end() override {
        events.push_back("end");
        return go();
    }
};

TEST(Multipart, ReadsABrowserBodyWhole) {
    auto parts = read_all(multipart_type, browser_body());
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(*parts, expected_parts());
}

TEST(Multipart, EverySplitOfTheBodyGivesTheSameParts) {
    const std::string body = browser_body();
    // The range includes both 0 and body.size(), so an empty first piece and an empty second piece
    // are fed too. The other cuts fall inside every delimiter, header and line break in turn.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        auto reader = Reader::for_content_type(multipart_type);
        ASSERT_TRUE(reader);
        Collect sink;
        ASSERT_TRUE(reader->feed(std::string_view(body).substr(0, cut), sink)) << cut;
        ASSERT_TRUE(reader->feed(std::string_view(body).substr(cut), sink)) << cut;
        ASSERT_TRUE(reader->finish(sink)) << cut;
        EXPECT_EQ(sink.parts, expected_parts()) << cut;
    }
    // And byte by byte.
    auto reader = Reader::for_content_type(multipart_type);
    Collect sink;
    // The view points at the loop variable, which is overwritten by the next byte. Whatever the
    // reader holds back between calls, such as half a delimiter, must therefore be its own copy.
    for (char c : body) ASSERT_TRUE(reader->feed(std::string_view(&c, 1), sink));
    ASSERT_TRUE(reader->finish(sink));
    EXPECT_EQ(sink.parts, expected_parts());
    EXPECT_TRUE(reader->complete());
}

// Each case breaks one rule, and all of them must end in the same malformed_text, whether the
// fault shows up in the middle of the body or only because the body ends too soon.
TEST(Multipart, MalformedBodies) {
    const std::string header = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
    const std::string open = std::string(dashes) + "\r\n";
    // The leading line break is part of the closing delimiter, so the cases can append it directly
    // to their content "d".
    const std::string close = "\r\n" + std::string(dashes) + "--";
    const std::pair<std::string, std::string> cases[] = {
        {"empty", ""},
        {"no boundary at all", "hello"},
        {"unterminated part", open + header + "data"},
        {"no close delimiter", open + header + "data\r\n" + std::string(dashes) + "\r\n"},
        {"garbage after boundary", std::string(dashes) + "x\r\n" + header + "d" + close},
        {"header without colon", open + "Content-Disposition form-data\r\n\r\nd" + close},
        {"header block never ends", open + "X-A: " + std::string(max_header_bytes + 10, 'a')},
        {"too many headers", open +
                                 [] {
                                     std::string h;
                                     // The "<=" is deliberate: it writes max_headers + 1 headers,
                                     // one more than the limit allows. They are short, so that the
                                     // count is what gets tested and not the size of the block.
                                     for (std::size_t i = 0; i <= max_headers; ++i)
                                         h += "X-" + std::to_string(i) + ": v\r\n";
                                     return h + "\r\n";
                                 }() +
                                 "d" + close},
        {"not form-data", open + "Content-Disposition: attachment; name=\"a\"\r\n\r\nd" + close},
        {"unclosed quote", open + "Content-Disposition: form-data; name=\"a\r\n\r\nd" + close},
        {"folded header", open + "Content-Disposition: form-data;\r\n name=\"a\"\r\n\r\nd" + close},
    };
    for (const auto& [what, body] : cases) {
        auto parts = read_all(multipart_type, body);
        // Must be an ASSERT, since the next line reads error(), which is valid only on a refused
        // result.
        ASSERT_FALSE(parts) << what;
        EXPECT_EQ(parts.error(), malformed_text) << what;
    }
}

TEST(Multipart, EdgesThatAreWellFormed) {
    // The string ends with the blank line that closes the header block. Appending "\r\n" and a
    // delimiter straight after it, as the second part below does, gives a part without data.
    const std::string header = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
    // A preamble, transport padding, no headers at all, an epilogue.
    const std::string body = "preamble text\r\n" + std::string(dashes) + " \t\r\n\r\nno headers\r\n" +
                             std::string(dashes) + "\r\n" + header + "\r\n" + std::string(dashes) + "--epilogue";
    auto parts = read_all(multipart_type, body);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 2u);
    // The blank line comes right after the padded delimiter line, so the header block is empty and
    // the headers keep their default values. A part without a name is thus not an error at this
    // level.
    EXPECT_EQ((*parts)[0], (Part{{}, "no headers"}));
    EXPECT_EQ((*parts)[1], (Part{{"a", std::nullopt, std::nullopt}, ""}));
    // Quoted names with escapes, parameters in any case, a name of non-UTF-8 bytes.
    const std::string quoted = std::string(dashes) +
                               "\r\ncontent-disposition: form-data; NAME=\"a\\\"b\"; filename=\"x\xff.mib\"\r\n\r\nd" +
                               "\r\n" + std::string(dashes) + "--";
    auto q = read_all(multipart_type, quoted);
    ASSERT_TRUE(q) << q.error();
    // Inside the quotes, backslash and quote stand for a plain quote and do not end the value. The
    // upper-case NAME is accepted as the name parameter.
    EXPECT_EQ((*q)[0].headers.name, "a\"b");
    // The byte ff can't occur in UTF-8, so it is replaced by U+FFFD, whose encoding is ef bf bd;
    // the rest of the filename is kept.
    EXPECT_EQ((*q)[0].headers.filename, "x\xef\xbf\xbd.mib");
}

TEST(Multipart, TheSinkStopsTheReadingAtOnce) {
    const std::string body = browser_body();
    auto reader = Reader::for_content_type(multipart_type);
    Collect sink;
    sink.stop_at = 4;  // begin, data, end of the token, then the file's begin
    ASSERT_TRUE(reader->feed(body, sink));
    EXPECT_TRUE(reader->stopped());
    // The token's content counts as a single "data" event here because the whole body was fed in
    // one call.
    EXPECT_EQ(sink.events, (std::vector<std::string>{"begin", "data", "end", "begin"}));
    // After a stop, further input is accepted and ignored. These bytes would be out of place in
    // the middle of a part, yet they give neither an error nor an event.
    ASSERT_TRUE(reader->feed("anything at all", sink));
    EXPECT_TRUE(reader->finish(sink)) << "a stopped reading is not a malformed body";
    EXPECT_EQ(sink.events.size(), 4u);
}

TEST(Multipart, LargeContentStreamsWithoutBeingHeld) {
    // 4 MiB of content in 64 KiB pieces: the reader hands it on as it comes.
    auto reader = Reader::for_content_type(multipart_type);
    // Counts instead of storing, so the test itself doesn't keep the 4 MiB either.
    struct Count : Sink {
        std::size_t bytes = 0, pieces = 0;
        bool part_begin(const PartHeaders&) override { return true; }
        bool part_data(std::string_view b) override {
            bytes += b.size();
            ++pieces;
            return true;
        }
        bool part_end() override { return true; }
    } sink;
    ASSERT_TRUE(reader->feed(std::string(dashes) + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n", sink));
    // Each '\r' could be the start of a delimiter's line break until the next byte is seen, and
    // the last one of a piece can be decided only by the following feed. A reader that drops or
    // doubles such a held byte fails the exact sum below.
    const std::string piece(65'536, '\r');  // line breaks that never become a boundary
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(reader->feed(piece, sink));
    ASSERT_TRUE(reader->feed("\r\n" + std::string(dashes) + "--", sink));
    ASSERT_TRUE(reader->finish(sink));
    // 64 pieces of 65,536 bytes make 4,194,304. The "\r\n" of the closing delimiter is not
    // counted, although it follows a run of '\r'.
    EXPECT_EQ(sink.bytes, 64u * 65'536u);
    // A lower bound only: the reader may cut a piece further, but it must not collect several
    // pieces into one call.
    EXPECT_GE(sink.pieces, 64u);
}

TEST(Boundary, ContentTypeTable) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data; charset=utf-8; boundary=x", "x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"", std::nullopt},
    };
    // A type with no expected boundary must be refused with invalid_boundary, whether the
    // parameter is absent, empty, or attached to another media type.
    for (const auto& [type, boundary] : cases) {
        auto b = boundary_of(type);
        if (boundary) {
            ASSERT_TRUE(b) << type;
            EXPECT_EQ(*b, *boundary);
        } else {
            ASSERT_FALSE(b) << type;
            EXPECT_EQ(b.error(), invalid_boundary);
        }
    }
    // 70 characters is the longest boundary accepted; the next line shows that 71 is refused.
    EXPECT_TRUE(boundary_of("multipart/form-data; boundary=" + std::string(70, 'b')));
    EXPECT_FALSE(boundary_of("multipart/form-data; boundary=" + std::string(71, 'b')));
}

}  // namespace
}  // namespace corvane::web::multipart
