// The HTTPS client of the Telegram and webhook channels: one handle per
// request, no redirects, verification on, no overall deadline but a stall
// limit in each direction.
#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "libs/curl/easy.hpp"
#include "src/notifications/detail.hpp"

namespace corvane::notifications::detail {
namespace {

// One request's working state. https_post keeps it on its stack and gives its address to both
// callbacks, so it must live until curl_easy_perform has returned.
struct Transfer {
    std::size_t limit = 0;
    std::string body;
    bool cut = false;
    int status = 0;  // of the response whose headers are arriving
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Other header lines leave the status alone and a later status line replaces it, so after an
    // interim 100 and a final 200 the body callback sees 200.
    if (const auto status = curl::status_line_code(std::string_view(data, length))) t.status = *status;
    return length;
}

// Stops the transfer once the answer's status is known to need no body, or
// once the kept bytes would pass the limit.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Taking fewer bytes than offered makes libcurl end the transfer with CURLE_WRITE_ERROR, which
    // https_post then has to tell from a real failure. The cut flag stays false here.
    if (t.status >= 400 || t.limit == 0) return 0;
    // A chunk that does not fit is dropped whole: with a limit of 10, 8 bytes kept and 5 arriving,
    // 13 passes the limit and the body stays at 8 bytes. An exact fit is kept.
    if (t.body.size() + length > t.limit) {
        t.cut = true;
        return 0;
    }
    t.body.append(data, length);
    return length;
}

struct KindEntry {
    CURLcode code;
    std::string_view word;
};

// The client's errors grouped into the kinds a delivery reports.
constexpr std::array kinds{
    KindEntry{CURLE_URL_MALFORMAT, "url"},
    KindEntry{CURLE_UNSUPPORTED_PROTOCOL, "scheme"},
    KindEntry{CURLE_COULDNT_RESOLVE_HOST, "dns"},
    KindEntry{CURLE_COULDNT_RESOLVE_PROXY, "proxy"},
    KindEntry{CURLE_PROXY, "proxy"},
    KindEntry{CURLE_COULDNT_CONNECT, "connect"},
    KindEntry{CURLE_OPERATION_TIMEDOUT, "timeout"},
    KindEntry{CURLE_SSL_CONNECT_ERROR, "tls"},
    KindEntry{CURLE_PEER_FAILED_VERIFICATION, "tls"},
    KindEntry{CURLE_SSL_CACERT_BADFILE, "tls"},
    KindEntry{CURLE_SSL_CERTPROBLEM, "tls"},
    KindEntry{CURLE_SSL_CIPHER, "tls"},
    KindEntry{CURLE_TOO_MANY_REDIRECTS, "redirect"},
    KindEntry{CURLE_WEIRD_SERVER_REPLY, "status"},
    KindEntry{CURLE_HTTP2, "protocol"},
    KindEntry{CURLE_SEND_ERROR, "io"},
    KindEntry{CURLE_RECV_ERROR, "io"},
    KindEntry{CURLE_GOT_NOTHING, "io"},
    KindEntry{CURLE_PARTIAL_FILE, "io"},
    KindEntry{CURLE_READ_ERROR, "io"},
    KindEntry{CURLE_WRITE_ERROR, "io"},
};

}  // namespace

// A code without an entry becomes "protocol", the same word https_post gives when the handle or
// the header list cannot be built.
std::string_view transport_kind(int curl_code) {
    for (const auto& entry : kinds) {
        if (entry.code == curl_code) return entry.word;
    }
    return "protocol";
}

std::expected<HttpsAnswer, std::string> https_post(const HttpsRequest& request, const DeliveryOptions& options) {
    curl::global_init_once();
    curl::Easy curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("protocol"));
    curl::List headers;
    const auto add_header = [&](const std::string& line) { return curl::append(headers, line); };
    bool headers_ok = add_header("Content-Type: application/json");
    // No "Expect: 100-continue" round trip.
    headers_ok = headers_ok && add_header("Expect:");
    // The first failed append skips the rest. The list has to outlive the transfer, because
    // libcurl keeps the pointer and does not copy the headers.
    for (const auto& line : request.headers) headers_ok = headers_ok && add_header(line);
    if (!headers_ok) return std::unexpected(std::string("protocol"));

    Transfer t;
    t.limit = request.body_limit;
    curl::TrustAnchors trust(options.ca_file);
    CURLcode rc = CURLE_OK;
    // Keeps the first error: once an option fails, the later ones are skipped and the check after
    // them reports that code. The request body is passed by pointer with its size, so it may hold
    // zero bytes but must stay alive and unchanged until the transfer ends.
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl.get(), option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    if (rc == CURLE_OK) rc = trust.apply(curl.get());
    set(CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    set(CURLOPT_TIMEOUT_MS, 0L);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, 10L);
    set(CURLOPT_USERAGENT, user_agent.data());
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    if (rc != CURLE_OK) return std::unexpected(std::string(transport_kind(rc)));
    rc = curl_easy_perform(curl.get());

    HttpsAnswer answer;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    // A write stopped on purpose ends a complete answer, not a failed one.
    const bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && answer.status > 0;
    // A 404 with a body shows the purposeful stop: on_body takes nothing, the transfer ends in
    // CURLE_WRITE_ERROR with status 404, and the caller gets an answer with an empty body. Without
    // a response the status is 0 and the error is returned.
    if (rc != CURLE_OK && !stopped_on_purpose) return std::unexpected(std::string(transport_kind(rc)));
    answer.body = std::move(t.body);
    answer.body_cut = t.cut;
    return answer;
}

}  // namespace corvane::notifications::detail
