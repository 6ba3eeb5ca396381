#include "libs/mib/smi/scan.hpp"

#include <algorithm>

namespace corvane::mib::smi {
namespace {

enum class Kind : std::uint8_t { identifier, string, number, assign, symbol };

struct Token {
    Kind kind;
    std::string_view text;  // a string's text is what stands between its quotes
    std::uint64_t line;
};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The next token, or none at the end. Comments run from "--" to the next
// "--" or the end of the line; strings may span lines.
class Lexer {
public:
    explicit Lexer(std::string_view text) : s_(text) {}

    std::optional<Token> next() {
        for (;;) {
            if (i_ >= s_.size()) return std::nullopt;
            char c = s_[i_];
            if (c == '\n') {
                ++line_;
                ++i_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
            } else if (c == '-' && i_ + 1 < s_.size() && s_[i_ + 1] == '-') {
                skip_comment();
            } else {
                break;
            }
        }
        const std::size_t start = i_;
        const std::uint64_t line = line_;
        const char c = s_[i_];
        if (c == '"') {
            ++i_;
            const std::size_t body = i_;
            while (i_ < s_.size() && s_[i_] != '"') {
                if (s_[i_] == '\n') ++line_;
                ++i_;
            }
            std::string_view text = s_.substr(body, i_ - body);
            if (i_ < s_.size()) ++i_;  // the closing quote
            return Token{Kind::string, text, line};
        }
        if (is_letter(c)) {
            ++i_;
            while (i_ < s_.size()) {
                char d = s_[i_];
                if (d == '-' && i_ + 1 < s_.size() && s_[i_ + 1] == '-') break;
                if (!(is_letter(d) || is_digit(d) || d == '-' || d == '_')) break;
                ++i_;
            }
            return Token{Kind::identifier, s_.substr(start, i_ - start), line};
        }
        if (is_digit(c)) {
            // A word that starts with a digit is no identifier ("1A" names nothing).
            while (i_ < s_.size() && (is_digit(s_[i_]) || is_letter(s_[i_]) || s_[i_] == '_' ||
                                      (s_[i_] == '-' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '-'))))
                ++i_;
            return Token{Kind::number, s_.substr(start, i_ - start), line};
        }
        if (s_.substr(i_, 3) == "::=") {
            i_ += 3;
            return Token{Kind::assign, s_.substr(start, 3), line};
        }
        ++i_;
        return Token{Kind::symbol, s_.substr(start, 1), line};
    }

private:
    void skip_comment() {
        i_ += 2;
        while (i_ < s_.size()) {
            if (s_[i_] == '\n') return;  // the newline is counted by the caller
            if (s_[i_] == '-' && i_ + 1 < s_.size() && s_[i_ + 1] == '-') {
                i_ += 2;
                return;
            }
            ++i_;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::uint64_t line_ = 1;
};

bool is_word(const Token& t, std::string_view w) { return t.kind == Kind::identifier && t.text == w; }
bool is_symbol(const Token& t, char c) { return t.kind == Kind::symbol && t.text.size() == 1 && t.text[0] == c; }

// For every token, the index of the first "}" at or after it (or the end):
// a header's object identifier is skipped in one step, so text such as
// "a{a{a{..." without a "}" costs one pass instead of one walk per "{".
std::vector<std::size_t> next_closing_braces(const std::vector<Token>& t) {
    std::vector<std::size_t> next(t.size() + 1, t.size());
    for (std::size_t k = t.size(); k-- > 0;) next[k] = is_symbol(t[k], '}') ? k : next[k + 1];
    return next;
}

// A module header from `i`: name [ { ... } ] DEFINITIONS|PIB-DEFINITIONS
// [a few tagging words] ::= BEGIN. Returns the index just past BEGIN.
std::optional<std::size_t> module_header(const std::vector<Token>& t, const std::vector<std::size_t>& closing,
                                         std::size_t i, std::uint64_t& steps) {
    ++steps;
    if (t[i].kind != Kind::identifier) return std::nullopt;
    std::size_t j = i + 1;
    if (j < t.size() && is_symbol(t[j], '{')) j = closing[j] + 1;
    if (j >= t.size() || !(is_word(t[j], "DEFINITIONS") || is_word(t[j], "PIB-DEFINITIONS"))) return std::nullopt;
    ++j;
    for (int words = 0; j < t.size() && t[j].kind == Kind::identifier && words < 4; ++words) ++j;
    steps += 6;
    if (j + 1 >= t.size() || t[j].kind != Kind::assign || !is_word(t[j + 1], "BEGIN")) return std::nullopt;
    return j + 2;
}

}  // namespace

bool is_module_name(std::string_view name) {
    if (name.empty() || !is_letter(name[0])) return false;
    return std::ranges::all_of(name, [](char c) { return is_letter(c) || is_digit(c) || c == '-'; });
}

std::vector<ScannedModule> scan_modules(std::string_view text) {
    std::uint64_t steps = 0;
    return scan_modules(text, steps);
}

std::vector<ScannedModule> scan_modules(std::string_view text, std::uint64_t& steps) {
    std::vector<Token> tokens;
    // A token takes two bytes of text but for runs of one-character symbols,
    // so this is room enough nearly always and spares the copies of a growing
    // vector (most of the time on a large file); only the pages the tokens
    // use are touched.
    tokens.reserve(text.size() / 2 + 1);
    Lexer lexer(text);
    while (auto t = lexer.next()) tokens.push_back(*t);
    const std::vector<std::size_t> closing = next_closing_braces(tokens);
    steps += 2 * tokens.size();

    std::vector<ScannedModule> modules;
    std::size_t i = 0;
    while (i < tokens.size()) {
        auto body = module_header(tokens, closing, i, steps);
        if (!body) {
            ++i;
            continue;
        }
        ScannedModule m;
        m.name = std::string(tokens[i].text);
        m.first_line = tokens[i].line;
        std::size_t j = *body;
        int depth = 1;
        while (j < tokens.size() && depth > 0) {
            ++steps;
            const Token& t = tokens[j];
            if (is_word(t, "BEGIN")) {
                ++depth;
            } else if (is_word(t, "END")) {
                --depth;
            } else if (depth == 1 && is_word(t, "IMPORTS")) {
                ScannedImport group;
                ++j;
                while (j < tokens.size() && !is_symbol(tokens[j], ';')) {
                    ++steps;
                    const Token& u = tokens[j];
                    if (is_word(u, "END")) break;  // a missing ";" leaves the rest to the module
                    if (is_word(u, "FROM")) {
                        if (j + 1 < tokens.size() && tokens[j + 1].kind == Kind::identifier) {
                            group.module = std::string(tokens[j + 1].text);
                            m.imports.push_back(std::move(group));
                            group = {};
                            ++j;
                        }
                    } else if (u.kind == Kind::identifier) {
                        group.symbols.emplace_back(u.text);
                    }
                    ++j;
                }
                if (j < tokens.size() && is_symbol(tokens[j], ';')) ++j;
                continue;
            } else if (depth == 1 && is_word(t, "LAST-UPDATED") && !m.last_updated && j + 1 < tokens.size() &&
                       tokens[j + 1].kind == Kind::string) {
                m.last_updated = std::string(tokens[j + 1].text);
            }
            ++j;
        }
        m.last_line = j > 0 && j <= tokens.size() ? tokens[j - 1].line : m.first_line;
        if (is_module_name(m.name)) modules.push_back(std::move(m));
        i = j;
    }
    return modules;
}

}  // namespace corvane::mib::smi
