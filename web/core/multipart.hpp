#pragma once
// A streaming multipart/form-data reader. The body is fed in pieces as it
// arrives; parts come out one after another, their content in pieces too, so
// a consumer can refuse an upload at its first offending part without having
// received the rest. Nothing is buffered beyond one part's header block and
// the few bytes that could be the start of a boundary.
//
//   auto reader = multipart::Reader::for_content_type(content_type);
//   if (!reader) return plain_text(400, reader.error());    // boundary text
//   for each arriving piece:  if (auto r = reader->feed(piece, sink); !r) ...  // error text
//   at the end of the body:   reader->finish(sink)
//
// The sink returns false to stop; the reader then ignores further input.
// Every failure of the reader has one text, malformed_text (the route's body limit
// and a lost connection are reported by the caller with the same text).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::web::multipart {

inline constexpr std::string_view invalid_boundary = "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view malformed_text = "Error parsing `multipart/form-data` request";

// Bounds of one part's header block.
inline constexpr std::size_t max_header_bytes = 8'192;
inline constexpr std::size_t max_headers = 32;

struct PartHeaders {
    // From Content-Disposition: form-data; name="..."; filename="..." (absent
    // when the parameter is absent; an empty value stays an empty text).
    std::optional<std::string> name;
    std::optional<std::string> filename;
    // The part's Content-Type header as sent.
    std::optional<std::string> content_type;
    friend bool operator==(const PartHeaders&, const PartHeaders&) = default;
};

class Sink {
public:
    virtual ~Sink() = default;
    // A new part begins. False stops the reading.
    virtual bool part_begin(const PartHeaders& headers) = 0;
    // The next piece of the current part's content (possibly empty pieces are
    // never sent). False stops the reading.
    virtual bool part_data(std::string_view bytes) = 0;
    // The current part is complete. False stops the reading.
    virtual bool part_end() = 0;
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type (type
// compared without regard to case; the boundary may be quoted; 1 to 70
// characters), or invalid_boundary.
[[nodiscard]] std::expected<std::string, std::string> boundary_of(std::string_view content_type);

class Reader {
public:
    [[nodiscard]] static std::expected<Reader, std::string> for_content_type(std::string_view content_type);
    explicit Reader(std::string boundary);

    // Feeds the next bytes of the body. An error is malformed_text.
    std::expected<void, std::string> feed(std::string_view bytes, Sink& sink);
    // The body ended: an error unless the closing boundary was seen (or the
    // sink stopped the reading).
    std::expected<void, std::string> finish(Sink& sink);

    // The closing boundary has been read.
    [[nodiscard]] bool complete() const { return state_ == State::done; }
    // The sink asked to stop.
    [[nodiscard]] bool stopped() const { return stopped_; }

private:
    enum class State { preamble, after_boundary, headers, body, done, failed };
    std::expected<void, std::string> run(Sink& sink, bool at_end);
    std::expected<void, std::string> fail();
    bool parse_headers(std::string_view block, PartHeaders& out) const;

    std::string delimiter_;  // "\r\n--" + boundary
    std::string buffer_;
    std::size_t header_count_ = 0;
    State state_ = State::preamble;
    bool stopped_ = false;
};

// A whole part, for small bodies and tests.
struct Part {
    PartHeaders headers;
    std::string data;
    friend bool operator==(const Part&, const Part&) = default;
};

// Reads a complete body at once.
[[nodiscard]] std::expected<std::vector<Part>, std::string> read_all(std::string_view content_type,
                                                                     std::string_view body);

}  // namespace corvane::web::multipart
