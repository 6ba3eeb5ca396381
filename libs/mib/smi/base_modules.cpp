/*
 * Embeds the seven base SMI modules as text and answers two questions: what they contain, and
 * whether a name is one of them. Five texts are complete literals; the two SMIv1 ones share a body
 * and get their own header line when the program starts. A table pairs each text with its module
 * name, and both public functions read only that table. Its entries are views, so the literals and
 * the two joined strings must stay alive and unchanged while a caller holds one. Nothing is
 * modified after start-up, so concurrent reads need no lock.
 */
#include "libs/mib/smi/base_modules.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace corvane::mib::smi {
namespace {

// The definitions the parser needs of each base module: the registration
// tree, the application types and the macro names. Macro bodies are skipped
// by the parser, so they only sketch their notation.

constexpr std::string_view snmpv2_smi = R"smi(SNMPv2-SMI DEFINITIONS ::= BEGIN

org            OBJECT IDENTIFIER ::= { iso 3 }
dod            OBJECT IDENTIFIER ::= { org 6 }
internet       OBJECT IDENTIFIER ::= { dod 1 }
directory      OBJECT IDENTIFIER ::= { internet 1 }
mgmt           OBJECT IDENTIFIER ::= { internet 2 }
mib-2          OBJECT IDENTIFIER ::= { mgmt 1 }
transmission   OBJECT IDENTIFIER ::= { mib-2 10 }
experimental   OBJECT IDENTIFIER ::= { internet 3 }
private        OBJECT IDENTIFIER ::= { internet 4 }
enterprises    OBJECT IDENTIFIER ::= { private 1 }
security       OBJECT IDENTIFIER ::= { internet 5 }
snmpV2         OBJECT IDENTIFIER ::= { internet 6 }
snmpDomains    OBJECT IDENTIFIER ::= { snmpV2 1 }
snmpProxys     OBJECT IDENTIFIER ::= { snmpV2 2 }
snmpModules    OBJECT IDENTIFIER ::= { snmpV2 3 }

MODULE-IDENTITY MACRO ::=
BEGIN
    TYPE NOTATION ::= "LAST-UPDATED" value(Update ExtUTCTime)
                      "ORGANIZATION" Text "CONTACT-INFO" Text
                      "DESCRIPTION" Text RevisionPart
    VALUE NOTATION ::= value(VALUE OBJECT IDENTIFIER)
END

OBJECT-IDENTITY MACRO ::=
BEGIN
    TYPE NOTATION ::= "STATUS" Status "DESCRIPTION" Text ReferPart
    VALUE NOTATION ::= value(VALUE OBJECT IDENTIFIER)
END

ObjectName ::= OBJECT IDENTIFIER

NotificationName ::= OBJECT IDENTIFIER

ObjectSyntax ::= CHOICE {
    simple           SimpleSyntax,
    application-wide ApplicationSyntax
}

SimpleSyntax ::= CHOICE {
    integer-value   INTEGER (-2147483648..2147483647),
    string-value    OCTET STRING (SIZE (0..65535)),
    objectID-value  OBJECT IDENTIFIER
}

ApplicationSyntax ::= CHOICE {
    ipAddress-value        IpAddress,
    counter-value          Counter32,
    timeticks-value        TimeTicks,
    arbitrary-value        Opaque,
    big-counter-value      Counter64,
    unsigned-integer-value Unsigned32
}

Integer32 ::= INTEGER (-2147483648..2147483647)

IpAddress ::= [APPLICATION 0] IMPLICIT OCTET STRING (SIZE (4))

Counter32 ::= [APPLICATION 1] IMPLICIT INTEGER (0..4294967295)

Gauge32 ::= [APPLICATION 2] IMPLICIT INTEGER (0..4294967295)

Unsigned32 ::= [APPLICATION 2] IMPLICIT INTEGER (0..4294967295)

TimeTicks ::= [APPLICATION 3] IMPLICIT INTEGER (0..4294967295)

Opaque ::= [APPLICATION 4] IMPLICIT OCTET STRING

Counter64 ::= [APPLICATION 6] IMPLICIT INTEGER (0..18446744073709551615)

OBJECT-TYPE MACRO ::=
BEGIN
    TYPE NOTATION ::= "SYNTAX" Syntax UnitsPart "MAX-ACCESS" Access
                      "STATUS" Status "DESCRIPTION" Text ReferPart
                      IndexPart DefValPart
    VALUE NOTATION ::= value(VALUE ObjectName)
END

NOTIFICATION-TYPE MACRO ::=
BEGIN
    TYPE NOTATION ::= ObjectsPart "STATUS" Status "DESCRIPTION" Text ReferPart
    VALUE NOTATION ::= value(VALUE NotificationName)
END

zeroDotZero OBJECT-IDENTITY
    STATUS     current
    DESCRIPTION
        "A value used for null identifiers."
    ::= { 0 0 }

END
)smi";

// TimeTicks is the one import because TimeStamp is the only convention here built on an
// application type; the others rest on INTEGER, OCTET STRING or OBJECT IDENTIFIER. Display hints
// and sizes must agree: DateAndTime's hint takes 2+1+1+1+1+1+1 = 8 octets for date and time, and 3
// more for the UTC offset, which gives SIZE (8 | 11). The numbers in RowStatus and the other
// enumerations are the values exchanged over SNMP, so they must not be renumbered.
constexpr std::string_view snmpv2_tc = R"smi(SNMPv2-TC DEFINITIONS ::= BEGIN

IMPORTS
    TimeTicks FROM SNMPv2-SMI;

TEXTUAL-CONVENTION MACRO ::=
BEGIN
    TYPE NOTATION ::= DisplayPart "STATUS" Status "DESCRIPTION" Text
                      ReferPart "SYNTAX" Type
    VALUE NOTATION ::= value(VALUE Syntax)
END

DisplayString ::= TEXTUAL-CONVENTION
    DISPLAY-HINT "255a"
    STATUS       current
    DESCRIPTION
        "Textual information in the NVT ASCII character set."
    SYNTAX       OCTET STRING (SIZE (0..255))

PhysAddress ::= TEXTUAL-CONVENTION
    DISPLAY-HINT "1x:"
    STATUS       current
    DESCRIPTION
        "A media- or physical-level address."
    SYNTAX       OCTET STRING

MacAddress ::= TEXTUAL-CONVENTION
    DISPLAY-HINT "1x:"
    STATUS       current
    DESCRIPTION
        "An 802 MAC address in canonical order."
    SYNTAX       OCTET STRING (SIZE (6))

TruthValue ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "A boolean value."
    SYNTAX       INTEGER { true(1), false(2) }

TestAndIncr ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "An integer that guards against simultaneous changes."
    SYNTAX       INTEGER (0..2147483647)

AutonomousType ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "An independently extensible type identification value."
    SYNTAX       OBJECT IDENTIFIER

InstancePointer ::= TEXTUAL-CONVENTION
    STATUS       obsolete
    DESCRIPTION
        "A pointer to a specific instance of an object."
    SYNTAX       OBJECT IDENTIFIER

VariablePointer ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "A pointer to a specific object instance."
    SYNTAX       OBJECT IDENTIFIER

RowPointer ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "A pointer to a conceptual row."
    SYNTAX       OBJECT IDENTIFIER

RowStatus ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "The status of a conceptual row."
    SYNTAX       INTEGER {
                     active(1),
                     notInService(2),
                     notReady(3),
                     createAndGo(4),
                     createAndWait(5),
                     destroy(6)
                 }

TimeStamp ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "The value of sysUpTime at which an event occurred."
    SYNTAX       TimeTicks

TimeInterval ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "A period of time in hundredths of a second."
    SYNTAX       INTEGER (0..2147483647)

DateAndTime ::= TEXTUAL-CONVENTION
    DISPLAY-HINT "2d-1d-1d,1d:1d:1d.1d,1a1d:1d"
    STATUS       current
    DESCRIPTION
        "A calendar date and time of day, with an optional offset from UTC."
    SYNTAX       OCTET STRING (SIZE (8 | 11))

StorageType ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "The implementation-specific storage of a conceptual row."
    SYNTAX       INTEGER {
                     other(1),
                     volatile(2),
                     nonVolatile(3),
                     permanent(4),
                     readOnly(5)
                 }

TDomain ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "A kind of transport service."
    SYNTAX       OBJECT IDENTIFIER

TAddress ::= TEXTUAL-CONVENTION
    STATUS       current
    DESCRIPTION
        "A transport service address."
    SYNTAX       OCTET STRING (SIZE (1..255))

END
)smi";

// Macro names only: no types, no registrations and therefore no IMPORTS. Notation words such as
// ObjectsPart, Status and ModulePart are defined nowhere in the text, which works only because the
// parser passes over macro bodies. A bundle module that imports OBJECT-GROUP or MODULE-COMPLIANCE
// needs the name to exist here, whatever its body says.
constexpr std::string_view snmpv2_conf = R"smi(SNMPv2-CONF DEFINITIONS ::= BEGIN

OBJECT-GROUP MACRO ::=
BEGIN
    TYPE NOTATION ::= ObjectsPart "STATUS" Status "DESCRIPTION" Text ReferPart
    VALUE NOTATION ::= value(VALUE OBJECT IDENTIFIER)
END

NOTIFICATION-GROUP MACRO ::=
BEGIN
    TYPE NOTATION ::= NotificationsPart "STATUS" Status "DESCRIPTION" Text
                      ReferPart
    VALUE NOTATION ::= value(VALUE OBJECT IDENTIFIER)
END

MODULE-COMPLIANCE MACRO ::=
BEGIN
    TYPE NOTATION ::= "STATUS" Status "DESCRIPTION" Text ReferPart ModulePart
    VALUE NOTATION ::= value(VALUE OBJECT IDENTIFIER)
END

AGENT-CAPABILITIES MACRO ::=
BEGIN
    TYPE NOTATION ::= "PRODUCT-RELEASE" Text "STATUS" Status
                      "DESCRIPTION" Text ReferPart ModulePart
    VALUE NOTATION ::= value(VALUE OBJECT IDENTIFIER)
END

END
)smi";

// The SMIv1 definitions; RFC1065-SMI is the earlier edition of the same.
constexpr std::string_view smiv1_body = R"smi(
EXPORTS
    internet, directory, mgmt, experimental, private, enterprises,
    OBJECT-TYPE, ObjectName, ObjectSyntax, SimpleSyntax,
    ApplicationSyntax, NetworkAddress, IpAddress, Counter, Gauge,
    TimeTicks, Opaque;

internet      OBJECT IDENTIFIER ::= { iso org(3) dod(6) 1 }
directory     OBJECT IDENTIFIER ::= { internet 1 }
mgmt          OBJECT IDENTIFIER ::= { internet 2 }
experimental  OBJECT IDENTIFIER ::= { internet 3 }
private       OBJECT IDENTIFIER ::= { internet 4 }
enterprises   OBJECT IDENTIFIER ::= { private 1 }

OBJECT-TYPE MACRO ::=
BEGIN
    TYPE NOTATION ::= "SYNTAX" type(ObjectSyntax) "ACCESS" Access
                      "STATUS" Status
    VALUE NOTATION ::= value(VALUE ObjectName)
END

ObjectName ::= OBJECT IDENTIFIER

ObjectSyntax ::= CHOICE {
    simple           SimpleSyntax,
    application-wide ApplicationSyntax
}

SimpleSyntax ::= CHOICE {
    number  INTEGER,
    string  OCTET STRING,
    object  OBJECT IDENTIFIER,
    empty   NULL
}

ApplicationSyntax ::= CHOICE {
    address   NetworkAddress,
    counter   Counter,
    gauge     Gauge,
    ticks     TimeTicks,
    arbitrary Opaque
}

NetworkAddress ::= CHOICE {
    internet IpAddress
}

IpAddress ::= [APPLICATION 0] IMPLICIT OCTET STRING (SIZE (4))

Counter ::= [APPLICATION 1] IMPLICIT INTEGER (0..4294967295)

Gauge ::= [APPLICATION 2] IMPLICIT INTEGER (0..4294967295)

TimeTicks ::= [APPLICATION 3] IMPLICIT INTEGER (0..4294967295)

Opaque ::= [APPLICATION 4] IMPLICIT OCTET STRING

END
)smi";

// Defines OBJECT-TYPE a second time: the SMIv1 body has a short form with syntax, access and
// status, while this one also sketches units, description, reference, index and default value.
// Both names must exist, since an SMIv1 module can import the macro from either place. The import
// ties this text to the RFC1155-SMI entry of the table, so that entry cannot be dropped or renamed
// alone.
constexpr std::string_view rfc1212 = R"smi(RFC-1212 DEFINITIONS ::= BEGIN

IMPORTS
    ObjectName FROM RFC1155-SMI;

OBJECT-TYPE MACRO ::=
BEGIN
    TYPE NOTATION ::= "SYNTAX" type(TYPE ObjectSyntax) UnitsPart
                      "ACCESS" Access "STATUS" Status DescrPart
                      ReferPart IndexPart DefValPart
    VALUE NOTATION ::= value(VALUE ObjectName)
END

END
)smi";

// A trap's value is an INTEGER, where the other registration macros yield an object identifier;
// the ENTERPRISE clause supplies the identifier that the number belongs to. As in the RFC-1212
// text, ObjectName comes from RFC1155-SMI, so that module must be available whenever this one is
// parsed.
constexpr std::string_view rfc1215 = R"smi(RFC-1215 DEFINITIONS ::= BEGIN

IMPORTS
    ObjectName FROM RFC1155-SMI;

TRAP-TYPE MACRO ::=
BEGIN
    TYPE NOTATION ::= "ENTERPRISE" value(enterprise OBJECT IDENTIFIER)
                      VarPart DescrPart ReferPart
    VALUE NOTATION ::= value(VALUE INTEGER)
END

END
)smi";

const std::string rfc1065_smi = "RFC1065-SMI DEFINITIONS ::= BEGIN\n" + std::string(smiv1_body);
// A change to the shared body reaches this module and RFC1065-SMI alike; RFC-1212 and RFC-1215
// import ObjectName from this one.
const std::string rfc1155_smi = "RFC1155-SMI DEFINITIONS ::= BEGIN\n" + std::string(smiv1_body);

// Must stay below the two joined strings: objects in one source file are initialised from top to
// bottom, and these views need finished strings to point at. The order is by bytes, where "-"
// (0x2D) sorts before "1" (0x31), so RFC-1212 precedes RFC1065-SMI. It is not the order of
// dependence: RFC-1212 comes first yet imports from RFC1155-SMI. Each name must equal the one in
// its text's header, and a new entry also needs the array size raised.
const std::array<BaseModule, 7> base_module_texts = {{
    {"RFC-1212", rfc1212},
    {"RFC-1215", rfc1215},
    {"RFC1065-SMI", rfc1065_smi},
    {"RFC1155-SMI", rfc1155_smi},
    {"SNMPv2-CONF", snmpv2_conf},
    {"SNMPv2-SMI", snmpv2_smi},
    {"SNMPv2-TC", snmpv2_tc},
}};

}  // namespace

// Returns a view of the table itself, with no copy, valid until the program's static objects are
// destroyed. The table is filled during static initialisation, so another source file's static
// initialiser must not rely on it being ready.
std::span<const BaseModule> base_modules() { return base_module_texts; }

// Compares against the table's names one by one, which is cheap for seven entries and does not
// depend on their order. The header's name is what counts: "RFC-1212" matches, "RFC1212" does not,
// and an empty name matches nothing. Profile resolution uses this to refuse selectors that point
// at a base module.
bool is_base_module(std::string_view name) {
    return std::ranges::any_of(base_module_texts, [&](const BaseModule& m) { return m.name == name; });
}

}  // namespace corvane::mib::smi
