/*
 * Small helpers around libcurl: one-time global setup, growing a header list, switching on
 * certificate checks and reading the code from a status line.
 */
#include "libs/curl/easy.hpp"

#include <mutex>

namespace corvane::curl {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool append(List& list, const std::string& line) {
    // On failure libcurl returns null and leaves the existing list as it was, so `list` still owns
    // it.
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) return false;
    // The old head is now inside the longer list.
    (void)list.release();
    list.reset(longer);
    return true;
}

CURLcode set_verified_tls(CURL* handle, const std::string& ca_file) {
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a file the handle keeps the authorities it already has.
    if (ca_file.empty()) return rc;
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    return rc;
}

std::optional<int> status_line_code(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const auto space = line.find(' ');
    // Three characters must follow the space: "HTTP/1.1 20" has 11, and 8 + 4 are needed.
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    int status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

}  // namespace corvane::curl
