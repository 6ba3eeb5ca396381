/*
 * Turns the command tree into a CLI11 parser, runs it over the arguments and copies the outcome
 * into a ParsedArgs that no longer depends on CLI11. The parser is built anew for each parse and
 * each help request, by walking the tree recursively. After a successful parse the tree and the
 * parser are walked side by side, collecting counts and values by argument id along the chosen
 * commands. Help, version and error texts are written here too, and the caller then gets an exit
 * status instead of arguments.
 */
#include "libs/config/builder.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <ostream>

#include "libs/config/tree.hpp"

namespace corvane::cli {

namespace {

// Builds the name string CLI11 expects: short 'v' and long "verbose" give "-v,--verbose". A name
// without dashes makes CLI11 treat the argument as positional.
std::string option_names(const ArgSpec& a) {
    if (a.positional) return a.value_name;
    std::string names;
    if (a.short_name != 0) names = std::string("-") + a.short_name;
    if (!a.long_name.empty()) {
        if (!names.empty()) names += ",";
        names += "--" + a.long_name;
    }
    return names;
}

void add_argument(CLI::App& app, const ArgSpec& a) {
    CLI::Option* opt = nullptr;
    if (!a.takes_value) {
        opt = app.add_flag(option_names(a), a.help);
        // A repeatable argument keeps each occurrence rather than one of them or an error.
        if (a.repeatable) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
        opt = app.add_option(option_names(a), a.help);
        opt->type_name(a.positional ? std::string{} : (a.value_name.empty() ? a.id : a.value_name));
        if (a.one_or_more) {
            // One occurrence may take several words, at least one.
            opt->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args(true);
            opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        } else {
            opt->expected(1);
        }
        if (a.repeatable) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        // This sets only the text shown in help. CLI11 records no result for it, so
        // parse_arguments fills in the default itself.
        if (a.has_default) opt->default_str(a.default_value);
        if (!a.accepted.empty()) opt->check(CLI::IsMember(a.accepted));
    }
    if (a.required) opt->required();
}

// Sets up one command level and recurses into its subcommands, so each level has the same help and
// version flags.
void configure(CLI::App& app, const CommandSpec& spec, const std::string& version_line) {
    app.set_help_flag("-h,--help", std::string(help_flag_text));
    app.set_version_flag("-V,--version", version_line, std::string(version_flag_text));
    // One command word per level: a word after `help` names what to show
    // instead of choosing a second subcommand. None is required.
    app.require_subcommand(0, 1);
    for (const auto& a : spec.args) add_argument(app, a);
    // Conflicts need a second loop because both options must already exist, whatever their order
    // in the spec. CLI11 makes an exclusion mutual, so naming it on one side is enough. A conflict
    // that names no known argument is passed over.
    for (const auto& a : spec.args) {
        if (a.conflicts.empty()) continue;
        const ArgSpec* other = spec.arg(a.conflicts);
        if (other == nullptr) continue;
        CLI::Option* mine = app.get_option_no_throw(a.lookup_name());
        CLI::Option* theirs = app.get_option_no_throw(other->lookup_name());
        if (mine != nullptr && theirs != nullptr) mine->excludes(theirs);
    }
    for (const auto& sub : spec.subcommands) {
        CLI::App* child = app.add_subcommand(sub.name, sub.about);
        configure(*child, sub, version_line);
    }
    // Only a command that has subcommands gets a `help` word; a leaf command has just the flag.
    if (!spec.subcommands.empty()) {
        CLI::App* help = app.add_subcommand(std::string(help_command), std::string(help_about));
        help->set_help_flag("-h,--help", std::string(help_flag_text));
        help->set_version_flag("-V,--version", version_line, std::string(version_flag_text));
        // The words after `help` name the command whose help to show; they
        // are taken as they come, not parsed as commands.
        help->prefix_command();
    }
}

std::string fmt_version_line(std::string_view version) {
    return std::string(program_name) + " " + std::string(version);
}

// Joins the program name and the command words with spaces, for the usage hint and the help text
// alike. An empty path gives the program name alone.
std::string path_text(const std::vector<std::string>& path) {
    std::string text(program_name);
    for (const auto& w : path) text += " " + w;
    return text;
}

}  // namespace

namespace builder {

std::unique_ptr<CLI::App> app(std::string_view version) {
    CommandSpec tree = command_tree();
    auto root = std::make_unique<CLI::App>(tree.about, tree.name);
    configure(*root, tree, fmt_version_line(version));
    // Subcommands copy the footer when created, so only the top level has it.
    root->footer(std::string(program_author));
    return root;
}

}  // namespace builder

// The whole path must match: with path {a, b}, is({a}) is false. The four-iterator std::equal also
// compares lengths, so neither range is overrun.
bool ParsedArgs::is(std::initializer_list<std::string_view> words) const {
    return std::equal(path.begin(), path.end(), words.begin(), words.end());
}

// Counts only what was typed, so an argument that merely has its default is not given, although
// value() returns that default.
bool ParsedArgs::given(std::string_view id) const { return count(id) > 0; }

std::size_t ParsedArgs::count(std::string_view id) const {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
}

// The last value wins when an option was repeated. An unknown id, a flag and an option with
// neither value nor default all yield nullopt.
std::optional<std::string> ParsedArgs::value(std::string_view id) const {
    auto it = values.find(id);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> ParsedArgs::all(std::string_view id) const {
    auto it = values.find(id);
    return it == values.end() ? std::vector<std::string>{} : it->second;
}

// Returns the parsed arguments, or the exit status when there is nothing left to run: 0 after help
// or version, 1 after an error.
std::expected<ParsedArgs, int> parse_arguments(std::string_view version, const std::vector<std::string>& args,
                                               std::ostream& out, std::ostream& err) {
    auto app = builder::app(version);
    try {
        // CLI11 takes words from the back of the vector, so it must get them in reverse: {"a",
        // "--b"} is passed as {"--b", "a"}.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app->parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        // CLI11 hands this call on to the subcommand chosen so far, so the help shown is that of
        // the command the flag was given to.
        out << app->help();
        return std::unexpected(0);
    } catch (const CLI::CallForAllHelp& e) {
        out << app->help();
        return std::unexpected(0);
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return std::unexpected(0);
    } catch (const CLI::ParseError& e) {
        err << "error: " << e.what() << "\n";
        // Name the command whose usage was broken, as the help would.
        std::vector<std::string> where;
        for (CLI::App* at = app.get(); !at->get_subcommands().empty();) {
            at = at->get_subcommands().front();
            where.push_back(at->get_name());
        }
        err << "For more information try " << path_text(where) << " --help\n";
        return std::unexpected(1);
    } catch (const CLI::Error& e) {
        err << "error: " << e.what() << "\n";
        return std::unexpected(1);
    }

    CommandSpec tree = command_tree();
    ParsedArgs parsed;
    const CommandSpec* spec = &tree;
    CLI::App* at = app.get();
    // `spec` and `at` must describe the same command in each round. Arguments of the parent levels
    // are collected too; an id used again deeper down replaces the earlier entry.
    while (true) {
        for (const auto& a : spec->args) {
            CLI::Option* opt = at->get_option_no_throw(a.lookup_name());
            if (opt == nullptr) continue;
            parsed.counts[a.id] = opt->count();
            std::vector<std::string> values;
            if (a.takes_value) {
                values = opt->results();
                // The default goes into the values only and the count stays 0, which lets given()
                // tell a typed value from a default.
                if (values.empty() && a.has_default) values.push_back(a.default_value);
            }
            parsed.values[a.id] = std::move(values);
        }
        auto chosen = at->get_subcommands();
        // At most one subcommand can be chosen per level, as configure() demands, so taking the
        // first loses nothing.
        if (chosen.empty()) break;
        at = chosen.front();
        parsed.path.push_back(at->get_name());
        if (at->get_name() == help_command) {
            // The help subcommand: the help of its parent, or of the command
            // its words name below that parent.
            std::vector<std::string> target(parsed.path.begin(), parsed.path.end() - 1);
            // For the words "a help b" the path is {a, help}: dropping the last leaves {a}, and
            // the remaining word makes the target {a, b}.
            for (const auto& w : at->remaining()) target.push_back(w);
            auto text = help_text(version, target);
            if (!text) {
                err << "error: " << text.error() << "\n";
                return std::unexpected(1);
            }
            out << *text;
            return std::unexpected(0);
        }
        spec = spec->find(at->get_name());
        if (spec == nullptr) break;
    }
    return parsed;
}

// Finds the command by exact name, level by level, in a parser that has parsed nothing. An empty
// path gives the help of the program itself, and the first unknown word ends the search with an
// error text.
std::expected<std::string, std::string> help_text(std::string_view version, const std::vector<std::string>& path) {
    try {
        auto app = builder::app(version);
        CLI::App* at = app.get();
        for (const auto& word : path) {
            CLI::App* next = nullptr;
            // The empty filter makes CLI11 list all subcommands; the call without arguments would
            // list only those already parsed, which here are none.
            for (CLI::App* sub : at->get_subcommands(std::function<bool(CLI::App*)>{}))
                if (sub->get_name() == word) next = sub;
            if (next == nullptr) return std::unexpected("unrecognized subcommand '" + word + "'");
            at = next;
        }
        // The full path is passed as the name, so the usage line shows the parent commands as
        // well.
        return at->get_formatter()->make_help(at, path_text(path), CLI::AppFormatMode::Normal);
    } catch (const CLI::Error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace corvane::cli
