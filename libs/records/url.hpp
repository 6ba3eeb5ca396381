#pragma once
// URL Standard (WHATWG) parsing and serialisation, for absolute URLs of the
// http and https schemes only: the management link of a device is refused
// unless it is one of those, so other schemes are not parsed further.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::records {

struct HttpUrl {
    std::string scheme;                   // "http" or "https"
    std::string username;                 // percent-encoded
    std::string password;                 // percent-encoded
    std::string host;                     // serialised: domain, dotted IPv4, or bracketed IPv6
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    std::vector<std::string> path;        // percent-encoded segments
    std::optional<std::string> query;     // as it stood, without the '?'
    std::optional<std::string> fragment;  // as it stood, without the '#'

    // The URL Standard's serialisation (query and fragment included).
    std::string serialize() const;
};

// Parses text as an absolute URL with no base. Returns none when the text does
// not parse or its scheme is not http or https.
std::optional<HttpUrl> parse_http_url(std::string_view text);

}  // namespace corvane::records
