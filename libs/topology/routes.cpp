/*
 * Turns the text of the kernel's IPv4 and IPv6 route tables into a sorted list of the default
 * routes that are up, with duplicates removed. read_linux_default_routes loads both files whole
 * and passes their text to parse_linux_default_routes, which goes line by line, splits each line
 * on blanks and picks fields by position. A row that is not a default route is dropped before its
 * later fields are looked at. A fault in a row ends the parse with an error text that names the
 * row, so a caller gets either the full list or no list.
 */
#include "libs/topology/routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"

namespace corvane::topology {
namespace {

// Bit 0 of the flags field (RTF_UP); both tables use the same bit.
constexpr std::uint32_t route_up = 0x0001;

// The views point into the text behind `line`, which must outlive them. A run of blanks is one
// separator, so no field is empty and a blank line gives an empty vector.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        // Blanks at the end of the line leave start == i; without this test they would add an
        // empty field.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// from_chars takes no plus sign, so one is removed first. In base 16 "1F" gives 31, while
// "100000000" overflows and gives nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view text, int base) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up: "0x1F" in base 16 stops at the x and is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Each line with its 1-based number; the last piece after a final newline
// is not a line.
template <class F>
std::expected<void, std::string> for_each_line(std::string_view text, F&& visit) {
    std::size_t row = 0;
    while (!text.empty()) {
        // Counted before the visit, so header and blank lines have numbers too.
        ++row;
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        CORVANE_TRY_VOID(visit(line, row));
    }
    return {};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects 32 digits without colons, two per byte in network order: "fe80..." starts with the bytes
// fe and 80.
std::optional<std::string> ipv6_text(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_digit(hex[2 * i]);
        int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    // inet_ntop gives the RFC 5952 form in lower case.
    char buf[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
}

enum class ReadOutcome { ok, missing };

// Appends to `out`, so the caller passes an empty string. After a failed read, `out` may hold the
// part that was read.
std::expected<ReadOutcome, std::string> read_whole(const std::filesystem::path& path, std::string& out,
                                                   bool missing_ok) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Saved at once, because building the message can change errno.
        int e = errno;
        if (missing_ok && e == ENOENT) return ReadOutcome::missing;
        return std::unexpected(fmt::format("could not read {}: {}", path.string(), sys::os_error_text(e)));
    }
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal came before any data; the read is simply tried again.
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("could not read {}: {}", path.string(), sys::last_os_error_text()));
        }
        // Only 0 means the end. A short read is normal, and files under /proc report size 0, so
        // the size can't be asked for beforehand.
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return ReadOutcome::ok;
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view field, std::string_view label,
                                                        std::size_t row) {
    if (auto v = parse_u32(field, 16)) return *v;
    return std::unexpected(fmt::format("invalid {} on row {}", label, row));
}

std::expected<std::vector<DefaultRouteObservation>, std::string> parse_linux_default_routes(
    std::string_view ipv4_text, const std::string* ipv6_text_in) {
    std::vector<DefaultRouteObservation> routes;

    auto v4 = for_each_line(ipv4_text, [&](std::string_view line, std::size_t row) -> std::expected<void, std::string> {
        auto f = fields_of(line);
        if (f.empty() || f[0] == "Iface") return {};
        // The mask is the eighth field, f[7], so fewer fields can't be indexed.
        if (f.size() < 8) return std::unexpected(fmt::format("malformed IPv4 route row {}", row));
        CORVANE_TRY(auto destination, parse_hex_u32(f[1], "IPv4 route destination", row));
        CORVANE_TRY(auto mask, parse_hex_u32(f[7], "IPv4 route mask", row));
        // Both must be zero: a route for the lower half of the address space also has destination
        // 0, but a nonzero mask.
        if (destination != 0 || mask != 0) return {};
        CORVANE_TRY(auto flags, parse_hex_u32(f[3], "IPv4 route flags", row));
        if ((flags & route_up) == 0) return {};
        CORVANE_TRY(auto gateway, parse_hex_u32(f[2], "IPv4 route gateway", row));
        // The metric is decimal in this table and hexadecimal in the IPv6 one.
        auto metric = parse_u32(f[6], 10);
        if (!metric) return std::unexpected(fmt::format("invalid IPv4 route metric on row {}", row));
        std::uint32_t g = gateway;  // kernel byte order: least significant byte first
        // Example: "026433C6" has the low byte C6 = 198, then 33 = 51, 64 = 100 and 02 = 2, which
        // gives 198.51.100.2.
        routes.push_back({4, std::string(f[0]),
                          fmt::format("{}.{}.{}.{}", g & 0xff, (g >> 8) & 0xff, (g >> 16) & 0xff, (g >> 24) & 0xff),
                          *metric, DefaultRouteSource::linux_proc_ipv4});
        return {};
    });
    if (!v4) return std::unexpected(v4.error());

    if (ipv6_text_in) {
        auto v6 = for_each_line(
            *ipv6_text_in, [&](std::string_view line, std::size_t row) -> std::expected<void, std::string> {
                auto f = fields_of(line);
                if (f.empty()) return {};
                // The interface name is the tenth field, f[9].
                if (f.size() < 10) return std::unexpected(fmt::format("malformed IPv6 route row {}", row));
                // Destination and prefix length are compared as text; only :: with length 00 is a
                // default route.
                if (f[0] != std::string_view("00000000000000000000000000000000") || f[1] != "00") return {};
                CORVANE_TRY(auto flags, parse_hex_u32(f[8], "IPv6 route flags", row));
                if ((flags & route_up) == 0) return {};
                auto next_hop = ipv6_text(f[4]);
                if (!next_hop) return std::unexpected(fmt::format("invalid IPv6 route next hop on row {}", row));
                CORVANE_TRY(auto metric, parse_hex_u32(f[5], "IPv6 route metric", row));
                routes.push_back(
                    {6, std::string(f[9]), std::move(*next_hop), metric, DefaultRouteSource::linux_proc_ipv6});
                return {};
            });
        if (!v6) return std::unexpected(v6.error());
    }

    // unique removes only equal neighbours, so the sort has to come first.
    std::sort(routes.begin(), routes.end());
    routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
    return routes;
}

std::expected<std::vector<DefaultRouteObservation>, std::string> read_linux_default_routes(
    const std::filesystem::path& ipv4_file, const std::filesystem::path& ipv6_file) {
    std::string v4;
    CORVANE_TRY_VOID(read_whole(ipv4_file, v4, false));
    std::string v6;
    CORVANE_TRY(auto r6, read_whole(ipv6_file, v6, true));
    // A null pointer stands for the missing file; an empty file gives the same result, no IPv6
    // routes.
    return parse_linux_default_routes(v4, r6 == ReadOutcome::ok ? &v6 : nullptr);
}

}  // namespace corvane::topology
