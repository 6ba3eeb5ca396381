// The console's command line with a stand-in `serve` run: the real options
// are registered, but running prints what was parsed instead of serving.
// CLI_PROBE_SERVE_ERROR makes the run fail with that message.

#include <csignal>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "web/identity/cli.hpp"
#include "web/app/serve.hpp"
#include "web/app/serve_cli.hpp"

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // Both lambdas hold this by reference: parsing fills it through `add`, and `run` prints it. It
    // has to outlive run_cli.
    corvane::web::ServeOptions options;
    const corvane::web::ServeEntry serve{
        .add = [&](CLI::App& app) { return corvane::web::add_serve_command(app, options); },
        .run = [&]() -> std::expected<void, std::string> {
            // Tested before anything is printed, so a forced failure leaves standard output empty.
            if (const char* e = std::getenv("CLI_PROBE_SERVE_ERROR")) return std::unexpected(std::string(e));
            // An option that was not given prints as "-", which the tests match.
            const auto opt = [](const std::optional<std::filesystem::path>& p) {
                return p ? p->string() : std::string("-");
            };
            // An IPv6 address is bracketed so that its colons stay apart from the port's, as in
            // [fd00::1]:8443.
            fmt::print(
                "serve listen={} secure_session_cookie={} tls_certificate={} tls_private_key={} socket={} "
                "auth_file={} mib_validator={} mib_staging_directory={}\n",
                options.listen.address().is_v6()
                    ? fmt::format("[{}]:{}", options.listen.address().to_string(), options.listen.port())
                    : fmt::format("{}:{}", options.listen.address().to_string(), options.listen.port()),
                options.secure_session_cookie, opt(options.tls_certificate), opt(options.tls_private_key),
                options.socket.string(), options.auth_file.string(), options.mib_validator.string(),
                options.mib_staging_directory.string());
            return {};
        }};
    return corvane::web::run_cli(argc, argv, serve);
}
