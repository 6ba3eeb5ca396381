/*
 * Checks the BER codec in both directions against bytes written by hand. Small builders nest into
 * whole Response datagrams, so the decoder is tested without help from the encoder; fixed byte
 * strings do the same for the encoder, and a round trip ties the two together. Failures fall into
 * two groups: damage to the message frame makes decode_message return an error, while damage
 * inside one binding still yields a message that keeps the bindings before it and sets
 * binding_error. Each group has its own parameterised suite, whose cases give the exact error
 * text.
 */
#include <gtest/gtest.h>

#include <limits>

#include "libs/snmp/ber.hpp"

namespace corvane::snmp {
namespace {

// Contents below 128 bytes get a one-octet length; longer ones get 0x82 and two octets, high byte
// first, so 290 bytes become 0x82 0x01 0x22. Contents must stay below 65536 bytes, because higher
// length bits are dropped.
Bytes tlv(std::uint8_t tag, const Bytes& contents) {
    Bytes out{tag};
    if (contents.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(contents.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(contents.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(contents.size()));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A Response datagram around raw binding bytes, built by hand so that the
// decoder is checked against independent encodings.
Bytes response(const Bytes& bindings, Bytes version = {0x01}, Bytes status = {0x00}) {
    // The request id is fixed at 7, which DecodesEveryValueKind expects back. The status comes in
    // as raw contents octets, so a case can pass 0xff, an INTEGER of -1.
    const Bytes pdu = cat({tlv(0x02, {0x07}), tlv(0x02, status), tlv(0x02, {0x00}), tlv(0x30, bindings)});
    // Version contents of 0x01 mean v2c on the wire, 0x00 SNMPv1 and 0x03 SNMPv3.
    return tlv(0x30, cat({tlv(0x02, version), tlv(0x04, {'p', 'u', 'b'}), tlv(0xa2, pdu)}));
}

Bytes binding(const Bytes& oid, const Bytes& value) { return tlv(0x30, cat({tlv(0x06, oid), value})); }

// Contents octets of 1.3.6.1.2.1.1.1.0, without tag and length. The first two arcs share an octet:
// 1 * 40 + 3 = 43 = 0x2b.
const Bytes sys_descr = {0x2b, 6, 1, 2, 1, 1, 1, 0};

TEST(Ber, GetRequestHasTheStandardEncoding) {
    Message m;
    m.community = {'p', 'u', 'b', 'l', 'i', 'c'};
    m.pdu_type = pdu_type::get_request;
    m.request_id = 1;
    m.bindings.push_back({{1, 3, 6, 1, 2, 1, 1, 1, 0}, Null{}});
    // The lengths add up from the inside: the binding holds 10 + 2 = 12 bytes (0x0c), the list 14
    // (0x0e), the PDU 3 + 3 + 3 + 16 = 25 (0x19) and the message 3 + 8 + 27 = 38 (0x26). A field
    // of another size changes every length around it.
    const Bytes expected = {0x30, 0x26, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',  'l',  'i',  'c',  0xa0,
                            0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0e, 0x30, 0x0c,
                            0x06, 0x08, 0x2b, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00, 0x05, 0x00};
    EXPECT_EQ(encode_message(m), expected);
}

TEST(Ber, GetBulkCarriesRepetitionsWhereErrorFieldsAre) {
    Message m;
    m.community = {'c'};
    m.pdu_type = pdu_type::get_bulk_request;
    m.request_id = 300;
    // In a GetBulk these two positions hold non-repeaters, here 0, and max-repetitions, here 30,
    // sent as 0x1e.
    m.error_status = 0;
    m.error_index = 30;
    m.bindings.push_back({{1, 3}, Null{}});
    const Bytes expected = {0x30, 0x1b, 0x02, 0x01, 0x01, 0x04, 0x01, 'c',  0xa5, 0x13, 0x02, 0x02, 0x01, 0x2c, 0x02,
                            0x01, 0x00, 0x02, 0x01, 0x1e, 0x30, 0x07, 0x30, 0x05, 0x06, 0x01, 0x2b, 0x05, 0x00};
    EXPECT_EQ(encode_message(m), expected);
}

TEST(Ber, DecodesEveryValueKind) {
    // 0xfb is -5 by sign extension, while 0x00 0x80 is 128 because the zero octet keeps it
    // positive. In the OID, 0x88 0x37 is 8 * 128 + 55 = 1079 = 2 * 40 + 999. The order here must
    // match the expected list below, which is compared by index.
    const Bytes bindings = cat({
        binding(sys_descr, tlv(0x04, {'h', 'i'})),
        binding(sys_descr, tlv(0x02, {0xfb})),
        binding(sys_descr, tlv(0x02, {0x00, 0x80})),
        binding(sys_descr, tlv(0x06, {0x88, 0x37, 0x03})),  // 2.999.3
        binding(sys_descr, tlv(0x40, {10, 1, 2, 3})),
        binding(sys_descr, tlv(0x41, {0x00, 0xff, 0xff, 0xff, 0xff})),
        binding(sys_descr, tlv(0x42, {0xff})),  // a negative-looking gauge, read as its 32-bit pattern
        binding(sys_descr, tlv(0x43, {0x05, 0x7e, 0x40})),
        binding(sys_descr, tlv(0x44, {0x01, 0xff})),
        binding(sys_descr, tlv(0x46, {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})),
        binding(sys_descr, tlv(0x80, {})),
        binding(sys_descr, tlv(0x81, {})),
        binding(sys_descr, tlv(0x82, {})),
        binding(sys_descr, tlv(0x01, {0xff})),
        binding(sys_descr, tlv(0x05, {})),
        binding(sys_descr, tlv(0x30, {0x02, 0x01, 0x05})),
        binding(sys_descr, tlv(0x31, {})),
        binding(sys_descr, tlv(0xa2, {0x05, 0x00})),
    });
    auto m = decode_message(response(bindings));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_FALSE(m->binding_error);
    EXPECT_EQ(m->pdu_type, pdu_type::response);
    EXPECT_EQ(m->request_id, 7);
    EXPECT_EQ(m->community, (Bytes{'p', 'u', 'b'}));
    const std::vector<Value> expected = {
        OctetString{{'h', 'i'}},
        Integer{-5},
        Integer{128},
        ObjectIdentifier{{2, 999, 3}},
        IpAddress{{10, 1, 2, 3}},
        Counter32{4294967295u},
        Unsigned32{4294967295u},
        TimeTicks{360000},
        Opaque{{0x01, 0xff}},
        Counter64{std::numeric_limits<std::uint64_t>::max()},
        NoSuchObject{},
        NoSuchInstance{},
        EndOfMibView{},
        Boolean{true},
        Null{},
        Constructed{0x30, {0x02, 0x01, 0x05}},
        Constructed{0x31, {}},
        Constructed{0xa2, {0x05, 0x00}},
    };
    // Has to stop the test on a mismatch, since the loop indexes both lists up to expected.size().
    ASSERT_EQ(m->bindings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(m->bindings[i].oid, (std::vector<std::uint64_t>{1, 3, 6, 1, 2, 1, 1, 1, 0}));
        EXPECT_EQ(m->bindings[i].value, expected[i]) << "binding " << i;
    }
}

TEST(Ber, EncodeThenDecodeKeepsTheMessage) {
    Message m;
    m.community = {'x', 0x00, 0xff};
    m.pdu_type = pdu_type::response;
    m.request_id = -2147483647 - 1;
    // With its top bit set, this value needs a leading zero octet, or it would read back as -1.
    m.error_status = 4294967295u;
    m.error_index = 1;
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    // Edge values: a 64-bit arc that takes ten base-128 octets, the lowest Integer, a 300-byte
    // string that needs a long-form length, and an empty Opaque.
    m.bindings = {
        {{1, 3, 6, 1, big}, Integer{std::numeric_limits<std::int64_t>::min()}},
        {{0, 0}, Counter64{big}},
        {{2, 39, 0}, OctetString{Bytes(300, 0x41)}},
        {{1, 3}, ObjectIdentifier{{1, 3, 6, 1, 4, 1, 127}}},
        {{1, 3}, Counter32{0x80000000u}},
        {{1, 3}, Opaque{{}}},
        {{1, 3}, Boolean{false}},
    };
    auto bytes = encode_message(m);
    ASSERT_TRUE(bytes);
    auto back = decode_message(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
}

TEST(Ber, OidEncodingLimits) {
    EXPECT_EQ(encode_oid(std::vector<std::uint64_t>{0}), (Bytes{0x00}));
    // 6 * 40 + 39 = 279 = 2 * 128 + 23, hence 0x82 0x17: the first octet carries the continuation
    // bit.
    EXPECT_EQ(encode_oid(std::vector<std::uint64_t>{6, 39}), (Bytes{0x82, 0x17}));
    EXPECT_EQ(encode_oid(std::vector<std::uint64_t>{1, 3, 128}), (Bytes{0x2b, 0x81, 0x00}));
    // Refused are an empty OID, a lone arc other than 0, a first arc of 7, and a second arc of 40
    // even under 2.
    for (const auto& refused : std::vector<std::vector<std::uint64_t>>{{}, {1}, {7, 1}, {1, 40}, {2, 40}}) {
        auto r = encode_oid(refused);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LayerError::Kind::mib);
        EXPECT_TRUE(r.error().message().starts_with("MIB error: "));
    }
}

struct BadCase {
    const char* name;
    Bytes datagram;
    std::string error;
};

class MalformedMessage : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedMessage, IsRefusedWithTheLayerText) {
    auto m = decode_message(GetParam().datagram);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), GetParam().error);
}

// Must stay below sys_descr: namespace-scope constants of one source file are initialised from top
// to bottom.
const Bytes good_binding = binding(sys_descr, tlv(0x02, {0x01}));

// In five_length_octets the length would be 1 and one byte does follow, so only the number of
// length octets is at fault. The nine-octet version fails as an integer before its value can be
// compared with a known version.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedMessage,
    ::testing::Values(BadCase{"empty", {}, "ASN.1 unexpected end of file"},
                      BadCase{"tag_only", {0x30}, "ASN.1 unexpected end of file"},
                      BadCase{"length_beyond_datagram", {0x30, 0x05, 0x02, 0x01}, "ASN.1 invalid length"},
                      BadCase{"indefinite_length", {0x30, 0x80, 0x00, 0x00}, "ASN.1 invalid length"},
                      BadCase{"five_length_octets", {0x30, 0x85, 0, 0, 0, 0, 1, 0}, "ASN.1 invalid length"},
                      BadCase{"huge_length", {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x00}, "ASN.1 invalid length"},
                      BadCase{"length_octets_missing", {0x30, 0x82, 0x01}, "ASN.1 unexpected end of file"},
                      BadCase{"not_a_sequence", {0x04, 0x00}, "ASN.1 wrong type"},
                      BadCase{"snmpv1", response(good_binding, {0x00}), "Unsupported SNMP version"},
                      BadCase{"snmpv3", response(good_binding, {0x03}), "Unsupported SNMP version"},
                      BadCase{"oversized_version", response(good_binding, Bytes(9, 0x01)), "ASN.1 integer overflow"},
                      BadCase{"negative_error_status", response(good_binding, {0x01}, {0xff}), "Value out of range"},
                      BadCase{"trailing_bytes", cat({response(good_binding), Bytes{0x00}}), "ASN.1 parsing error"},
                      BadCase{"high_tag_number", {0x3f, 0x01, 0x00}, "ASN.1 unsupported type"}),
    [](const auto& info) { return std::string(info.param.name); });

// With whole_binding set, the bytes are the complete name and value SEQUENCE; otherwise they are
// only the value, and the test adds a good name.
struct BadBindingCase {
    const char* name;
    Bytes value_or_binding;
    bool whole_binding;
    std::string error;
};

class MalformedBinding : public ::testing::TestWithParam<BadBindingCase> {};

TEST_P(MalformedBinding, EndsTheListAndKeepsEarlierBindings) {
    const auto& c = GetParam();
    const Bytes bad = c.whole_binding ? c.value_or_binding : binding(sys_descr, c.value_or_binding);
    // The good binding after the bad one must not appear in the result: decoding ends at the first
    // bad one and does not resume.
    auto m = decode_message(response(cat({good_binding, bad, good_binding})));
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->bindings.size(), 1u);
    ASSERT_TRUE(m->binding_error);
    EXPECT_EQ(m->binding_error->message(), c.error);
}

// The overflow cases sit just past the range: 0x01 and four zero octets are 2^32, 0x01 and eight
// are 2^64. In oid_cut_in_an_arc, 0x86 has its continuation bit set but is the last octet.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedBinding,
    ::testing::Values(
        BadBindingCase{"unknown_application_tag", tlv(0x45, {0x01}), false, "ASN.1 unsupported type"},
        BadBindingCase{"integer_of_nine_octets", tlv(0x02, Bytes(9, 0x01)), false, "ASN.1 integer overflow"},
        BadBindingCase{"counter32_beyond_32_bits", tlv(0x41, {0x01, 0, 0, 0, 0}), false, "ASN.1 integer overflow"},
        BadBindingCase{"counter64_beyond_64_bits", tlv(0x46, {0x01, 0, 0, 0, 0, 0, 0, 0, 0}), false,
                       "ASN.1 integer overflow"},
        BadBindingCase{"empty_integer", tlv(0x02, {}), false, "ASN.1 invalid length"},
        BadBindingCase{"short_ip_address", tlv(0x40, {10, 0, 0}), false, "ASN.1 invalid length"},
        BadBindingCase{"null_with_contents", tlv(0x05, {0x00}), false, "ASN.1 invalid length"},
        BadBindingCase{"oid_arc_beyond_64_bits",
                       tlv(0x06, {0x2b, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false,
                       "ASN.1 integer overflow"},
        BadBindingCase{"oid_cut_in_an_arc", tlv(0x06, {0x2b, 0x86}), false, "ASN.1 unexpected end of file"},
        BadBindingCase{"missing_value", tlv(0x30, tlv(0x06, sys_descr)), true, "ASN.1 unexpected end of file"},
        BadBindingCase{"name_not_an_oid", tlv(0x30, cat({tlv(0x04, {}), tlv(0x05, {})})), true, "ASN.1 wrong type"},
        BadBindingCase{"extra_element", tlv(0x30, cat({tlv(0x06, sys_descr), tlv(0x05, {}), tlv(0x05, {})})), true,
                       "ASN.1 parsing error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ber, EveryTruncationOfAValidMessageIsRefused) {
    Message m;
    m.community = {'p'};
    m.pdu_type = pdu_type::response;
    m.bindings = {{{1, 3, 6, 1, 2, 1, 1, 1, 0}, OctetString{Bytes(200, 'a')}},
                  {{1, 3, 6, 1, 2, 1, 1, 3, 0}, TimeTicks{12345}}};
    auto bytes = encode_message(m);
    ASSERT_TRUE(bytes);
    // The outer length announces more bytes than any shorter prefix holds, so a cut inside the
    // bindings also refuses the whole message and does not count as a binding_error.
    for (std::size_t n = 0; n < bytes->size(); ++n) {
        auto r = decode_message(std::span(bytes->data(), n));
        EXPECT_FALSE(r) << "prefix of " << n << " bytes";
    }
}

}  // namespace
}  // namespace corvane::snmp
