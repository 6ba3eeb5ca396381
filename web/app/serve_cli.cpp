/*
 * Registers the `serve` subcommand and turns its text arguments into ServeOptions. CLI11 runs an
 * option's validators before the callback that stores its value, so the callbacks work on text
 * that has passed. They hold the caller's ServeOptions by reference, which must therefore outlive
 * the parse.
 */
#include "web/app/serve_cli.hpp"

#include <charconv>
#include <string>

namespace corvane::web {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        // In "[::1]:8080" the "]:" is at 4, so the host is the three characters from 1 and the
        // port starts at 6.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A bare "::1:8080" splits into "::1" and "8080"; the colon left in the host rejects it.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    unsigned short number = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The end check refuses "80x", and 65536 fails as out of range. Port 0 passes.
    if (port.empty() || ec != std::errc{} || p != port.data() + port.size()) return std::nullopt;
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(host), error);
    if (error) return std::nullopt;
    if (text.front() == '[' ? !address.is_v6() : !address.is_v4()) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(address, number);
}

namespace {

const CLI::Validator socket_address_syntax(
    [](std::string& value) -> std::string {
        if (parse_socket_address(value)) return {};
        return "invalid socket address syntax: " + value;
    },
    "LISTEN");

const CLI::Validator non_empty_path(
    [](std::string& value) -> std::string { return value.empty() ? "a path must not be empty" : std::string(); }, "");

CLI::Option* once(CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

}  // namespace

CLI::App* add_serve_command(CLI::App& app, ServeOptions& options) {
    auto* serve = app.add_subcommand("serve");
    auto listen = std::make_shared<std::string>("127.0.0.1:8080");
    // The callback may dereference the result because the check has already parsed the same text.
    once(serve
             ->add_option_function<std::string>(
                 "--listen", [&options](const std::string& v) { options.listen = *parse_socket_address(v); })
             ->default_str("127.0.0.1:8080")
             ->option_text("LISTEN [127.0.0.1:8080]")
             ->check(socket_address_syntax));
    // Without the override, "--secure-session-cookie=false" is an error: the flag can only switch
    // the attribute on.
    serve
        ->add_flag("--secure-session-cookie", options.secure_session_cookie,
                   "Mark session cookies Secure for a trusted loopback TLS terminator")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    // Generic in the target, because the two TLS paths are optional values and the others plain
    // paths.
    auto path_option = [&](const std::string& name, auto& target, const std::string& value_name,
                           const std::string& default_text) {
        auto* o = serve->add_option_function<std::string>(name, [&target](const std::string& v) { target = v; })
                      ->check(non_empty_path);
        o->option_text(default_text.empty() ? value_name : value_name + " [" + default_text + "]");
        return once(o);
    };
    auto* cert = path_option("--tls-certificate", options.tls_certificate, "TLS_CERTIFICATE", "");
    auto* key = path_option("--tls-private-key", options.tls_private_key, "TLS_PRIVATE_KEY", "");
    // Each needs the other, so one alone already fails the parse.
    cert->needs(key);
    key->needs(cert);
    path_option("--socket", options.socket, "SOCKET", "/run/corvane/corvane.sock");
    path_option("--auth-file", options.auth_file, "AUTH_FILE", "/var/lib/corvane-web/admin.json");
    path_option("--mib-validator", options.mib_validator, "MIB_VALIDATOR", "/usr/local/bin/corvane-mib-validator");
    path_option("--mib-staging-directory", options.mib_staging_directory, "MIB_STAGING_DIRECTORY",
                "/var/lib/corvane-web/mib-staging");
    return serve;
}

}  // namespace corvane::web
