/*
 * Turns a profile's selectors into numeric OIDs by asking libsmi about each one during the
 * bundle's validation. The validation calls back while the parsed modules are still loaded, and
 * the callback copies its findings into plain Lookup values, one per selector and in the same
 * order. Only after the report and the digest have passed are those values judged for kind and
 * access. Where libsmi's access value is ambiguous, the module's source text is read again from
 * the definition's line. No libsmi pointer outlives the callback.
 */
#include "libs/mib/smi/resolve.hpp"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <map>
#include <optional>
#include <string>

// smi.h names a parameter `class`.
#define class smi_class_
#include <smi.h>
#undef class

#include "libs/mib/smi/base_modules.hpp"
#include "libs/mib/smi/validate.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/quote.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::mib::profile {
namespace {

// What libsmi says of one selected object, taken while its state is alive.
struct Lookup {
    // Stays false for a base module too, so both cases end as a missing module.
    bool module_found = false;
    // The fields below hold real values only when this is true.
    bool object_found = false;
    std::string kind;
    // libsmi's raw value, translated later by access_name.
    int access = SMI_ACCESS_UNKNOWN;
    // Dotted decimal without a leading dot and without an instance suffix.
    std::string oid;
    int line = 0;
};

// The result is compared with selector_mode_text, so a kind that a selector may ask for must be
// spelled the same in both places. The other names serve the wrong-kind error.
std::string kind_name(const SmiNode& node) {
    switch (node.nodekind) {
        case SMI_NODEKIND_NODE:
            // libsmi gives several declarations the same plain node kind, so the declaration tells
            // them apart.
            if (node.decl == SMI_DECL_MODULEIDENTITY) return "module-identity";
            if (node.decl == SMI_DECL_OBJECTIDENTITY) return "object-identity";
            if (node.decl == SMI_DECL_UNKNOWN || node.decl == SMI_DECL_IMPL_OBJECT) return "internal";
            return "node";
        case SMI_NODEKIND_SCALAR: return "scalar";
        case SMI_NODEKIND_TABLE: return "table";
        case SMI_NODEKIND_ROW: return "row";
        case SMI_NODEKIND_COLUMN: return "column";
        case SMI_NODEKIND_NOTIFICATION: return "notification";
        case SMI_NODEKIND_GROUP: return "group";
        case SMI_NODEKIND_COMPLIANCE: return "compliance";
        case SMI_NODEKIND_CAPABILITIES: return "capabilities";
        default: return "unknown";
    }
}

// Only among the modules already loaded: smiGetModule would try to load a
// missing one, and its diagnostics would land in the validation's report.
SmiModule* loaded_module(const std::string& name) {
    for (SmiModule* m = smiGetFirstModule(); m; m = smiGetNextModule(m))
        if (m->name && name == m->name) return m;
    return nullptr;
}

Lookup look_up(const VendorProfileSelector& selector) {
    Lookup out;
    // libsmi can hold base modules as well, but a profile may select only from the bundle's own.
    if (smi::is_base_module(selector.module)) return out;
    SmiModule* module = loaded_module(selector.module);
    if (module == nullptr) return out;
    out.module_found = true;
    // With a module, smiGetNode finds that module's definitions only.
    SmiNode* node = smiGetNode(module, selector.symbol.c_str());
    if (node == nullptr || node->name == nullptr || selector.symbol != node->name) return out;
    SmiModule* owner = smiGetNodeModule(node);
    if (owner == nullptr || owner->name == nullptr || selector.module != owner->name) return out;
    out.object_found = true;
    out.kind = kind_name(*node);
    out.access = node->access;
    // The first number gets no dot: 1, 3, 6 becomes "1.3.6".
    for (unsigned int i = 0; i < node->oidlen; ++i) out.oid += (i ? "." : "") + std::to_string(node->oid[i]);
    out.line = smiGetNodeLine(node);
    return out;
}

// The words of a definition from its first line to its "::=", comments left out.
std::vector<std::string_view> clause_words(std::string_view text, int first_line) {
    // The words are views into the text, which must outlive them. A first line past the end gives
    // an empty list.
    std::vector<std::string_view> words;
    int line = 1;
    std::size_t at = 0;
    while (at < text.size() && line < first_line) {
        if (text[at] == '\n') ++line;
        ++at;
    }
    // Strings are dropped whole, so an "ACCESS" or "::=" inside a DESCRIPTION is not taken for a
    // clause. They are tested before comments because "--" within quotes starts none.
    bool in_string = false;
    while (at < text.size()) {
        char c = text[at];
        if (in_string) {
            in_string = c != '"';
            ++at;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++at;
            continue;
        }
        if (c == '-' && at + 1 < text.size() && text[at + 1] == '-') {
            // A comment runs to the next "--" or the end of the line.
            at += 2;
            while (at < text.size() && text[at] != '\n' &&
                   !(text[at] == '-' && at + 1 < text.size() && text[at + 1] == '-'))
                ++at;
            // A hyphen here can only be the closing "--"; a newline is left for the whitespace
            // branch.
            if (at < text.size() && text[at] == '-') at += 2;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++at;
            continue;
        }
        std::size_t end = at;
        // A single hyphen stays in the word, so "MAX-ACCESS" and "read-create" come out whole. The
        // first character has passed the tests above, so each word has at least one character and
        // the loop advances.
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
               !(text[end] == '-' && end + 1 < text.size() && text[end + 1] == '-'))
            ++end;
        std::string_view word = text.substr(at, end - at);
        if (word.starts_with("::=")) break;
        words.push_back(word);
        at = end;
    }
    return words;
}

// libsmi reads read-create and SMIv1 write-only both as read-write; the
// clause itself says which.
std::string_view read_write_name(std::string_view file_text, int line) {
    auto words = clause_words(file_text, line);
    // Written as i + 1 < size so that an empty list does not underflow and the last word is never
    // read past.
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "ACCESS" || words[i] == "MAX-ACCESS") {
            if (words[i + 1] == "write-only") return "write-only";
            if (words[i + 1] == "read-create") return "read-create";
            break;
        }
    return "read-write";
}

// Unlisted values fall to a name that the readability check rejects. "read-write" is provisional:
// the caller refines it from the source text.
std::string_view access_name(int access) {
    switch (access) {
        case SMI_ACCESS_NOT_ACCESSIBLE: return "not-accessible";
        case SMI_ACCESS_NOTIFY: return "accessible-for-notify";
        case SMI_ACCESS_READ_ONLY: return "read-only";
        case SMI_ACCESS_READ_WRITE: return "read-write";
        default: return "not-implemented";
    }
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace

std::expected<ResolvedVendorProfile, ProfileError> resolve_profile(const VendorProfileDefinition& definition,
                                                                   std::vector<SourceFile> sources) {
    // 1
    CORVANE_TRY_VOID(validate_definition(definition));

    // 2: the validation's own load answers the lookups, under the parser's lock.
    std::vector<Lookup> lookups;
    const smi::LoadInspector inspect = [&] {
        // Keeps the entries aligned with the selectors even if the inspector runs more than once.
        lookups.clear();
        for (const auto& selector : definition.objects) lookups.push_back(look_up(selector));
    };
    auto invalid_bundle = [](const ValidationError& e) { return ProfileError::bundle_validation(e.message()); };
    // The sources are passed on without a move, as step 5 still needs their names and bytes.
    CORVANE_TRY_MAP(auto report, validate_bundle_inspecting(sources, inspect), invalid_bundle);

    // 3: before any lookup is trusted; an object under an unresolved parent
    // has a made-up OID.
    if (!report.installable || !report.blocking_issues.empty() || !report.unresolved.empty() ||
        report.diagnostics_truncated || report.unresolved_truncated)
        return std::unexpected(ProfileError::bundle_validation("selected bundle is not installable"));
    // 4
    if (report.bundle_sha256 != definition.bundle_sha256)
        return std::unexpected(ProfileError::digest_mismatch(definition.bundle_sha256, report.bundle_sha256));
    // 5
    std::map<std::string, std::string> by_name;
    // Empties `sources`; for a repeated filename the last one stays.
    for (auto& s : sources) by_name.insert_or_assign(std::move(s.filename), std::move(s.bytes));
    // Points into by_name, whose map nodes do not move; it must not be changed from here on.
    std::map<std::string, const std::string*> module_text;
    for (const auto& f : report.files) {
        auto it = by_name.find(f.filename);
        if (it == by_name.end())
            return std::unexpected(ProfileError::bundle_validation(
                fmt::format("missing validated source {}", text::quoted_form(f.filename))));
        // The first file listed for a module name wins.
        for (const auto& m : f.modules) module_text.emplace(m, &it->second);
    }
    // If the inspector never ran, the list is empty and indexing it below would go out of range.
    if (lookups.size() != definition.objects.size())
        return std::unexpected(ProfileError::bundle_validation("the bundle's modules could not be loaded"));

    // 7
    ResolvedVendorProfile out;
    std::uint64_t values = 0;
    for (std::size_t i = 0; i < definition.objects.size(); ++i) {
        const VendorProfileSelector& s = definition.objects[i];
        const Lookup& l = lookups[i];
        auto text = module_text.find(s.module);
        if (!l.module_found || text == module_text.end())
            return std::unexpected(ProfileError::module_missing(s.module));
        if (!l.object_found) return std::unexpected(ProfileError::object_missing(s.module, s.symbol));
        const std::string_view mode = selector_mode_text(s.mode);
        // Kind is checked before access, so a table selected as a scalar is reported as the wrong
        // kind.
        if (l.kind != mode)
            return std::unexpected(ProfileError::wrong_kind(s.module, s.symbol, l.kind, std::string(mode)));
        std::string_view access = access_name(l.access);
        if (l.access == SMI_ACCESS_READ_WRITE) access = read_write_name(*text->second, l.line);
        if (access != "read-only" && access != "read-write" && access != "read-create")
            return std::unexpected(ProfileError::not_readable(s.module, s.symbol, std::string(access)));
        std::string oid = l.oid;
        // A scalar's one instance is 0, so 1.3.6.1.2.1.1.3 is read as 1.3.6.1.2.1.1.3.0. Other
        // modes keep the object's own OID.
        if (s.mode == SelectorMode::scalar) oid += ".0";
        // A selector without a row limit counts as one value: two such selectors and one limited
        // to 100 rows give 102.
        const std::uint64_t add = s.row_limit.value_or(1);
        // Sticks at the largest value instead of wrapping to a small sum that would pass the limit
        // in step 8.
        values = add > std::numeric_limits<std::uint64_t>::max() - values ? std::numeric_limits<std::uint64_t>::max()
                                                                          : values + add;
        std::string label = trimmed(s.label);
        // A label of nothing but whitespace falls back to the symbol.
        if (label.empty()) label = s.symbol;
        out.selectors.push_back(
            ResolvedVendorSelector{s.module, s.symbol, s.mode, std::move(label), s.row_limit, std::move(oid)});
    }
    // 8
    if (values > max_profile_values)
        return std::unexpected(ProfileError::invalid_definition(
            fmt::format("profile maximum value count {} exceeds limit {}", values, max_profile_values)));
    // 9
    out.name = trimmed(definition.name);
    out.bundle_sha256 = definition.bundle_sha256;
    for (const auto& prefix : definition.sys_object_id_prefixes) {
        CORVANE_TRY(auto parsed, parse_oid(prefix));
        // Stores the parser's canonical form, not the text as written in the definition.
        out.sys_object_id_prefixes.push_back(std::move(parsed.canonical));
    }
    out.maximum_values = values;
    out.enabled = definition.enabled;
    return out;
}

}  // namespace corvane::mib::profile
