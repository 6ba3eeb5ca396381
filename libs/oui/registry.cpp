/*
 * Turns the three IEEE registry CSV files into one snapshot with a SHA-256 digest, and reads MAC
 * address texts. One table holds what differs between the registries, and the parser, the error
 * texts and the minimum check all read it. Each file is digested as received, then parsed
 * strictly: the first bad row ends the work with an error naming that row. The parsed rows are
 * merged by registry and prefix, a later row replacing an earlier one, and only then are the
 * counts compared with the minimums.
 */
#include "libs/oui/registry.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <new>
#include <optional>
#include <unordered_map>

#include "libs/csv/reader.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/hex.hpp"
#include "libs/text/quote.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::oui {
namespace {

using text::hex_value;
using text::quoted_form;

// The width is held twice, and the two must agree: a hexadecimal digit is 4 bits, so 6, 7 and 9
// digits go with 24, 28 and 36 bits.
struct RegistryInfo {
    std::string_view name;
    unsigned bits;
    unsigned digits;
    std::string_view path;
    std::uint64_t minimum;
};

// The enum value is the index, so the rows must stay in the order ma_l, ma_m, ma_s. The table is
// static, which keeps the returned reference and the names in it valid for the whole run.
const RegistryInfo& info(AssignmentRegistry registry) {
    static constexpr std::array<RegistryInfo, 3> registries = {{
        {"MA-L", 24, 6, "/oui/oui.csv", 10000},
        {"MA-M", 28, 7, "/oui28/mam.csv", 1000},
        {"MA-S", 36, 9, "/oui36/oui36.csv", 1000},
    }};
    return registries[static_cast<std::size_t>(registry)];
}

// The assignment cell without separators, read as `digits` hexadecimal digits.
std::optional<std::uint64_t> parse_prefix(std::string_view cell, unsigned digits) {
    std::uint64_t value = 0;
    unsigned seen = 0;
    for (const char c : cell) {
        // Separators are skipped wherever they stand, so with 6 digits "00-1A-2B", "00:1A:2B" and
        // "001A2B" all give 0x001A2B.
        if (c == '-' || c == '.' || c == ':') continue;
        const auto v = hex_value(c);
        // Stopping at the first digit too many also bounds the value: at most 9 digits, or 36
        // bits, are ever shifted in.
        if (!v || ++seen > digits) return std::nullopt;
        value = (value << 4) | *v;
    }
    // Too few digits are refused too, as is an empty cell; otherwise "1A2B" would pass for the
    // 24-bit prefix 001A2B.
    if (seen != digits) return std::nullopt;
    return value;
}

// The name with each run of control characters (a tab, a quoted line break)
// made one space, trimmed again: an organisation name becomes the vendor
// key that device cursors carry, and a cursor refuses control characters.
std::string without_control_characters(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool in_run = false;
    while (!name.empty()) {
        const auto c = text::decode_utf8(name);
        // A byte that does not decode is copied as it is and counts as length 1, so the loop moves
        // on through malformed text.
        const std::size_t length = c ? c->length : 1;
        if (c && text::is_control(c->value)) {
            // Only the first control character of a run writes a space: "Acme", tab, line feed,
            // "Ltd" becomes "Acme Ltd". Ordinary spaces are copied and end the run.
            if (!in_run) out.push_back(' ');
            in_run = true;
        } else {
            out.append(name.substr(0, length));
            in_run = false;
        }
        name.remove_prefix(length);
    }
    // A control character at either end has become a space by now, hence the trim. A name of
    // nothing but control characters ends up empty, which the parser reports as a missing
    // organization.
    return std::string(text::trim(out));
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A running digest whose failures are remembered in ok_ and come out only in finish(), so callers
// of update() need no checks. finish() finalises the context and is meant to be called once, last.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    }
    void update(std::string_view bytes) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1; }
    // Lower-case hexadecimal. OpenSSL fails at SHA-256 only when it cannot
    // allocate, which is handled like any other allocation failure.
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) throw std::bad_alloc();
        std::string hex;
        hex.reserve(size * 2);
        // Two digits for each byte keep leading zeros: 0x0a gives "0a", and the 32 bytes of
        // SHA-256 give 64 characters.
        for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
        return hex;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
    bool ok_ = false;
};

}  // namespace

std::string_view registry_name(AssignmentRegistry registry) { return info(registry).name; }
unsigned prefix_bits(AssignmentRegistry registry) { return info(registry).bits; }
unsigned hex_digits(AssignmentRegistry registry) { return info(registry).digits; }
std::string_view registry_path(AssignmentRegistry registry) { return info(registry).path; }
std::uint64_t minimum_count(AssignmentRegistry registry) { return info(registry).minimum; }

RegistryError RegistryError::csv(std::string_view reader_error) {
    return {RegistryError::Kind::csv, fmt::format("invalid IEEE registry CSV: {}", reader_error)};
}

RegistryError RegistryError::file_too_large(std::uint64_t size, std::uint64_t limit) {
    return {RegistryError::Kind::file_too_large,
            fmt::format("IEEE registry CSV is {} bytes; limit is {}", size, limit)};
}

RegistryError RegistryError::too_many_rows() {
    // The parser stops at the first row over the limit, so the figure in brackets is 1000001
    // however many rows the file has.
    return {RegistryError::Kind::too_many_rows,
            fmt::format("IEEE registry contains more than {} assignments ({})", max_rows, max_rows + 1)};
}

RegistryError RegistryError::missing_column(std::string_view name) {
    return {RegistryError::Kind::missing_column,
            fmt::format("IEEE registry CSV is missing the {} column", quoted_form(name))};
}

RegistryError RegistryError::wrong_registry(std::uint64_t row, std::string_view cell, AssignmentRegistry expected) {
    return {RegistryError::Kind::wrong_registry, fmt::format("IEEE registry row {} is {}; expected {}", row,
                                                             quoted_form(cell), quoted_form(registry_name(expected)))};
}

RegistryError RegistryError::invalid_assignment(std::uint64_t row, std::string_view cell, unsigned digits) {
    return {RegistryError::Kind::invalid_assignment,
            fmt::format("IEEE registry row {} has invalid assignment {}; expected {} hexadecimal digits", row,
                        quoted_form(cell), digits)};
}

RegistryError RegistryError::missing_organization(std::uint64_t row) {
    return {RegistryError::Kind::missing_organization,
            fmt::format("IEEE registry row {} has no organization name", row)};
}

RegistryError RegistryError::field_too_large(std::uint64_t row, std::string_view field, std::uint64_t length) {
    return {RegistryError::Kind::field_too_large,
            fmt::format("IEEE registry row {} {} is {} bytes; field is too large", row, field, length)};
}

RegistryError RegistryError::download_failure(std::string_view download_message) {
    return {RegistryError::Kind::download_failure, fmt::format("IEEE registry download failed: {}", download_message)};
}

RegistryError RegistryError::too_few_assignments(AssignmentRegistry registry, std::uint64_t count,
                                                 std::uint64_t minimum) {
    return {RegistryError::Kind::too_few_assignments,
            fmt::format("downloaded {} registry contains {} assignments; expected at least {}", registry_name(registry),
                        count, minimum)};
}

RegistryError RegistryError::invalid_mac_address(std::string_view text) {
    return {RegistryError::Kind::invalid_mac_address, fmt::format("invalid MAC address {}", quoted_form(text))};
}

// The inner braces take the width from hex_digits: prefix 0x1A2B gives "001A2B" in MA-L and
// "0001A2B" in MA-M.
std::string Assignment::prefix_hex() const { return fmt::format("{:0{}X}", prefix, hex_digits(registry)); }

std::expected<std::size_t, RegistryError> column(std::span<const std::string> header, std::string_view name) {
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    // The first match wins when a header name is repeated. The comparison is exact, so case
    // matters.
    for (std::size_t i = 0; i < header.size(); ++i) {
        std::string_view h = header[i];
        while (h.starts_with(byte_order_mark)) h.remove_prefix(byte_order_mark.size());
        if (h == name) return i;
    }
    return std::unexpected(RegistryError::missing_column(name));
}

std::expected<std::vector<Assignment>, RegistryError> parse_ieee_csv(AssignmentRegistry registry,
                                                                     std::string_view bytes) {
    // The limit itself is allowed: 67108864 bytes are parsed, one more is refused before any
    // parsing.
    if (bytes.size() > max_registry_file_bytes) return std::unexpected(RegistryError::file_too_large(bytes.size()));

    csv::Reader reader(bytes, csv::ReaderOptions{.trim = true});
    csv::Record record;
    auto csv_failure = [](const auto& e) { return RegistryError::csv(e.message()); };
    CORVANE_TRY_MAP(const bool has_header, reader.next(record), csv_failure);
    if (!has_header) return std::unexpected(RegistryError::csv("the file has no header row"));

    // Holds the field index of each entry of `columns`, in that order. The file may order its
    // columns differently or have others besides; the row loop reads the cells through at[0] to
    // at[3].
    std::array<std::size_t, 4> at{};
    constexpr std::array<std::string_view, 4> columns = {"Registry", "Assignment", "Organization Name",
                                                         "Organization Address"};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        CORVANE_TRY(at[i], column(record.fields, columns[i]));
    }

    const std::string_view name = registry_name(registry);
    const unsigned digits = hex_digits(registry);
    std::vector<Assignment> assignments;
    for (;;) {
        CORVANE_TRY_MAP(const bool more, reader.next(record), csv_failure);
        if (!more) break;
        // Checked after a further row was read and before it is stored, so a file with exactly
        // max_rows assignments passes.
        if (assignments.size() >= max_rows) return std::unexpected(RegistryError::too_many_rows());

        const std::uint64_t row = record.line;
        const std::string& registry_cell = record.fields[at[0]];
        // Every row must name the expected registry, so a file served under the wrong path fails
        // here and does not get its prefixes read at another width.
        if (registry_cell != name) {
            return std::unexpected(RegistryError::wrong_registry(row, registry_cell, registry));
        }
        const std::string& assignment_cell = record.fields[at[1]];
        const auto prefix = parse_prefix(assignment_cell, digits);
        if (!prefix) {
            return std::unexpected(RegistryError::invalid_assignment(row, assignment_cell, digits));
        }
        std::string& organization = record.fields[at[2]];
        // The limit is on the cell before the control characters are replaced, and the length in
        // the message is that one too.
        if (organization.size() > max_organization_bytes) {
            return std::unexpected(RegistryError::field_too_large(row, "organization name", organization.size()));
        }
        organization = without_control_characters(organization);
        // Must follow the cleaning, which can leave nothing of a cell that was not empty.
        if (organization.empty()) return std::unexpected(RegistryError::missing_organization(row));
        std::string& address = record.fields[at[3]];
        if (address.size() > max_address_bytes) {
            return std::unexpected(RegistryError::field_too_large(row, "organization address", address.size()));
        }
        // Both strings are moved out of the record; its fields are not read again until the next
        // row has been fetched.
        assignments.push_back(Assignment{
            .organization = std::move(organization),
            .organization_address = std::move(address),
            .prefix = *prefix,
            .registry = registry,
        });
    }
    return assignments;
}

std::expected<RegistrySnapshot, RegistryError> snapshot_from_csvs(std::uint64_t retrieved_at_ms,
                                                                  std::span<const RegistryFile> files,
                                                                  bool apply_minimums) {
    Sha256 digest;
    std::vector<Assignment> combined;
    for (const RegistryFile& file : files) {
        // The digest takes the registry name, a zero byte and the raw file bytes, for each file in
        // turn. It thus depends on the order of the files and on every byte, even those the parser
        // trims, but not on the retrieval time.
        digest.update(registry_name(file.registry));
        // The length is given because a view made from the literal alone would stop at the zero
        // byte and be empty.
        digest.update(std::string_view("\0", 1));
        digest.update(file.bytes);
        CORVANE_TRY(auto parsed, parse_ieee_csv(file.registry, file.bytes));
        // The first rows are taken over whole, without moving them one by one; later files are
        // appended, which keeps the order of the files.
        if (combined.empty()) {
            combined = std::move(parsed);
        } else {
            combined.insert(combined.end(), std::make_move_iterator(parsed.begin()),
                            std::make_move_iterator(parsed.end()));
        }
    }

    RegistrySnapshot snapshot;
    snapshot.retrieved_at_ms = retrieved_at_ms;
    snapshot.assignments.reserve(combined.size());
    // Prefixes are below 2^36, so bits and prefix pack into one key.
    std::unordered_map<std::uint64_t, std::size_t> kept;
    kept.reserve(combined.size());
    for (Assignment& a : combined) {
        // The width sits at bit 40 and up, clear of the 36 prefix bits. It keeps registries apart:
        // prefix value 1 is 000001 in MA-L and 0000001 in MA-M, two different blocks, with keys
        // (24 << 40) | 1 and (28 << 40) | 1.
        const std::uint64_t key = (std::uint64_t{prefix_bits(a.registry)} << 40) | a.prefix;
        // The stored index is the place the row is about to take. It stays right because entries
        // are only appended or replaced, never removed or reordered.
        const auto [it, fresh] = kept.try_emplace(key, snapshot.assignments.size());
        if (fresh) {
            switch (a.registry) {
                // Only a prefix not seen before is counted, so the three counts add up to the
                // number of assignments kept.
                case AssignmentRegistry::ma_l: ++snapshot.ma_l_count; break;
                case AssignmentRegistry::ma_m: ++snapshot.ma_m_count; break;
                case AssignmentRegistry::ma_s: ++snapshot.ma_s_count; break;
            }
            snapshot.assignments.push_back(std::move(a));
            continue;
        }
        Assignment& earlier = snapshot.assignments[it->second];
        // Compares the cleaned names only; a changed address still counts as a duplicate. The
        // comparison is with the row kept last, so names A, B, A for one prefix give two conflicts
        // and leave A.
        if (earlier.organization == a.organization) {
            ++snapshot.duplicate_rows;
        } else {
            ++snapshot.conflicting_rows;
        }
        // The key matched, so registry and prefix are the same and the counts stay as they are.
        earlier = std::move(a);
    }
    snapshot.sha256 = digest.finish();

    if (apply_minimums) {
        // In enum order, as the index below requires. These are distinct prefixes, so repeated
        // rows cannot help a file reach its minimum.
        const std::array<std::uint64_t, 3> counts = {snapshot.ma_l_count, snapshot.ma_m_count, snapshot.ma_s_count};
        for (const AssignmentRegistry r : all_registries) {
            const std::uint64_t count = counts[static_cast<std::size_t>(r)];
            if (count < minimum_count(r)) {
                return std::unexpected(RegistryError::too_few_assignments(r, count, minimum_count(r)));
            }
        }
    }
    return snapshot;
}

std::expected<MacAddress, RegistryError> MacAddress::from_str(std::string_view text) {
    std::string digits;
    // 17 characters are 12 digits and 5 separators, 12 are digits alone; other lengths are refused
    // before any character is indexed.
    if (text.size() == 17) {
        const char sep = text[2];
        // The first separator sets the one required at positions 2, 5, 8, 11 and 14, so
        // "00:1a-2b:3c:4d:5e" is refused.
        if (sep != ':' && sep != '-') return std::unexpected(RegistryError::invalid_mac_address(text));
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i % 3 == 2) {
                if (text[i] != sep) return std::unexpected(RegistryError::invalid_mac_address(text));
            } else {
                digits.push_back(text[i]);
            }
        }
    } else if (text.size() == 12) {
        digits = text;
    } else {
        return std::unexpected(RegistryError::invalid_mac_address(text));
    }
    MacAddress mac;
    for (std::size_t i = 0; i < mac.octets.size(); ++i) {
        // Both forms leave exactly 12 characters, so the last index, 11, is in range. They may
        // still be anything, and this is where a character that is not hexadecimal is caught. '1'
        // and 'a' make 0x1a.
        const auto hi = hex_value(digits[2 * i]);
        const auto lo = hex_value(digits[2 * i + 1]);
        if (!hi || !lo) return std::unexpected(RegistryError::invalid_mac_address(text));
        mac.octets[i] = static_cast<std::uint8_t>((*hi << 4) | *lo);
    }
    return mac;
}

}  // namespace corvane::oui
