/*
 * Cuts a multipart/form-data body into parts and hands them to a sink while the body is still
 * arriving. boundary_of takes the boundary from the Content-Type, and the Reader built on it
 * appends each fed piece to buffer_ and lets run() work through it. run() goes from the preamble
 * to the text after a boundary, then through headers and body and back to the next boundary, until
 * the closing one. State and leftover bytes survive between calls, so a piece may end anywhere.
 * finish() must follow the last feed(), since only it notices a body that was cut short. read_all
 * does all this for a body already in memory.
 */
#include "web/core/multipart.hpp"

#include <algorithm>

#include "libs/text/utf8.hpp"

namespace corvane::web::multipart {
namespace {

// Spaces and tabs allowed after a boundary before its line ends.
constexpr std::size_t max_padding = 64;

// Changes ASCII letters only and ignores the locale, so header names compare the same everywhere.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_token_char(char c) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so <= 32) or unsigned (>=
    // 127).
    if (c <= 32 || c >= 127) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Header parameters ("; name=value" or "; name=\"quoted\""), after the first
// item. Names in lower case; false on a malformed list.
bool parse_parameters(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
    // The text must start at a ";" or be blank. For `; Name="a\"b"` the result is the pair name
    // and a"b. Repeated names are all kept in order, and out may already hold some pairs when the
    // result is false.
    std::size_t i = 0;
    const auto skip_space = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    while (true) {
        skip_space();
        if (i == text.size()) return true;
        // Also catches stray text after a value: in `; a=b c` the loop comes back here at "c" and
        // fails.
        if (text[i] != ';') return false;
        ++i;
        skip_space();
        if (i == text.size()) return true;  // a trailing ";" is harmless
        std::string name;
        while (i < text.size() && is_token_char(text[i]) && text[i] != '=') name.push_back(lower(text[i++]));
        if (name.empty()) return false;
        skip_space();
        if (i == text.size() || text[i] != '=') return false;
        ++i;
        skip_space();
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. The bounds check keeps a backslash at the very end from reading past
                // the text; the value is then unclosed and fails.
                if (c == '\\' && i < text.size()) {
                    value.push_back(text[i++]);
                    continue;
                }
                value.push_back(c);
            }
            if (!closed) return false;
        } else {
            while (i < text.size() && text[i] != ';' && text[i] != ' ' && text[i] != '\t') value.push_back(text[i++]);
            // An empty value is accepted only in quotes: `name=""` passes, `name=` does not.
            if (value.empty()) return false;
        }
        out.emplace_back(std::move(name), std::move(value));
    }
}

// Text that is not valid UTF-8 goes through lossy_utf8 instead of failing the part.
std::string as_text(std::string_view bytes) {
    return text::is_valid_utf8(bytes) ? std::string(bytes) : text::lossy_utf8(bytes);
}

}  // namespace

std::expected<std::string, std::string> boundary_of(std::string_view content_type) {
    const auto invalid = std::unexpected(std::string(invalid_boundary));
    // Without a semicolon this is npos, and substr(0, npos) below is the whole text, so the type
    // is still compared before the missing parameter is refused.
    const std::size_t semicolon = content_type.find(';');
    if (!equal_ignoring_case(trim(content_type.substr(0, semicolon)), "multipart/form-data")) return invalid;
    if (semicolon == std::string_view::npos) return invalid;
    std::vector<std::pair<std::string, std::string>> params;
    if (!parse_parameters(content_type.substr(semicolon), params)) return invalid;
    for (const auto& [name, value] : params) {
        // The first boundary parameter decides; a later one is not looked at.
        if (name != "boundary") continue;
        if (value.empty() || value.size() > 70) return invalid;
        // Only 32 to 126 may pass, so the boundary can hold no line break that would confuse the
        // delimiter built from it.
        for (char c : value)
            if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) return invalid;
        return value;
    }
    return invalid;
}

std::expected<Reader, std::string> Reader::for_content_type(std::string_view content_type) {
    auto boundary = boundary_of(content_type);
    if (!boundary) return std::unexpected(std::move(boundary.error()));
    return Reader(std::move(*boundary));
}

// The body may open with the boundary itself: a line break is assumed before
// it, so the first delimiter looks like every other one.
Reader::Reader(std::string boundary) : delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

// Failure is final: feed() and finish() repeat the error from here on. Clearing the buffer
// invalidates the views run() holds into it, so callers must return at once.
std::expected<void, std::string> Reader::fail() {
    state_ = State::failed;
    buffer_.clear();
    buffer_.shrink_to_fit();
    return std::unexpected(std::string(malformed_text));
}

std::expected<void, std::string> Reader::feed(std::string_view bytes, Sink& sink) {
    if (state_ == State::failed) return std::unexpected(std::string(malformed_text));
    // Input after the closing boundary or after a stop is dropped and counts as success.
    if (stopped_ || state_ == State::done) return {};
    // Appended before the search because a delimiter may be split between two pieces.
    buffer_.append(bytes);
    return run(sink, false);
}

std::expected<void, std::string> Reader::finish(Sink& sink) {
    if (state_ == State::failed) return std::unexpected(std::string(malformed_text));
    if (stopped_ || state_ == State::done) return {};
    if (auto r = run(sink, true); !r) return r;
    if (stopped_ || state_ == State::done) return {};
    // Still waiting for a boundary, headers or content: the body ended too early. An empty body
    // ends here too, in the preamble state.
    return fail();
}

// The block comes without its final blank line. Each line must be a token, a colon and a value, so
// a folded continuation line starting with a space fails the whole block. Headers other than the
// two used are checked for this form and dropped.
bool Reader::parse_headers(std::string_view block, PartHeaders& out) const {
    std::size_t count = 0;
    while (!block.empty()) {
        const std::size_t end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
        // Counts before comparing, so the 32nd line still passes and the 33rd fails.
        if (++count > max_headers) return false;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const std::string_view name = line.substr(0, colon);
        for (char c : name)
            if (!is_token_char(c)) return false;
        const std::string_view value = trim(line.substr(colon + 1));
        if (equal_ignoring_case(name, "content-disposition")) {
            const std::size_t semicolon = value.find(';');
            if (!equal_ignoring_case(trim(value.substr(0, semicolon)), "form-data")) return false;
            std::vector<std::pair<std::string, std::string>> params;
            if (semicolon != std::string_view::npos && !parse_parameters(value.substr(semicolon), params)) return false;
            // The first name and filename win over later ones, whereas a repeated Content-Type
            // header overwrites the earlier value.
            for (auto& [param, text] : params) {
                if (param == "name" && !out.name) out.name = as_text(text);
                if (param == "filename" && !out.filename) out.filename = as_text(text);
            }
        } else if (equal_ignoring_case(name, "content-type")) {
            out.content_type = as_text(value);
        }
    }
    return true;
}

std::expected<void, std::string> Reader::run(Sink& sink, bool at_end) {
    // The end of the body changes nothing here: finish() judges what is left.
    (void)at_end;
    // The longest tail that could be an unfinished delimiter. With boundary "XY" the delimiter is
    // the 6 bytes "\r\n--XY", so 5 are held back.
    const std::size_t keep = delimiter_.size() - 1;
    std::size_t at = 0;  // consumed bytes of buffer_
    // A stop by the sink is not an error. As in fail(), the views into buffer_ are dead
    // afterwards.
    const auto stop = [&]() -> std::expected<void, std::string> {
        stopped_ = true;
        buffer_.clear();
        return {};
    };
    while (true) {
        // Taken anew on each turn because at has moved. buffer_ is erased only just before
        // returning, so rest stays valid within a turn.
        const std::string_view rest = std::string_view(buffer_).substr(at);
        switch (state_) {
            case State::preamble: {
                const std::size_t found = rest.find(delimiter_);
                if (found == std::string_view::npos) {
                    // Text before the first boundary is thrown away, except for the tail that may
                    // begin a delimiter.
                    if (rest.size() > keep) at += rest.size() - keep;
                    buffer_.erase(0, at);
                    return {};
                }
                at += found + delimiter_.size();
                state_ = State::after_boundary;
                break;
            }
            case State::after_boundary: {
                // One byte cannot tell the closing "--" from a line break or padding.
                if (rest.size() < 2) {
                    buffer_.erase(0, at);
                    return {};
                }
                if (rest.starts_with("--")) {
                    state_ = State::done;
                    buffer_.clear();
                    return {};
                }
                std::size_t pad = 0;
                while (pad < rest.size() && (rest[pad] == ' ' || rest[pad] == '\t')) ++pad;
                // Checked before waiting for more input, so endless padding cannot grow the
                // buffer.
                if (pad > max_padding) return fail();
                // The line break may be incomplete: for " \r" pad is 1, and 1 + 2 exceeds the 2
                // bytes present, so wait.
                if (pad + 2 > rest.size()) {
                    buffer_.erase(0, at);
                    return {};
                }
                if (rest.substr(pad, 2) != "\r\n") return fail();
                at += pad + 2;
                state_ = State::headers;
                break;
            }
            case State::headers: {
                std::size_t block_end;
                std::size_t skip;
                // A part without headers. The boundary's own line break is already consumed, so
                // the search for a double break would miss this single one.
                if (rest.starts_with("\r\n")) {
                    block_end = 0;
                    skip = 2;
                } else {
                    block_end = rest.find("\r\n\r\n");
                    if (block_end == std::string_view::npos) {
                        // Limits what is buffered while the end of the block has not arrived.
                        if (rest.size() > max_header_bytes) return fail();
                        buffer_.erase(0, at);
                        return {};
                    }
                    // Steps over the blank line too: "A: b\r\n\r\n" has block_end 4 and skip 8.
                    skip = block_end + 4;
                }
                // Needed besides the check above for an oversized block whose end is already in
                // the buffer.
                if (block_end > max_header_bytes) return fail();
                PartHeaders headers;
                if (!parse_headers(rest.substr(0, block_end), headers)) return fail();
                at += skip;
                state_ = State::body;
                if (!sink.part_begin(headers)) return stop();
                break;
            }
            case State::body: {
                const std::size_t found = rest.find(delimiter_);
                if (found == std::string_view::npos) {
                    if (rest.size() > keep) {
                        // With 20 bytes and keep at 5, 15 are certainly content and go out; the
                        // last 5 wait for the next piece.
                        const std::size_t emit = rest.size() - keep;
                        if (!sink.part_data(rest.substr(0, emit))) return stop();
                        at += emit;
                    }
                    buffer_.erase(0, at);
                    return {};
                }
                // A delimiter right at the start means no content is left, and the sink gets no
                // empty piece.
                if (found > 0 && !sink.part_data(rest.substr(0, found))) return stop();
                at += found + delimiter_.size();
                state_ = State::after_boundary;
                // The part ends before the text after the delimiter is checked, so a sink may see
                // part_end and the reading still fail.
                if (!sink.part_end()) return stop();
                break;
            }
            case State::done:
            case State::failed: buffer_.clear(); return {};
        }
    }
}

std::expected<std::vector<Part>, std::string> read_all(std::string_view content_type, std::string_view body) {
    struct Collect : Sink {
        std::vector<Part> parts;
        bool part_begin(const PartHeaders& headers) override {
            parts.push_back(Part{headers, {}});
            return true;
        }
        bool part_data(std::string_view bytes) override {
            // run() sends content only after part_begin, so parts is not empty here.
            parts.back().data.append(bytes);
            return true;
        }
        bool part_end() override { return true; }
    };
    auto reader = Reader::for_content_type(content_type);
    if (!reader) return std::unexpected(std::move(reader.error()));
    Collect sink;
    // On an error the parts collected so far are discarded with the sink.
    if (auto r = reader->feed(body, sink); !r) return std::unexpected(std::move(r.error()));
    if (auto r = reader->finish(sink); !r) return std::unexpected(std::move(r.error()));
    // The move is needed: a member of a local object is not moved from implicitly on return.
    return std::move(sink.parts);
}

}  // namespace corvane::web::multipart
