/*
 * Writes the manual page by taking the parser's own help text for each command and wrapping it in
 * roff no-fill blocks. write_man emits the header, name and synopsis, then hands over to
 * write_subcommand_help, which calls itself for each level of the command tree. Text leaves in
 * small pieces through the WriteFn, so pieces written before an error stay written.
 */
#include <fmt/format.h>

#include "libs/config/builder.hpp"
#include "libs/config/generate.hpp"
#include "libs/config/tree.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::cli {

namespace {

// Checks that each lead byte is followed by the right number of continuation bytes. For 0xC3 0xA9
// the lead shifted right by 5 is 6, so n is 2, and 0xA9 masked with 0xC0 is 0x80, so the pair
// passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the text is refused here, before the loop below would
        // read past it.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::expected<std::string, std::string> help_of(std::string_view version, const std::vector<std::string>& path) {
    CORVANE_TRY(auto text, help_text(version, path));
    if (!valid_utf8(text)) return std::unexpected(std::string("help text is not valid UTF-8"));
    return text;
}

// roff may set a plain "-" as a typographic hyphen; "\-" keeps option names as they are typed.
std::string escape_dashes(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '-') out += '\\';
        out += c;
    }
    return out;
}

// An empty path gives the root itself. The result points into root, which must outlive it.
const CommandSpec* spec_at(const CommandSpec& root, const std::vector<std::string>& path) {
    const CommandSpec* at = &root;
    for (const auto& w : path) {
        at = at->find(w);
        if (at == nullptr) return nullptr;
    }
    return at;
}

}  // namespace

std::string escape_help_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // roff would take such a line as a request and not print it; "\&" is a zero-width
        // character that stops this.
        if (!line.empty() && (line.front() == '.' || line.front() == '\'')) out += "\\&";
        out += escape_dashes(line);
        out += '\n';
        // A last line without a line feed still gets one, while text that ends in a line feed
        // gains no extra blank line.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::expected<void, std::string> write_subcommand_help(const WriteFn& out, std::string_view version,
                                                       const std::vector<std::string>& path) {
    // Kept as a local because spec points into it for the rest of the function.
    CommandSpec tree = command_tree();
    const CommandSpec* spec = spec_at(tree, path);
    if (spec == nullptr) return std::unexpected(std::string("unknown command"));
    std::vector<std::string> names;
    for (const auto& sub : spec->subcommands) names.push_back(sub.name);
    if (!names.empty()) names.emplace_back(help_command);
    for (const auto& name : names) {
        std::vector<std::string> child = path;
        child.push_back(name);
        std::string title(program_name);
        for (const auto& w : child) title += " " + w;
        CORVANE_TRY_VOID(out(fmt::format(".SS \"{}\"\n.nf\n", escape_dashes(title))));
        CORVANE_TRY(auto help, help_of(version, child));
        CORVANE_TRY_VOID(out(escape_help_lines(help)));
        CORVANE_TRY_VOID(out(".fi\n"));
        // Help was added by hand above and has no spec of its own to descend into.
        if (name != help_command) CORVANE_TRY_VOID(write_subcommand_help(out, version, child));
    }
    return {};
}

std::expected<void, std::string> write_man(std::string_view version, const WriteFn& out) {
    // Fetched before the first write, so a failure here leaves the output untouched.
    CORVANE_TRY(auto top, help_of(version, {}));
    CORVANE_TRY_VOID(out(fmt::format(".TH CORVANE 1 \"\" \"{} {}\" \"User Commands\"\n", program_name, version)));
    CORVANE_TRY_VOID(out(".SH NAME\ncorvane \\- local network monitoring appliance\n"));
    CORVANE_TRY_VOID(out(".SH SYNOPSIS\n.nf\n"));
    CORVANE_TRY_VOID(out(escape_help_lines(top)));
    CORVANE_TRY_VOID(out(".fi\n.SH COMMANDS\n"));
    return write_subcommand_help(out, version, {});
}

}  // namespace corvane::cli
