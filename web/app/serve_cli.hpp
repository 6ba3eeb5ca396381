#pragma once
// The `serve` subcommand's options on the program's CLI11 command line; the
// rest of the command line registers its own subcommands beside it.

#include <CLI/CLI.hpp>

#include "web/app/serve.hpp"

namespace corvane::web {

// Adds `serve` with its eight options to `app`; `options` is filled while
// parsing. Returns the subcommand.
CLI::App* add_serve_command(CLI::App& app, ServeOptions& options);

// IPv4 "a.b.c.d:port" or IPv6 "[addr]:port"; no host names.
[[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

}  // namespace corvane::web
