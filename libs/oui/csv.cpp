/*
 * Reads CSV records from a string view with one cursor and a line counter that move together. For
 * each record the reader skips empty lines, then alternates between reading a field and consuming
 * the comma after it. The field step leaves the cursor on the separator, and the record step
 * decides whether another field follows. The UTF-8 helpers validate each finished field and, when
 * trimming is on, find the white space at its ends. The first error is stored and returned again
 * by later calls.
 */
#include "libs/oui/csv.hpp"

#include <fmt/format.h>

namespace corvane::csv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if there is none.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// len must be the nonzero result of utf8_sequence for the same bytes, because nothing is checked
// again here and any other value is read as four bytes.
char32_t decode(std::string_view s, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool line_break(char c) { return c == '\r' || c == '\n'; }

// Line breaks in `s`, CRLF counting once.
std::uint64_t count_line_breaks(std::string_view s) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // In a CRLF pair the CR is passed over and the LF counts. "a\r\nb\rc" therefore gives 2.
    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) ++n;
  }
  return n;
}

}  // namespace

std::string Error::message() const { return fmt::format("line {}: {}", line, reason); }

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII runs are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = utf8_sequence(text);
    if (len == 0 || !white_space(decode(text, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes to the lead byte of the last character. For "x" followed
    // by E3 80 80, start goes from 3 to 1.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view last = text.substr(start);
    const std::size_t len = utf8_sequence(last);
    // The size test also stops a length of 0 from reaching decode.
    if (len != last.size() || !white_space(decode(last, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

// Repeated byte-order marks are all skipped, and the line number stays at 1.
Reader::Reader(std::string_view input, ReaderOptions options) : input_(input), options_(options) {
  while (input_.substr(pos_).starts_with(kByteOrderMark)) pos_ += kByteOrderMark.size();
}

std::expected<void, Error> Reader::read_field(std::string& field) {
  // Kept because line_ advances inside a quoted field, while an unclosed quote or bad UTF-8 is
  // reported where the field began.
  const std::uint64_t start_line = line_;
  std::size_t p = pos_;
  if (options_.trim) {
    const std::size_t q = input_.find_first_not_of(" \t", p);
    // Blanks are jumped only when a quote follows them. Otherwise they stay in the unquoted field
    // for the trimming at the end.
    if (q != std::string_view::npos && input_[q] == '"') p = q;
  }
  if (p < input_.size() && input_[p] == '"') {
    ++p;
    for (;;) {
      const std::size_t q = input_.find('"', p);
      if (q == std::string_view::npos) {
        return std::unexpected(Error{start_line, "quoted field is not closed"});
      }
      const std::string_view part = input_.substr(p, q - p);
      line_ += count_line_breaks(part);
      field.append(part);
      // A doubled quote stands for one quote and the field goes on. For "a""b" the loop appends a,
      // then a quote, then b.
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
      return std::unexpected(Error{line_, "unexpected character after a closing quote"});
    }
  } else {
    // A separator right at p gives an empty field, as between the commas of a,,b.
    std::size_t q = input_.find_first_of(",\r\n\"", p);
    if (q == std::string_view::npos) q = input_.size();
    if (q < input_.size() && input_[q] == '"') {
      return std::unexpected(Error{line_, "quote inside an unquoted field"});
    }
    field.assign(input_.substr(p, q - p));
    p = q;
  }
  // The cursor now rests on a comma, a line break or the end of input, which next() relies on.
  pos_ = p;
  if (!valid_utf8(field)) return std::unexpected(Error{start_line, "invalid UTF-8"});
  // This runs after the UTF-8 check, which trimming depends on, and it also strips white space
  // that stood inside the quotes.
  if (options_.trim) {
    const std::string_view trimmed = trim_unicode_space(field);
    if (trimmed.size() != field.size()) {
      // trimmed points into field, so both numbers are taken before erase shifts the bytes. For "
      // ab " front is 2 and size is 2.
      const std::size_t front = static_cast<std::size_t>(trimmed.data() - field.data());
      const std::size_t size = trimmed.size();
      field.erase(0, front);
      field.resize(size);
    }
  }
  return {};
}

std::expected<bool, Error> Reader::next(Record& out) {
  if (failed_) return std::unexpected(failure_);
  const auto fail = [&](Error e) {
    failed_ = true;
    failure_ = e;
    return std::unexpected(std::move(e));
  };
  const auto consume_line_break = [&] {
    if (pos_ < input_.size() && input_[pos_] == '\r') ++pos_;
    else if (pos_ < input_.size() && input_[pos_] == '\n') ++pos_;
    else return false;
    // Takes the LF of a CRLF too, so the pair advances line_ once.
    if (input_[pos_ - 1] == '\r' && pos_ < input_.size() && input_[pos_] == '\n') ++pos_;
    ++line_;
    return true;
  };

  while (consume_line_break()) {
  }
  // Checked after the line breaks are skipped, so a final newline does not produce an extra
  // record.
  if (pos_ >= input_.size()) return false;

  out.line = line_;
  std::size_t n = 0;
  for (;;) {
    // Tested before another field is stored. With a limit of 2, "a,b" passes and "a,b,c" fails on
    // reaching c.
    if (n == options_.max_fields) {
      return fail(Error{line_, fmt::format("record has more than {} fields", options_.max_fields)});
    }
    if (out.fields.size() <= n) out.fields.emplace_back();
    std::string& field = out.fields[n];
    // Reused strings still hold an earlier record's text, and the quoted path appends.
    field.clear();
    if (auto r = read_field(field); !r) return fail(r.error());
    ++n;
    if (pos_ < input_.size() && input_[pos_] == ',') {
      // After a trailing comma the loop still reads one more field, so "a," has two fields, the
      // second empty.
      ++pos_;
      continue;
    }
    consume_line_break();
    break;
  }
  // Drops fields left over from a wider earlier record.
  out.fields.resize(n);

  if (options_.same_width) {
    if (records_ == 0) {
      width_ = n;
    } else if (n != width_) {
      // The whole record has been consumed by now, so the error names the line where it started.
      return fail(Error{out.line, fmt::format("expected {} fields, found {}", width_, n)});
    }
  }
  ++records_;
  return true;
}

}  // namespace corvane::csv
