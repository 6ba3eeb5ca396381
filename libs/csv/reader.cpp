/*
 * Splits a text buffer into CSV records, one per call of `next`, which skips empty lines and then
 * alternates between `read_field` and the comma or line break that stopped it. The two share
 * `pos_` and `line_`: `read_field` leaves `pos_` on the separator or at the end of the input and
 * counts the breaks inside quotes, while `next` consumes separators and counts the breaks between
 * records. The first failure is stored and ends the reading for good.
 */
#include "libs/csv/reader.hpp"

#include <fmt/format.h>

#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::csv {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool line_break(char c) { return c == '\r' || c == '\n'; }

// Line breaks in `s`, CRLF counting once.
std::uint64_t count_line_breaks(std::string_view s) {
    std::uint64_t n = 0;
    // A CR counts only when no LF follows it, so "a\r\nb\rc" gives 2: the LF of the pair and the
    // lone CR.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) ++n;
    }
    return n;
}

}  // namespace

std::string Error::message() const {
    switch (kind_) {
        case Kind::unclosed_quote: return fmt::format("line {}: quoted field is not closed", line_);
        case Kind::after_closing_quote:
            return fmt::format("line {}: unexpected character after a closing quote", line_);
        case Kind::quote_in_unquoted_field: return fmt::format("line {}: quote inside an unquoted field", line_);
        case Kind::invalid_utf8: return fmt::format("line {}: invalid UTF-8", line_);
        case Kind::too_many_fields: return fmt::format("line {}: record has more than {} fields", line_, expected_);
        case Kind::wrong_width: return fmt::format("line {}: expected {} fields, found {}", line_, expected_, found_);
    }
    return fmt::format("line {}", line_);
}

Reader::Reader(std::string_view input, ReaderOptions options) : input_(input), options_(options) {
    while (input_.substr(pos_).starts_with(byte_order_mark)) pos_ += byte_order_mark.size();
}

std::expected<void, Error> Reader::read_field(std::string& field) {
    const std::uint64_t start_line = line_;
    std::size_t p = pos_;
    if (options_.trim) {
        const std::size_t q = input_.find_first_not_of(" \t", p);
        // Blanks are skipped only in front of a quote; before other text they stay in the field
        // and are trimmed at the end.
        if (q != std::string_view::npos && input_[q] == '"') p = q;
    }
    if (p < input_.size() && input_[p] == '"') {
        ++p;
        for (;;) {
            const std::size_t q = input_.find('"', p);
            if (q == std::string_view::npos) {
                return std::unexpected(Error::unclosed_quote(start_line));
            }
            const std::string_view part = input_.substr(p, q - p);
            // Parts are cut at quotes alone, so a CRLF is never split between two parts and
            // counted twice.
            line_ += count_line_breaks(part);
            field.append(part);
            // A doubled quote stands for one: `"q""q"` appends `q`, then a quote, then `q`.
            if (q + 1 < input_.size() && input_[q + 1] == '"') {
                field.push_back('"');
                p = q + 2;
                continue;
            }
            p = q + 1;
            break;
        }
        if (options_.trim) {
            while (p < input_.size() && (input_[p] == ' ' || input_[p] == '\t')) ++p;
        }
        if (p < input_.size() && input_[p] != ',' && !line_break(input_[p])) {
            return std::unexpected(Error::after_closing_quote(line_));
        }
    } else {
        std::size_t q = input_.find_first_of(",\r\n\"", p);
        if (q == std::string_view::npos) q = input_.size();
        if (q < input_.size() && input_[q] == '"') {
            return std::unexpected(Error::quote_in_unquoted_field(line_));
        }
        field.assign(input_.substr(p, q - p));
        p = q;
    }
    pos_ = p;
    // The field's first line is reported, since `line_` may have moved on inside the quotes.
    if (!text::is_valid_utf8(field)) return std::unexpected(Error::invalid_utf8(start_line));
    if (options_.trim) {
        const std::string_view trimmed = text::trim(field);
        if (trimmed.size() != field.size()) {
            // The offset is taken before `erase` shifts the bytes that `trimmed` points into. For
            // " x " it is 1 and the size 1: erasing leaves "x ", resizing "x".
            const std::size_t front = static_cast<std::size_t>(trimmed.data() - field.data());
            const std::size_t size = trimmed.size();
            field.erase(0, front);
            field.resize(size);
        }
    }
    return {};
}

std::expected<bool, Error> Reader::next(Record& out) {
    if (failure_) return std::unexpected(*failure_);
    const auto fail = [&](Error e) {
        failure_ = e;
        return std::unexpected(std::move(e));
    };
    const auto consume_line_break = [&] {
        if (pos_ < input_.size() && input_[pos_] == '\r')
            ++pos_;
        else if (pos_ < input_.size() && input_[pos_] == '\n')
            ++pos_;
        else
            return false;
        // The LF of a CRLF is taken together with its CR, so the pair adds one to `line_`.
        if (input_[pos_ - 1] == '\r' && pos_ < input_.size() && input_[pos_] == '\n') ++pos_;
        ++line_;
        return true;
    };

    while (consume_line_break()) {}
    if (pos_ >= input_.size()) return false;

    out.line = line_;
    std::size_t n = 0;
    for (;;) {
        // Checked before the field is stored: with a bound of 4, the fifth field is refused
        // unread.
        if (n == options_.max_fields) {
            return fail(Error::too_many_fields(line_, options_.max_fields));
        }
        if (out.fields.size() <= n) out.fields.emplace_back();
        std::string& field = out.fields[n];
        // Needed because `read_field` appends quoted parts to what the string already holds.
        field.clear();
        if (auto r = read_field(field); !r) return fail(r.error());
        ++n;
        if (pos_ < input_.size() && input_[pos_] == ',') {
            ++pos_;
            continue;
        }
        // False here just means that the input ended without a final break.
        consume_line_break();
        break;
    }
    // Drops the fields left over from a longer record read into `out` earlier.
    out.fields.resize(n);

    if (options_.same_width) {
        if (records_ == 0) {
            width_ = n;
        } else if (n != width_) {
            // `line_` is already past the record, so its starting line is given.
            return fail(Error::wrong_width(out.line, width_, n));
        }
    }
    ++records_;
    return true;
}

}  // namespace corvane::csv
