#pragma once
// What our libcurl clients (the registry download, the notification
// channels) share, so that each sets up a transfer the same way.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::curl {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Appends a line to `list`; false, the list unchanged, when memory runs out.
[[nodiscard]] bool append(List& list, const std::string& line);

// curl_global_init, once per process, before the first handle.
void global_init_once();

// Peer and host verification on; with a `ca_file` that file alone is
// trusted, not the system directory beside it. The first failure is returned.
CURLcode set_verified_tls(CURL* handle, const std::string& ca_file);

// For a header line that starts a response ("HTTP/1.1 200 OK"), its status
// code, 0 when that is not three digits; nothing for any other line.
std::optional<int> status_line_code(std::string_view line);

}  // namespace corvane::curl
