/*
 * Builds the parser, lets it fill one argument struct for each subcommand, then runs the chosen
 * one and turns its outcome into an exit status. The option helpers store values through
 * references, so the structs in run_cli must outlive the parse. Usage problems are answered before
 * any subcommand runs. After that the branches either print their own result or leave a message in
 * outcome, which is printed in one place at the end.
 */
#include "web/identity/cli.hpp"

#include <arpa/inet.h>

#include <array>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "libs/text/quote.hpp"
#include "libs/text/utf8.hpp"
#include "web/identity/admin_init.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using tls_identity::IpAddress;

std::string shown(const fs::path& path) { return text::lossy_utf8(path.native()); }

// A bare IPv4 or IPv6 address: no port, no brackets, no scope.
std::optional<IpAddress> parse_ip_address(const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        return IpAddress(
            boost::asio::ip::address_v4(std::array<unsigned char, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}));
    }
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return IpAddress(boost::asio::ip::address_v6(bytes));
    return std::nullopt;
}

// A CLI11 validator returns an empty string to accept and a message to refuse. This one uses the
// same parser as the option's callback, so a value that passes here also converts there.
const CLI::Validator ip_address_syntax(
    [](std::string& value) -> std::string {
        return parse_ip_address(value) ? std::string() : "invalid IP address syntax: " + value;
    },
    "");

// Catches an option given with an empty argument, such as --directory "", which would otherwise
// become an empty path.
const CLI::Validator non_empty_path(
    [](std::string& value) -> std::string { return value.empty() ? "a path must not be empty" : std::string(); }, "");

// Repeating the option is a usage error; neither value silently wins.
CLI::Option* once(CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

CLI::Option* add_flag(CLI::App* app, const std::string& name, bool& target, const std::string& help = "") {
    return app->add_flag(name, target, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
}

CLI::Option* add_path(CLI::App* app, const std::string& name, fs::path& target, const std::string& value_name,
                      const std::string& default_text) {
    // The callback runs when the option is given, so a default already in target survives when it
    // is not. It keeps a reference to target, which must still exist when the parser runs.
    auto* o = app->add_option_function<std::string>(name, [&target](const std::string& v) { target = v; })
                  ->check(non_empty_path);
    // The default is only text for the help, as in "DIRECTORY [/var/lib/corvane-web/tls]"; the
    // value in force is the initializer of the argument struct, and the two must be changed
    // together.
    o->option_text(default_text.empty() ? value_name : value_name + " [" + default_text + "]");
    return once(o);
}

// Being required, the option is set whenever its subcommand parsed without error, which is why
// run_cli may dereference it unchecked.
CLI::Option* add_ip(CLI::App* app, const std::string& name, std::optional<IpAddress>& target) {
    return once(
        app->add_option_function<std::string>(name, [&target](const std::string& v) { target = parse_ip_address(v); })
            ->check(ip_address_syntax)
            ->option_text("IP_ADDRESS")
            ->required());
}

// Optional and not checked here: without it the target stays empty, and any text given is passed
// on as it is.
CLI::Option* add_hostname(CLI::App* app, std::optional<std::string>& target) {
    return once(app->add_option_function<std::string>("--hostname", [&target](const std::string& v) { target = v; })
                    ->option_text("HOSTNAME"));
}

struct InitAdminArgs {
    fs::path auth_file = "/var/lib/corvane-web/admin.json";
    std::string username = "admin";
    bool force = false;
    bool password_stdin = false;
};

struct InitTlsArgs {
    fs::path directory = "/var/lib/corvane-web/tls";
    std::optional<IpAddress> ip_address;
    std::optional<std::string> hostname;
};

// The paths have no defaults, since all three options are registered as required.
struct ImportTlsArgs {
    fs::path directory;
    fs::path certificate;
    fs::path private_key;
    std::optional<IpAddress> ip_address;
    std::optional<std::string> hostname;
};

// The deepest subcommand the parse reached, and its name as typed.
std::pair<const CLI::App*, std::string> reached(const CLI::App& app) {
    const CLI::App* at = &app;
    std::string name = app.get_name();
    while (true) {
        // Called without a filter, get_subcommands lists only those found on the command line. For
        // a bad option after init-tls the walk ends there with the name "corvane-web init-tls", so
        // the usage line fits that subcommand.
        const auto chosen = at->get_subcommands();
        if (chosen.empty()) break;
        at = chosen.front();
        name += " " + at->get_name();
    }
    return {at, name};
}

void put(std::FILE* f, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), f);
    // Flushing at once keeps the order right when standard output and standard error go to the
    // same place.
    std::fflush(f);
}

}  // namespace

std::string error_line(std::string_view message) {
    return fmt::format("Error: {}\n", text::quoted_form(text::lossy_utf8(message)));
}

// The labels are padded by hand in the format string. Paths go through shown because their bytes
// need not be valid UTF-8.
std::string initialization_summary_text(const fs::path& directory,
                                        const tls_identity::TlsInitializationSummary& summary) {
    return fmt::format(
        "Initialized isolated HTTPS identity at {}\n"
        "HTTPS URL:        {}\n"
        "CA certificate:   {}\n"
        "CA fingerprint:   {}\n"
        "Server fingerprint: {}\n"
        "Server expires:   {}\n",
        shown(directory), summary.url, shown(summary.ca_certificate), summary.ca_fingerprint,
        summary.server_fingerprint, summary.server_not_after);
}

std::string import_summary_text(const fs::path& directory, const tls_identity::TlsImportSummary& summary) {
    return fmt::format(
        "Imported customer HTTPS identity at {}\n"
        "HTTPS URL:          {}\n"
        "Server fingerprint: {}\n"
        "Server expires:     {}\n",
        shown(directory), summary.url, summary.server_fingerprint, summary.server_not_after);
}

int run_cli(int argc, const char* const* argv, const ServeEntry& serve, const CliIo& io) {
    CLI::App app{std::string(program_description), std::string(program_name)};
    app.set_version_flag("-V,--version", fmt::format("{} {}", program_name, program_version));
    app.require_subcommand(1);

    // Stays null when the program supplies no add function; serve is then an unknown subcommand,
    // and the dispatch below tests for null.
    CLI::App* serve_command = serve.add ? serve.add(app) : nullptr;

    InitAdminArgs admin;
    CLI::App* init_admin = app.add_subcommand("init-admin");
    add_path(init_admin, "--auth-file", admin.auth_file, "AUTH_FILE", "/var/lib/corvane-web/admin.json");
    once(init_admin->add_option("--username", admin.username)->option_text("USERNAME [admin]"));
    add_flag(init_admin, "--force", admin.force);
    add_flag(init_admin, "--password-stdin", admin.password_stdin,
             "Read one administrator password from standard input without prompting");

    InitTlsArgs init;
    CLI::App* init_tls = app.add_subcommand("init-tls");
    add_path(init_tls, "--directory", init.directory, "DIRECTORY", "/var/lib/corvane-web/tls");
    add_ip(init_tls, "--ip-address", init.ip_address);
    add_hostname(init_tls, init.hostname);

    ImportTlsArgs import;
    CLI::App* import_tls = app.add_subcommand("import-tls");
    add_path(import_tls, "--directory", import.directory, "DIRECTORY", "")->required();
    add_path(import_tls, "--certificate", import.certificate, "CERTIFICATE", "")->required();
    add_path(import_tls, "--private-key", import.private_key, "PRIVATE_KEY", "")->required();
    add_ip(import_tls, "--ip-address", import.ip_address);
    add_hostname(import_tls, import.hostname);

    std::string help_topic;
    CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", help_topic)->option_text("[COMMAND]");

    // No arguments at all is a usage error, so the help goes to standard error with status 2,
    // unlike the help a user asks for.
    if (argc < 2) {
        put(io.err, app.help());
        return 2;
    }
    // CLI11 lets "--flag=true" through; a flag takes no value at all.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // After "--" the arguments are positional, so text that looks like a flag is left alone.
        if (arg == "--") break;
        for (const std::string_view flag : {"--secure-session-cookie", "--force", "--password-stdin"}) {
            // "--force=true" is reported with the value 'true'. "--forced" also starts with the
            // flag, but the next character is not '=', so it is left to the parser. The size test
            // keeps the index in range.
            if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=') {
                put(io.err, fmt::format("error: unexpected value '{}' for '{}'; it takes no value\n\n{}\n"
                                        "For more information, try '--help'.\n",
                                        text::lossy_utf8(arg.substr(flag.size() + 1)), flag,
                                        CLI::Formatter().make_usage(&app, app.get_name())));
                return 2;
            }
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CLI11 passes this call on to a subcommand already reached, so "init-tls --help" prints
        // the help of init-tls.
        put(io.out, app.help());
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        put(io.out, app.help("", CLI::AppFormatMode::All));
        return 0;
    } catch (const CLI::CallForVersion& e) {
        put(io.out, fmt::format("{}\n", e.what()));
        // The help and version exceptions derive from ParseError, so their handlers must stand
        // before the general one, or these requests would end with status 2.
        return 0;
    } catch (const CLI::ParseError& e) {
        const auto [at, name] = reached(app);
        put(io.err, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", e.what(),
                                CLI::Formatter().make_usage(at, name)));
        return 2;
    }

    // Starts out as success; the branches below assign to it only to pass on a result or a
    // failure.
    std::expected<void, std::string> outcome;
    if (help->parsed()) {
        if (help_topic.empty()) {
            // app.help() would pass the call on to the parsed "help" subcommand and describe that,
            // so the formatter is asked for the whole program directly.
            put(io.out, app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
            return 0;
        }
        CLI::App* topic = nullptr;
        // An empty filter lists every registered subcommand, parsed or not, so "help help" works
        // too.
        for (CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == help_topic) topic = sub;
        }
        if (topic == nullptr) {
            put(io.err, fmt::format("error: unrecognized subcommand '{}'\n\n{}\nFor more information, try '--help'.\n",
                                    text::lossy_utf8(help_topic), CLI::Formatter().make_usage(&app, app.get_name())));
            return 2;
        }
        put(io.out, app.get_formatter()->make_help(topic, fmt::format("{} {}", program_name, help_topic),
                                                   CLI::AppFormatMode::Normal));
        return 0;
    } else if (serve_command != nullptr && serve_command->parsed()) {
        // A serve subcommand registered without a run function ends as an ordinary failure with
        // status 1.
        outcome = serve.run ? serve.run() : std::unexpected(std::string("serve is not available"));
    } else if (init_admin->parsed()) {
        outcome = initialize_admin(admin.auth_file, admin.username, admin.force, admin.password_stdin,
                                   AdminInitIo{.input = io.input, .out = io.out, .terminal = io.terminal});
    } else if (init_tls->parsed()) {
        auto summary = tls_identity::initialize_local_authority(init.directory, *init.ip_address, init.hostname);
        if (summary) {
            put(io.out, initialization_summary_text(init.directory, *summary));
        } else {
            // The error is reduced to its message here, so the final block handles all subcommands
            // alike.
            outcome = std::unexpected(summary.error().message());
        }
    } else if (import_tls->parsed()) {
        auto summary = tls_identity::import_customer_identity(import.directory, import.certificate, import.private_key,
                                                              *import.ip_address, import.hostname);
        if (summary) {
            put(io.out, import_summary_text(import.directory, *summary));
        } else {
            outcome = std::unexpected(summary.error().message());
        }
    }
    if (!outcome) {
        put(io.err, error_line(outcome.error()));
        return 1;
    }
    return 0;
}

}  // namespace corvane::web
