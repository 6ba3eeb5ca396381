/*
 * Turns the text of an http or https URL into an HttpUrl and writes it back as text.
 * parse_http_url consumes the text from left to right: scheme, credentials, host, port, path,
 * query, fragment. The host goes to parse_host, which hands bracketed text to parse_ipv6 and puts
 * other text through percent-decoding and IDNA mapping, then through parse_ipv4 if the result ends
 * in a number. A failed step gives the caller an empty optional, not a partly filled HttpUrl.
 * Hosts come back already serialised, and path and credentials are stored encoded, so serialize
 * only joins fields.
 */
#include "libs/records/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <memory>

#include "libs/records/text.hpp"
#include "libs/text/hex.hpp"

namespace corvane::records {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return text::hex_value(c).has_value(); }
// Of a character is_ascii_hex accepts.
unsigned hex_value(char c) { return text::hex_value(c).value_or(0); }

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as a control.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Path percent-encode set: C0 controls, space, '"', '#', '<', '>', '?', '^',
// '`', '{', '}' and every byte above 0x7E.
bool in_path_set(unsigned char b) {
    // '%' is in neither this set nor the userinfo set, so an escape already in the text, such as
    // "%20", passes through instead of becoming "%2520".
    if (b <= 0x1F || b > 0x7E) return true;
    switch (b) {
        case ' ':
        case '"':
        case '#':
        case '<':
        case '>':
        case '?':
        case '^':
        case '`':
        case '{':
        case '}': return true;
        default: return false;
    }
}

// Userinfo percent-encode set: the path set and '/', ':', ';', '=', '@',
// '[' to '^', '|'.
bool in_userinfo_set(unsigned char b) {
    // ':' and '@' have to be escaped in credentials because serialize writes them bare as the
    // separators between username, password and host.
    if (in_path_set(b)) return true;
    switch (b) {
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

void percent_encode_byte(std::string& out, unsigned char b) {
    out += '%';
    out += text::upper_hex_digit(b >> 4);
    out += text::upper_hex_digit(b & 0x0F);
}

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte: the bytes 0xC3
// 0xA9 become "%C3%A9".
std::string percent_encode(std::string_view s, bool (*in_set)(unsigned char)) {
    std::string out;
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (in_set(b))
            percent_encode_byte(out, b);
        else
            out += c;
    }
    return out;
}

// Makes a single pass and does not look at its own output again, so "%2541" gives "%41" and not
// "A". A '%' without two hex digits after it is copied as it stands.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text: in "%41" the size is 3 and i + 2 is 2, which just
        // passes, while "%4" fails and stays literal.
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

// The escaped spellings need their own test because the path loop leaves "%2e" undecoded in its
// buffer.
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
           equals_ignoring_ascii_case(s, "%2e%2e");
}

// ---------------------------------------------------------------- IPv4

// Saturates well above 2^32 so that overflow cannot hide a too-large value.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

// The prefix picks the radix: "0x10" is 16, "010" is 8 and "10" is 10. A digit outside the radix
// gives none, so "08" is not a number here. A lone "0" is too short for the octal branch and is
// read as decimal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // Only a bare "0x" is empty by now, and it counts as zero.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_ascii_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Capping after each digit keeps the next multiplication in range: at most 2^40 * 16 + 15,
        // which fits in 64 bits however long the input is.
        if (value > ipv4_number_cap) value = ipv4_number_cap;
    }
    return value;
}

// The result has at least one entry, so callers may use back() without a check; "a." gives "a" and
// "". The entries are views into s and must not outlive its buffer.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is allowed, so "1.2.3.4." is judged by its "4". A domain that is entirely
    // empty has no last label to judge.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        // All-digit labels count even when they are not valid numbers. "09" fails as octal, but
        // reporting it as a number sends the host to parse_ipv4, which refuses it, instead of
        // letting it pass as a domain name.
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With n parts the last has 5 - n bytes: 2^32 for one part, 65536 for three, 256 for four. The
    // part count was bounded above, so the shift stays between 8 and 32.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    // The leading parts are at most 255 and the last is below its limit, so the shifted values
    // occupy separate bytes and the sum acts as a bitwise or.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---------------------------------------------------------------- IPv6

std::optional<std::string> parse_ipv6(std::string_view s) {
    // Pieces start at zero, which matters later: the slots skipped by "::" are never written and
    // must read as zero.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    // Index of the piece just after the "::", and also the mark that one was seen, since a second
    // would be ambiguous.
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Gives -1 past the end, so the lookahead below needs no bounds checks of its own.
    auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        // A colon at the start of a piece is the second one of "::", because the first was
        // consumed after the previous piece.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
            value = value * 16 + hex_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hex, but the dot shows they begin a dotted IPv4 tail, so
            // step back and read them again as decimal. The tail fills two pieces, hence the limit
            // of 6 on the index.
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    unsigned digit = static_cast<unsigned>(at(p) - '0');
                    // v4 is empty until the first digit, which tells "0" apart from "01": a digit
                    // after a leading zero is refused.
                    if (!v4)
                        v4 = digit;
                    else if (*v4 == 0)
                        return std::nullopt;
                    else
                        v4 = *v4 * 10 + digit;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a piece, the first in the high byte: "1.2" becomes
                // 0x0102. The index therefore moves on only after the second and fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single trailing colon, as in "1:", promises a piece that never comes.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces after "::" to the end, last one first. For "1::2" the array holds 1, 0, 2
    // with compress 2 and piece 3, so one swap exchanges slots 2 and 7 and leaves the zeros in
    // between. Without "::" all eight pieces must be present.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> run_start;
    // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
    // lets the first of two equal runs win.
    std::size_t run_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (run_start == i) {
            // A piece before the run has already written its own colon, so only one more is
            // needed: "1:" and ":" make "1::". At index 0 both must be written here.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        unsigned v = address[i];
        // The body runs at least once, so a zero piece outside the run prints as "0". Leading
        // zeros are never produced.
        do {
            hex.insert(hex.begin(), text::lower_hex_digit(v & 0xF));
            v >>= 4;
        } while (v);
        out += hex;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------- domains

struct IdnaCloser {
    void operator()(UIDNA* p) const { uidna_close(p); }
};

// UTS #46 ToASCII as the URL Standard asks: non-transitional, CheckBidi and
// CheckJoiners on; hyphen placement and DNS lengths not checked.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // Opened once, on first use, and kept for the life of the process. If opening fails, the null
    // result is kept too and every later call returns none.
    static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &err);
        return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(err) ? p : nullptr);
    }();
    if (!idna) return std::nullopt;
    // A first guess at the size. If it is too small, ICU reports the length it needs and the
    // second attempt uses that.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t len = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(len) + 1, '\0');
            continue;
        }
        if (U_FAILURE(err)) return std::nullopt;
        constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                          UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // info.errors is separate from err: a disallowed character is reported only here while the
        // call itself succeeds. The masked bits are the length, hyphen and empty label checks.
        if ((info.errors & ~ignored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(len));
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Needed because the mapping runs without UIDNA_USE_STD3_RULES and so lets ASCII punctuation
// through. '%' is included since decoding happens once: a host written "%2541" arrives as "%41"
// and is refused.
bool is_forbidden_domain_byte(unsigned char b) {
    if (b <= 0x20 || b == 0x7F) return true;
    switch (b) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Decoding comes before the mapping so that escaped UTF-8 is mapped like plain text, and the
// forbidden bytes are tested last because both steps can produce them: "a%2Fb" decodes to "a/b"
// and fails.
std::optional<std::string> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::nullopt;
    for (char c : *ascii)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere are dropped.
    while (!text.empty() && is_c0_control_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_control_or_space(text.back())) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    std::string_view s = input;

    HttpUrl url;
    // Scheme.
    if (s.empty() || !is_ascii_alpha(s[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
        ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    for (char c : s.substr(0, i)) url.scheme += ascii_lower(c);
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    s.remove_prefix(i + 1);

    // Special schemes accept any run of slashes and backslashes here.
    while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);

    // Authority: up to the first '/', '\', '?' or '#'; credentials end at
    // its last '@'.
    std::size_t auth_end = s.find_first_of("/\\?#");
    if (auth_end == std::string_view::npos) auth_end = s.size();
    std::string_view authority = s.substr(0, auth_end);
    std::string_view rest = s.substr(auth_end);
    // Taking the last '@' means "a@b@host" has the host "host" and the username "a%40b".
    std::size_t at_sign = authority.rfind('@');
    if (at_sign != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at_sign);
        authority.remove_prefix(at_sign + 1);
        if (authority.empty()) return std::nullopt;
        // Earlier '@'s belong to the credentials and are encoded like them.
        std::size_t colon = credentials.find(':');
        url.username = percent_encode(credentials.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos)
            url.password = percent_encode(credentials.substr(colon + 1), in_userinfo_set);
    }

    // Host and port: the port follows the first ':' outside brackets.
    std::size_t port_sep = std::string_view::npos;
    // Colons inside an IPv6 literal are not port separators: "[::1]:8080" splits at the colon
    // after the bracket.
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
        char c = authority[k];
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
        if (c == ':' && !in_brackets) {
            port_sep = k;
            break;
        }
    }
    std::string_view host_text = authority.substr(0, port_sep);
    if (host_text.empty()) return std::nullopt;
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    if (port_sep != std::string_view::npos) {
        std::string_view port_text = authority.substr(port_sep + 1);
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c)) return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Testing after each digit stops a long run of digits from overflowing port.
            if (port > 65535) return std::nullopt;
        }
        std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
        if (!port_text.empty() && port != default_port) url.port = static_cast<std::uint16_t>(port);
    }

    // Path, then query and fragment.
    std::size_t path_end = rest.find_first_of("?#");
    if (path_end == std::string_view::npos) path_end = rest.size();
    std::string_view path = rest.substr(0, path_end);
    if (!path.empty()) path.remove_prefix(1);  // the separator that ended the authority
    std::string buffer;
    // Runs one step past the last character so that the final segment is flushed as well. An empty
    // path therefore yields one empty segment, and serialize writes "/" for it.
    for (std::size_t k = 0;; ++k) {
        bool end = k == path.size();
        if (end || path[k] == '/' || path[k] == '\\') {
            // ".." drops the previous segment, and at the root it drops nothing. When a dot
            // segment comes last, an empty segment is added to keep the trailing slash: "/a/b/.."
            // becomes "/a/".
            if (is_double_dot(buffer)) {
                if (!url.path.empty()) url.path.pop_back();
                if (end) url.path.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (end) url.path.emplace_back();
            } else {
                url.path.push_back(buffer);
            }
            buffer.clear();
            if (end) break;
            continue;
        }
        auto b = static_cast<unsigned char>(path[k]);
        if (in_path_set(b))
            percent_encode_byte(buffer, b);
        else
            buffer += path[k];
    }
    std::string_view tail = rest.substr(path_end);
    if (!tail.empty() && tail.front() == '?') {
        std::size_t hash = tail.find('#');
        // A lone "?" stores an empty query rather than none, so serialize writes the "?" back. The
        // fragment behaves the same way.
        url.query = std::string(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
        tail = hash == std::string_view::npos ? std::string_view{} : tail.substr(hash);
    }
    if (!tail.empty() && tail.front() == '#') url.fragment = std::string(tail.substr(1));
    return url;
}

std::string HttpUrl::serialize() const {
    std::string out = scheme + "://";
    // The '@' is also written when only a password is set, giving ":password@".
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += '@';
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    for (const auto& segment : path) out += "/" + segment;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace corvane::records
