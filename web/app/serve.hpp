#pragma once
// `corvane-web serve`: plain HTTP on a loopback address, or HTTPS on one
// private LAN address; the shared state and the chain built once; serving
// until SIGINT has drained the connections.

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace corvane::web {

// The eight options of `serve`, as the command line parsed them.
struct ServeOptions {
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 8080};
    bool secure_session_cookie = false;
    std::optional<std::filesystem::path> tls_certificate;
    std::optional<std::filesystem::path> tls_private_key;
    std::filesystem::path socket = "/run/corvane/corvane.sock";
    std::filesystem::path auth_file = "/var/lib/corvane-web/admin.json";
    std::filesystem::path mib_validator = "/usr/local/bin/corvane-mib-validator";
    std::filesystem::path mib_staging_directory = "/var/lib/corvane-web/mib-staging";
};

struct LoopbackHttp {
    bool secure_session_cookie = false;
};
struct DirectHttps {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};
using ServeTransport = std::variant<LoopbackHttp, DirectHttps>;

// "127.0.0.1:8080", "[::1]:8080".
[[nodiscard]] std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);
// 10/8, 172.16/12, 192.168/16, fc00::/7.
[[nodiscard]] bool is_private_lan_address(const boost::asio::ip::address& address);
// 127/8 or exactly ::1.
[[nodiscard]] bool is_loopback_address(const boost::asio::ip::address& address);

[[nodiscard]] std::expected<ServeTransport, std::string> serve_transport(
    const boost::asio::ip::tcp::endpoint& listen, bool secure_session_cookie,
    const std::optional<std::filesystem::path>& tls_certificate,
    const std::optional<std::filesystem::path>& tls_private_key);

// The socket path's parent joined with "mib-imports".
[[nodiscard]] std::expected<std::filesystem::path, std::string> mib_import_directory(
    const std::filesystem::path& socket);

namespace mib_admin {
// Creates the staging root (and parents) if missing, then checks and secures
// it through one descriptor opened without following a link: a directory,
// mode 0700.
[[nodiscard]] std::expected<void, std::string> prepare_staging_root(const std::filesystem::path& root);
}  // namespace mib_admin

// The whole command; the error is the message the program prints.
[[nodiscard]] std::expected<void, std::string> serve(const ServeOptions& options);

}  // namespace corvane::web
