#include "libs/oui/download.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "libs/curl/easy.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::oui {
namespace {

// Set when a callback stops the transfer; it takes precedence over the
// client's own error for that transfer.
enum class Stop { none, untrusted, too_large };

struct Transfer {
    CURL* curl = nullptr;
    std::string_view trusted_prefix;
    std::uint64_t limit = 0;
    std::string body;
    std::uint64_t body_bytes = 0;  // bytes read, also those past the limit that were not kept
    // Of the response whose headers are arriving.
    int status = 0;
    bool has_location = false;
    std::optional<std::uint64_t> content_length;
    Stop stop = Stop::none;
};

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string_view trim_http_space(std::string_view s) { return text::trim_ascii(s, " \t\r\n"); }

// A plain decimal number: one optional leading plus sign, digits only, no overflow.
std::optional<std::uint64_t> plain_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The requested address up to and including the slash after the host.
std::string_view origin_prefix(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return url;
    const auto slash = url.find('/', scheme_end + 3);
    return slash == std::string_view::npos ? url : url.substr(0, slash + 1);
}

bool trusted_address(CURL* curl, std::string_view prefix) {
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
        return false;
    }
    return std::string_view(url).starts_with(prefix);
}

// The final response's checks run when its headers are complete, so that a
// refused response's body is never read: the address first, then the
// declared length.
bool final_response_checks(Transfer& t) {
    if (!trusted_address(t.curl, t.trusted_prefix)) {
        t.stop = Stop::untrusted;
        return false;
    }
    if (t.content_length && *t.content_length > t.limit) {
        t.body_bytes = t.limit + 1;
        t.stop = Stop::too_large;
        return false;
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (const auto status = curl::status_line_code(line)) {
        // A new response begins (interim, redirect or final).
        t.status = *status;
        t.has_location = false;
        t.content_length.reset();
        return length;
    }
    if (trim_http_space(line).empty()) {
        const bool interim = t.status >= 100 && t.status < 200;
        const bool followed = t.status >= 300 && t.status < 400 && t.has_location;
        // An error status fails the request as the client reports it, before the
        // address and length are looked at.
        const bool failed = t.status >= 400;
        if (!interim && !followed && !failed && !final_response_checks(t)) return 0;
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_http_space(line.substr(colon + 1));
    if (name.size() == 14 && starts_with_ci(name, "content-length")) {
        // Only the first of repeated headers counts; a value that is not a plain
        // number is ignored.
        if (!t.content_length) t.content_length = plain_decimal(value);
    } else if (name.size() == 8 && starts_with_ci(name, "location")) {
        t.has_location = true;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.body_bytes + length > t.limit) {
        // Stop one byte past the limit: that much is known to have arrived.
        t.body_bytes = t.limit + 1;
        t.stop = Stop::too_large;
        return 0;
    }
    t.body.append(data, length);
    t.body_bytes += length;
    return length;
}

// Options that hold for all three requests of one download.
CURLcode configure(CURL* curl, const DownloadOptions& options, char* error_buffer) {
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    if (rc == CURLE_OK) rc = curl::set_verified_tls(curl, options.ca_file);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count() * 1000));
    // No overall deadline; a stall of either direction ends the transfer.
    set(CURLOPT_TIMEOUT_MS, 0L);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    set(CURLOPT_USERAGENT, user_agent.data());
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    return rc;
}

// The system's description of an error number, as the client writes it.
std::string os_error_description(int error) {
    std::array<char, 256> buffer{};
    return strerror_r(error, buffer.data(), buffer.size());
}

// The client ends some texts with an operating-system error, as the system
// describes it and sometimes followed by ", errno N" ("Recv failure:
// Connection reset by peer"). That error is written as every message of the
// system writes one: "Connection reset by peer (os error 104)".
std::string with_os_error_text(std::string text) {
    int found = 0;
    std::size_t found_at = std::string::npos;
    for (int error = 1; error < 256; ++error) {
        const std::string described = os_error_description(error);
        if (described.starts_with("Unknown error")) continue;
        for (const std::string& ending : {fmt::format("{}, errno {}", described, error), described}) {
            if (!text.ends_with(ending)) continue;
            const std::size_t at = text.size() - ending.size();
            // The longest match, should one description end another.
            if (found_at == std::string::npos || at < found_at) {
                found = error;
                found_at = at;
            }
        }
    }
    if (found == 0) return text;
    text.replace(found_at, std::string::npos, sys::os_error_text(found));
    return text;
}

std::string client_error(CURLcode code, const char* error_buffer) {
    const std::string_view detail = trim_http_space(error_buffer);
    return with_os_error_text(detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail));
}

std::expected<std::string, RegistryError> fetch(CURL* curl, AssignmentRegistry registry, const DownloadOptions& options,
                                                char* error_buffer) {
    const std::string_view name = registry_name(registry);
    const std::string url = options.registry_base + std::string(registry_path(registry));
    Transfer t;
    t.curl = curl;
    t.trusted_prefix = origin_prefix(url);
    t.limit = options.max_file_bytes;
    error_buffer[0] = '\0';

    CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (rc == CURLE_OK) rc = curl_easy_perform(curl);

    switch (t.stop) {
        case Stop::untrusted:
            return std::unexpected(
                RegistryError::download_failure(fmt::format("{} redirected to an untrusted location", name)));
        case Stop::too_large:
            return std::unexpected(RegistryError::file_too_large(t.body_bytes, options.max_file_bytes));
        case Stop::none: break;
    }
    if (rc != CURLE_OK) {
        return std::unexpected(
            RegistryError::download_failure(fmt::format("{}: {}", name, client_error(rc, error_buffer))));
    }
    // A response that ended without the header checks (none can, short of a
    // client change) still gets the address check.
    if (!trusted_address(curl, t.trusted_prefix)) {
        return std::unexpected(
            RegistryError::download_failure(fmt::format("{} redirected to an untrusted location", name)));
    }
    return std::move(t.body);
}

std::expected<std::uint64_t, std::string> now_unix_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::unexpected(std::string("time is before the Unix epoch"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return static_cast<std::uint64_t>(ms);
}

}  // namespace

std::expected<RegistrySnapshot, RegistryError> download_ieee_snapshot(const DownloadOptions& options) {
    curl::global_init_once();
    curl::Easy curl(curl_easy_init());
    if (!curl) {
        return std::unexpected(RegistryError::download_failure(
            fmt::format("{}: cannot create the HTTPS client", registry_name(AssignmentRegistry::ma_l))));
    }
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    if (const CURLcode rc = configure(curl.get(), options, error_buffer.data()); rc != CURLE_OK) {
        return std::unexpected(RegistryError::download_failure(
            fmt::format("{}: {}", registry_name(AssignmentRegistry::ma_l), curl_easy_strerror(rc))));
    }

    std::array<std::string, all_registries.size()> bodies;
    for (std::size_t i = 0; i < all_registries.size(); ++i) {
        CORVANE_TRY(bodies[i], fetch(curl.get(), all_registries[i], options, error_buffer.data()));
    }

    const auto now = now_unix_ms();
    if (!now) {
        return std::unexpected(RegistryError::download_failure(fmt::format("system clock: {}", now.error())));
    }
    std::array<RegistryFile, all_registries.size()> files;
    for (std::size_t i = 0; i < files.size(); ++i) files[i] = {all_registries[i], bodies[i]};
    return snapshot_from_csvs(*now, files, true);
}

}  // namespace corvane::oui
