/*
 * Generates MIB source text for the tests. Everything is built on one template, smiv2_module,
 * which derives the identity's name and its arc from the module name. Bodies and import lines
 * written elsewhere must therefore spell the identity exactly as identity_name does, or their
 * parents and imports will not resolve.
 */
#include "libs/mib/smi/tests/support.hpp"

#include <fmt/format.h>

namespace corvane::mib::test_support {
namespace {

// Lower-cases the name, drops the hyphens and appends "Id": CHAIN01-MIB gives chain01mibId. Test
// bodies hard-code the results, such as amibId, so a change here breaks them.
std::string identity_name(const std::string& module) {
    std::string out;
    for (char c : module)
        if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out + "Id";
}

// Hashes the name to a number from 10000 to 89999, the same on each run. For "A": 7 * 31 + 65 =
// 282, which gives 10282. Unsigned overflow on longer names simply wraps.
unsigned arc(const std::string& name) {
    unsigned h = 7;
    for (char c : name) h = h * 31 + static_cast<unsigned char>(c);
    return 10000 + h % 80000;
}

}  // namespace

std::string smiv2_module(const std::string& name, const std::vector<std::string>& imports, const std::string& body,
                         const std::string& organization) {
    std::string imp = "    MODULE-IDENTITY, OBJECT-TYPE, NOTIFICATION-TYPE, Integer32, enterprises FROM SNMPv2-SMI";
    for (const auto& i : imports) imp += "\n    " + i;
    // Doubled braces are literal ones for fmt. The body is passed as an argument and is not
    // scanned again, so callers write single braces in it unless they format it themselves.
    return fmt::format(R"({0} DEFINITIONS ::= BEGIN
IMPORTS
{1};

{2} MODULE-IDENTITY
    LAST-UPDATED "202601010000Z"
    ORGANIZATION "{3}"
    CONTACT-INFO "none"
    DESCRIPTION  "Test module."
    REVISION     "202601010000Z"
    DESCRIPTION  "First."
    ::= {{ enterprises {4} }}
{5}
END
)",
                       name, imp, identity_name(name), organization, arc(name), body);
}

std::string chain_link(int index, bool last) {
    std::string name = fmt::format("CHAIN{:02}-MIB", index);
    std::vector<std::string> imports;
    // The last link imports no other link, which ends the chain.
    if (!last) {
        std::string next = fmt::format("CHAIN{:02}-MIB", index + 1);
        imports.push_back(identity_name(next) + " FROM " + next);
    }
    return smiv2_module(name, imports);
}

// The parent noisemibId is the identity that smiv2_module derives from NOISE-MIB, so the two names
// must change together.
std::string minor_noise_module(int tables) {
    std::string body;
    for (int i = 1; i <= tables; ++i)
        body += fmt::format(R"(
n{0}Table OBJECT-TYPE
    SYNTAX      SEQUENCE OF N{0}Entry
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION "t"
    ::= {{ noisemibId {0} }}
n{0}Entry OBJECT-TYPE
    SYNTAX      N{0}Entry
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION "e"
    INDEX       {{ n{0}Key }}
    ::= {{ n{0}Table 1 }}
N{0}Entry ::= SEQUENCE {{ n{0}Key OBJECT IDENTIFIER, n{0}Value Integer32 }}
n{0}Key OBJECT-TYPE
    SYNTAX      OBJECT IDENTIFIER
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION "k"
    ::= {{ n{0}Entry 1 }}
n{0}Value OBJECT-TYPE
    SYNTAX      Integer32
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "v"
    ::= {{ n{0}Entry 2 }}
)",
                            i);
    return smiv2_module("NOISE-MIB", {}, body);
}

std::vector<SourceFile> largest_bundle() {
    constexpr std::size_t file_room = 2'097'152 - 4096;
    constexpr std::size_t objects = 6000;
    std::vector<SourceFile> files;
    for (int f = 0; f < 8; ++f) {
        std::string body;
        for (std::size_t i = 1; i <= objects; ++i) {
            std::string object = fmt::format(R"(
g{0}o{1} OBJECT-TYPE
    SYNTAX      Integer32
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "object {1}: )",
                                             f, i);
            const std::string tail = fmt::format("\"\n    ::= {{ gen{}mibId {} }}", f, i);
            // Each object gets (2,097,152 - 4,096) / 6,000 = 348 bytes, or 2,088,000 for the body.
            // That leaves 9,152 bytes below 2 MiB for the header and identity.
            const std::size_t target = file_room / objects;
            // The size test also guards the subtraction, which is unsigned and would wrap to a
            // huge padding length. The padding lands inside the description, whose closing quote
            // is in the tail.
            if (object.size() + tail.size() < target) object.append(target - object.size() - tail.size(), 'x');
            body += object + tail;
        }
        files.push_back({fmt::format("gen{}.mib", f), smiv2_module(fmt::format("GEN{}-MIB", f), {}, body)});
    }
    return files;
}

}  // namespace corvane::mib::test_support
