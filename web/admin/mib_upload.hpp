#pragma once
// The MIB upload's two routes, both multipart with one `csrf_token` field and
// 1 to 64 `mib_files` parts:
//
//   POST /admin/mibs/validate  stage under the console's own staging root
//                              (0700), run the validator, remove, answer the
//                              MIB library page with the report;
//   POST /admin/mibs/install   stage inside the daemon's drop box through the
//                              drop box's descriptor (0770 directory, 0640
//                              files, both in the drop box's group), then ask
//                              the daemon to claim it with `mib_bundle_install`.
//
// Every limit of a bundle is enforced while the body arrives, before any file
// is written; the token is looked at only once the whole upload is accepted.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mib/bundle/helper.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"

namespace corvane::web::mib_admin {

inline constexpr std::size_t max_token_bytes = 256;
inline constexpr std::string_view install_rejected = "MIB installation rejected";
inline constexpr std::string_view install_failed = "MIB installation failed";
// The install route: its body must arrive within 15 s; the whole request,
// the daemon's claim, second validation and publication included, within
// 140 s (the mutation's 120 s client limit and margin on top of the body).
inline constexpr std::chrono::seconds install_body_time{15};
inline constexpr std::chrono::seconds install_time_limit{140};

struct UploadedFile {
    std::string name;
    std::string bytes;
};

struct MibUpload {
    std::string csrf_token;
    std::vector<UploadedFile> files;
};

// Why `collect_upload` did not yield an upload: a refusal text (400), or the
// body did not arrive in time (408).
struct UploadRefusal {
    std::string text;
    bool timed_out = false;
    bool busy = false;  // no room to hold the body: refused as busy
};

// Feeds a multipart body through the bundle's rules. Used by `collect_upload`
// and directly by tests: `feed` each piece, then `finish`; the first refusal
// sticks and later input is ignored.
class UploadCollector {
public:
    explicit UploadCollector(std::string boundary);
    // False once the upload is refused (stop reading).
    bool feed(std::string_view bytes);
    // The reader's failure to get more of the body (its cause described with
    // the multipart reader's one failure text).
    void fail_reading();
    // The body ended.
    [[nodiscard]] std::expected<MibUpload, std::string> finish();
    [[nodiscard]] bool refused() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The token's text from its bytes and the part's Content-Type: a byte-order
// mark chooses UTF-8 or UTF-16 and is dropped; else the charset parameter
// (UTF-8, UTF-16LE/BE, ISO-8859-1 and US-ASCII are known), UTF-8 otherwise;
// undecodable bytes become U+FFFD.
[[nodiscard]] std::string decode_token(std::string_view bytes, std::optional<std::string_view> content_type);

// Reads the request's body as a MIB upload.
boost::asio::awaitable<std::expected<MibUpload, UploadRefusal>> collect_upload(http::Request& request);

// The process-wide counter of staging attempts.
extern std::atomic<std::uint64_t> next_staging_id;

// "install-" and 32 lower-case hexadecimal digits of 16 random bytes.
[[nodiscard]] std::expected<std::string, std::string> install_token();

// Stages a preview, runs the validator, removes the staging directory.
[[nodiscard]] std::expected<mib::helper::HelperResponse, std::string> validate_uploaded_bundle(
    const std::filesystem::path& validator, const std::filesystem::path& staging_root,
    const std::vector<UploadedFile>& files);

// Stages the files in the drop box and sends `mib_bundle_install`; the
// directory is removed afterwards whatever happened.
[[nodiscard]] std::expected<std::string, ControlResponseError> install_uploaded_bundle(
    const std::filesystem::path& import_directory, const std::filesystem::path& socket,
    const std::vector<UploadedFile>& files);

[[nodiscard]] boost::asio::awaitable<http::Response> validate(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> install(RequestContext& context);

}  // namespace corvane::web::mib_admin
