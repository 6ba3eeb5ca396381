/*
 * Turns SNMP v2c messages into BER octets and back. Encoding works from the inside out: values and
 * OIDs go into small buffers, and each finished buffer is wrapped with its tag and length in the
 * next one, because a length must stand before the contents it counts. Decoding works from the
 * outside in: a Reader cuts a bounded span into elements, and each nested element gets a Reader of
 * its own, so an inner length cannot reach beyond its parent. Failures travel up as LayerError
 * values through the CORVANE_TRY macros. A message survives one kind of failure, a bad binding,
 * which ends the binding list but keeps the header fields.
 */
#include "libs/snmp/ber.hpp"

#include <fmt/format.h>

#include <limits>

#include "libs/sys/expected.hpp"

namespace corvane::snmp {

// Maps the kind to fixed text; the detail is used for Kind::mib alone, so a detail given with
// another kind does not show up here.
std::string LayerError::message() const {
    switch (kind_) {
        case Kind::socket_send: return "Socket send error";
        case Kind::socket_receive: return "Socket receive error";
        case Kind::request_id_mismatch: return "Request ID mismatch";
        case Kind::community_mismatch: return "Community string mismatch";
        case Kind::unsupported_version: return "Unsupported SNMP version";
        case Kind::asn_parse: return "ASN.1 parsing error";
        case Kind::asn_invalid_length: return "ASN.1 invalid length";
        case Kind::asn_unsupported_type: return "ASN.1 unsupported type";
        case Kind::asn_eof: return "ASN.1 unexpected end of file";
        case Kind::asn_integer_overflow: return "ASN.1 integer overflow";
        case Kind::asn_wrong_type: return "ASN.1 wrong type";
        case Kind::value_out_of_range: return "Value out of range";
        case Kind::buffer_overflow: return "Buffer overflow";
        case Kind::mib: return fmt::format("MIB error: {}", detail_);
    }
    // Reached only when kind_ holds a value outside the enumeration, since each enumerator returns
    // above.
    return "ASN.1 parsing error";
}

namespace {

using Kind = LayerError::Kind;

namespace tag {
// Whole identifier octets, with class and constructed bits included, so they can be compared with
// the first octet of an element without masking.
constexpr std::uint8_t boolean = 0x01;
constexpr std::uint8_t integer = 0x02;
constexpr std::uint8_t octet_string = 0x04;
constexpr std::uint8_t null = 0x05;
constexpr std::uint8_t object_identifier = 0x06;
constexpr std::uint8_t sequence = 0x30;
constexpr std::uint8_t ip_address = 0x40;
constexpr std::uint8_t counter32 = 0x41;
constexpr std::uint8_t unsigned32 = 0x42;
constexpr std::uint8_t time_ticks = 0x43;
constexpr std::uint8_t opaque = 0x44;
constexpr std::uint8_t counter64 = 0x46;
// The three exceptions stand in the place of a binding's value and have no contents; the encoder
// writes length 0 and the decoder refuses any other length.
constexpr std::uint8_t no_such_object = 0x80;
constexpr std::uint8_t no_such_instance = 0x81;
constexpr std::uint8_t end_of_mib_view = 0x82;
constexpr std::uint8_t constructed_bit = 0x20;
}  // namespace tag

// For kinds that need no detail; the result converts to std::expected of whatever value type the
// caller returns. Kind::mib errors are built directly in encode_oid because they carry a text.
std::unexpected<LayerError> fail(Kind kind) { return std::unexpected(LayerError(kind)); }

// ---- encoding -------------------------------------------------------------

void put_length(Bytes& out, std::size_t length) {
    // Lengths up to 127 take a single octet. Longer ones get a count octet with the top bit set,
    // then the length in big-endian order: 300 is 0x012c and becomes 82 01 2c.
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::uint8_t buf[sizeof(std::size_t)];
    std::size_t n = 0;
    // Collects the octets from the lowest up, so that n ends as the smallest count that holds the
    // length; the loop below writes them in reverse.
    while (length != 0) {
        buf[n++] = static_cast<std::uint8_t>(length & 0xff);
        length >>= 8;
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    while (n != 0) {
        out.push_back(buf[--n]);
    }
}

// The contents must not be a view into out, because appending may reallocate out and leave the
// span dangling. Callers build the contents in a separate buffer.
void put_tlv(Bytes& out, std::uint8_t t, std::span<const std::uint8_t> contents) {
    out.push_back(t);
    put_length(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
}

// Gives the shortest two's complement form by writing all eight octets and trimming the front. 128
// becomes 00 80, where the 00 stays because 80 alone would read as -128; -128 itself becomes the
// single octet 80.
Bytes signed_contents(std::int64_t value) {
    Bytes bytes;
    for (int shift = 56; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> shift));
    }
    // Drop leading octets that only repeat the sign.
    std::size_t skip = 0;
    // The bound skip + 1 keeps the last octet, so 0 is encoded as 00 and -1 as ff, never as empty
    // contents.
    while (skip + 1 < bytes.size() && ((bytes[skip] == 0x00 && (bytes[skip + 1] & 0x80) == 0) ||
                                       (bytes[skip] == 0xff && (bytes[skip + 1] & 0x80) != 0))) {
        ++skip;
    }
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
}

// Like signed_contents, but for values that are never negative, so all 64 bits count as magnitude.
Bytes unsigned_contents(std::uint64_t value) {
    Bytes bytes;
    for (int shift = 56; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    std::size_t skip = 0;
    while (skip + 1 < bytes.size() && bytes[skip] == 0x00) {
        ++skip;
    }
    Bytes out;
    // A set top bit would make the number read as negative, so a zero octet goes first: 0x80000000
    // becomes 00 80 00 00 00. This is why a full 64-bit value can take nine octets.
    if (bytes[skip] & 0x80) {
        out.push_back(0x00);
    }
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
    return out;
}

void put_integer(Bytes& out, std::uint8_t t, std::int64_t value) { put_tlv(out, t, signed_contents(value)); }

void put_unsigned(Bytes& out, std::uint8_t t, std::uint64_t value) { put_tlv(out, t, unsigned_contents(value)); }

// Writes base-128 digits, highest first, with the top bit set on each but the last: 300 is 2 * 128
// + 44 and becomes 82 2c. Ten digits of seven bits cover any 64-bit value, hence the buffer size.
void put_subidentifier(Bytes& out, std::uint64_t value) {
    std::uint8_t buf[10];
    std::size_t n = 0;
    // The test comes after the body so that 0 still yields one octet.
    do {
        buf[n++] = static_cast<std::uint8_t>(value & 0x7f);
        value >>= 7;
    } while (value != 0);
    while (n != 0) {
        --n;
        out.push_back(static_cast<std::uint8_t>(buf[n] | (n != 0 ? 0x80 : 0x00)));
    }
}

// Visitor for std::visit that appends one complete element to out. A new alternative in Value
// needs an overload here and, to be read back, a case in decode_value. It holds only a reference,
// so the buffer must outlive it.
struct ValueEncoder {
    Bytes& out;

    std::expected<void, LayerError> operator()(const Boolean& v) {
        // True is written as ff, while decode_value takes any non-zero octet as true.
        const std::uint8_t b = v.value ? 0xff : 0x00;
        put_tlv(out, tag::boolean, std::span(&b, 1));
        return {};
    }
    std::expected<void, LayerError> operator()(const Null&) { return empty(tag::null); }
    std::expected<void, LayerError> operator()(const Integer& v) {
        put_integer(out, tag::integer, v.value);
        return {};
    }
    std::expected<void, LayerError> operator()(const OctetString& v) {
        put_tlv(out, tag::octet_string, v.bytes);
        return {};
    }
    std::expected<void, LayerError> operator()(const ObjectIdentifier& v) {
        // The only scalar that can be refused: encode_oid runs before anything is written, so a
        // failure leaves out unchanged.
        CORVANE_TRY(auto contents, encode_oid(v.arcs));
        put_tlv(out, tag::object_identifier, contents);
        return {};
    }
    std::expected<void, LayerError> operator()(const IpAddress& v) {
        put_tlv(out, tag::ip_address, v.octets);
        return {};
    }
    std::expected<void, LayerError> operator()(const Counter32& v) {
        put_unsigned(out, tag::counter32, v.value);
        return {};
    }
    std::expected<void, LayerError> operator()(const Unsigned32& v) {
        put_unsigned(out, tag::unsigned32, v.value);
        return {};
    }
    std::expected<void, LayerError> operator()(const TimeTicks& v) {
        put_unsigned(out, tag::time_ticks, v.value);
        return {};
    }
    std::expected<void, LayerError> operator()(const Opaque& v) {
        put_tlv(out, tag::opaque, v.bytes);
        return {};
    }
    std::expected<void, LayerError> operator()(const Counter64& v) {
        put_unsigned(out, tag::counter64, v.value);
        return {};
    }
    std::expected<void, LayerError> operator()(const EndOfMibView&) { return empty(tag::end_of_mib_view); }
    std::expected<void, LayerError> operator()(const NoSuchObject&) { return empty(tag::no_such_object); }
    std::expected<void, LayerError> operator()(const NoSuchInstance&) { return empty(tag::no_such_instance); }
    std::expected<void, LayerError> operator()(const Constructed& v) {
        // Accepts just the tags that can come back through Reader::next and decode_value's
        // Constructed branch: the constructed bit set and a tag number below 31. The contents are
        // written as they are, without a check that they are well-formed.
        if ((v.tag & tag::constructed_bit) == 0 || (v.tag & 0x1f) == 0x1f) {
            return fail(Kind::asn_unsupported_type);
        }
        put_tlv(out, v.tag, v.contents);
        return {};
    }

    std::expected<void, LayerError> empty(std::uint8_t t) {
        out.push_back(t);
        out.push_back(0x00);
        return {};
    }
};

// ---- decoding -------------------------------------------------------------

struct Tlv {
    // One element cut from the input. The contents are a view into the datagram, valid only as
    // long as the caller's buffer.
    std::uint8_t tag;
    std::span<const std::uint8_t> contents;
};

// Reads consecutive TLVs from a bounded span.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool empty() const { return data_.empty(); }

    // Takes the next element off the front of data_. On failure data_ stays as it was, because it
    // moves forward only in the last step.
    std::expected<Tlv, LayerError> next() {
        if (data_.empty()) {
            return fail(Kind::asn_eof);
        }
        const std::uint8_t t = data_[0];
        if ((t & 0x1f) == 0x1f) {
            return fail(Kind::asn_unsupported_type);  // high tag numbers are not used by SNMP
        }
        if (data_.size() < 2) {
            return fail(Kind::asn_eof);
        }
        const std::uint8_t first = data_[1];
        std::size_t header = 2;
        std::size_t length = 0;
        if (first < 0x80) {
            length = first;
        } else {
            const std::size_t count = first & 0x7f;
            // 0x80 is the indefinite form, which SNMP forbids; more than four
            // length octets cannot describe anything inside one datagram.
            if (count == 0 || count > 4) {
                return fail(Kind::asn_invalid_length);
            }
            // Subtracting on the left is sound because at least two octets are present; the check
            // keeps the loop below from reading past the end.
            if (data_.size() - 2 < count) {
                return fail(Kind::asn_eof);
            }
            // Big-endian: 82 01 2c gives 0x01, then 0x012c, which is 300.
            for (std::size_t i = 0; i < count; ++i) {
                length = (length << 8) | data_[2 + i];
            }
            header += count;
        }
        // Compared with what is left after the header rather than by adding header and length, so
        // a huge length cannot wrap round. A header cut short is asn_eof, contents cut short
        // asn_invalid_length.
        if (length > data_.size() - header) {
            return fail(Kind::asn_invalid_length);
        }
        Tlv tlv{t, data_.subspan(header, length)};
        data_ = data_.subspan(header + length);
        return tlv;
    }

    // The element is consumed even when its tag is wrong, so a caller cannot try again with
    // another tag; where the tag may vary, next is used instead.
    std::expected<std::span<const std::uint8_t>, LayerError> expect(std::uint8_t t) {
        CORVANE_TRY(auto tlv, next());
        if (tlv.tag != t) {
            return fail(Kind::asn_wrong_type);
        }
        return tlv.contents;
    }

private:
    std::span<const std::uint8_t> data_;
};

std::expected<std::int64_t, LayerError> decode_signed(std::span<const std::uint8_t> c) {
    if (c.empty()) {
        return fail(Kind::asn_invalid_length);
    }
    if (c.size() > 8) {
        return fail(Kind::asn_integer_overflow);
    }
    // Starting from all ones for a negative number extends the sign as octets are shifted in: ff
    // 7f ends as ...ff7f, which is -129. At most eight octets are let in, so no significant bit is
    // shifted out.
    std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (const std::uint8_t b : c) {
        v = (v << 8) | b;
    }
    return static_cast<std::int64_t>(v);
}

// Unsigned types of `bytes` octets. A value encoded as negative is taken as
// its two's complement bit pattern, as common managers do.
std::expected<std::uint64_t, LayerError> decode_unsigned(std::span<const std::uint8_t> c, std::size_t bytes) {
    if (c.empty()) {
        return fail(Kind::asn_invalid_length);
    }
    // One octet more than the type's width is allowed only as a leading zero. For four octets, 00
    // ff ff ff ff passes and 01 00 00 00 00 overflows.
    if (c.size() > bytes + 1 || (c.size() == bytes + 1 && c[0] != 0x00)) {
        return fail(Kind::asn_integer_overflow);
    }
    std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (const std::uint8_t b : c) {
        v = (v << 8) | b;
    }
    // Cuts the sign extension back to the type's width, so a single ff in a 32-bit type gives
    // 0xffffffff. Eight octets need no mask, and shifting by 64 would be undefined.
    if (bytes < 8) {
        v &= (std::uint64_t{1} << (bytes * 8)) - 1;
    }
    return v;
}

// Reverses encode_oid's packing and accepts any 64-bit arc. Empty contents give an empty list, not
// an error.
std::expected<std::vector<std::uint64_t>, LayerError> decode_oid(std::span<const std::uint8_t> c) {
    std::vector<std::uint64_t> arcs;
    std::size_t i = 0;
    bool first = true;
    while (i < c.size()) {
        std::uint64_t v = 0;
        bool done = false;
        while (i < c.size()) {
            const std::uint8_t b = c[i++];
            // Checked before the shift, since seven more bits would push the top of v out of the
            // 64 bits.
            if (v > (std::numeric_limits<std::uint64_t>::max() >> 7)) {
                return fail(Kind::asn_integer_overflow);
            }
            v = (v << 7) | (b & 0x7f);
            if ((b & 0x80) == 0) {
                done = true;
                break;
            }
        }
        // The contents ended on an octet with its top bit set, so the last arc is incomplete.
        if (!done) {
            return fail(Kind::asn_eof);
        }
        if (first) {
            // The first number holds two arcs. 43 gives 1.3; numbers from 80 up belong to top arc
            // 2, whose second arc may exceed 39, so 1079 gives 2.999.
            const std::uint64_t top = v < 40 ? 0 : (v < 80 ? 1 : 2);
            arcs.push_back(top);
            arcs.push_back(v - top * 40);
            first = false;
        } else {
            arcs.push_back(v);
        }
    }
    return arcs;
}

// Checks the contents against what the tag allows and copies octets out, so that the Value does
// not depend on the datagram's buffer.
std::expected<Value, LayerError> decode_value(const Tlv& tlv) {
    const auto c = tlv.contents;
    switch (tlv.tag) {
        case tag::boolean:
            if (c.size() != 1) {
                return fail(Kind::asn_invalid_length);
            }
            return Boolean{c[0] != 0};
        case tag::null:
            if (!c.empty()) {
                return fail(Kind::asn_invalid_length);
            }
            return Null{};
        case tag::integer: {
            CORVANE_TRY(auto v, decode_signed(c));
            return Integer{v};
        }
        case tag::octet_string: return OctetString{Bytes(c.begin(), c.end())};
        case tag::object_identifier: {
            CORVANE_TRY(auto arcs, decode_oid(c));
            return ObjectIdentifier{std::move(arcs)};
        }
        case tag::ip_address: {
            if (c.size() != 4) {
                return fail(Kind::asn_invalid_length);
            }
            return IpAddress{{c[0], c[1], c[2], c[3]}};
        }
        case tag::counter32:
        case tag::unsigned32:
        case tag::time_ticks: {
            // These three share one 32-bit decoding and differ only in the type returned;
            // decode_unsigned has already limited v to 32 bits, so the cast loses nothing.
            CORVANE_TRY(auto v, decode_unsigned(c, 4));
            const auto u = static_cast<std::uint32_t>(v);
            if (tlv.tag == tag::counter32) {
                return Counter32{u};
            }
            if (tlv.tag == tag::unsigned32) {
                return Unsigned32{u};
            }
            return TimeTicks{u};
        }
        case tag::opaque: return Opaque{Bytes(c.begin(), c.end())};
        case tag::counter64: {
            CORVANE_TRY(auto v, decode_unsigned(c, 8));
            return Counter64{v};
        }
        case tag::no_such_object:
        case tag::no_such_instance:
        case tag::end_of_mib_view:
            if (!c.empty()) {
                return fail(Kind::asn_invalid_length);
            }
            if (tlv.tag == tag::no_such_object) {
                return NoSuchObject{};
            }
            if (tlv.tag == tag::no_such_instance) {
                return NoSuchInstance{};
            }
            return EndOfMibView{};
        default: break;
    }
    // Comes after the known tags, so it catches a sequence or any other constructed element and
    // keeps its contents undecoded.
    if (tlv.tag & tag::constructed_bit) {
        return Constructed{tlv.tag, Bytes(c.begin(), c.end())};
    }
    return fail(Kind::asn_unsupported_type);
}

std::expected<Binding, LayerError> decode_binding(Reader& list) {
    CORVANE_TRY(auto seq, list.expect(tag::sequence));
    Reader r(seq);
    CORVANE_TRY(auto name, r.expect(tag::object_identifier));
    CORVANE_TRY(auto arcs, decode_oid(name));
    CORVANE_TRY(auto tlv, r.next());
    CORVANE_TRY(auto value, decode_value(tlv));
    // A binding is exactly one name and one value; anything after them is an error.
    if (!r.empty()) {
        return fail(Kind::asn_parse);
    }
    return Binding{std::move(arcs), std::move(value)};
}

// Reads error-status or error-index. Decoding as signed 64-bit first lets a negative number be
// refused instead of turning into a large unsigned one.
std::expected<std::uint32_t, LayerError> decode_u32_field(Reader& r) {
    CORVANE_TRY(auto c, r.expect(tag::integer));
    CORVANE_TRY(auto v, decode_signed(c));
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Kind::value_out_of_range);
    }
    return static_cast<std::uint32_t>(v);
}

bool known_pdu(std::uint8_t t) {
    return t >= pdu_type::get_request && t <= pdu_type::report && t != 0xa4;  // 0xa4 is the SNMPv1 trap
}

}  // namespace

std::expected<Bytes, LayerError> encode_oid(std::span<const std::uint64_t> arcs) {
    Bytes out;
    // A lone 0 becomes the octet 00, the same as 0.0, so decode_oid reads it back as two arcs.
    if (arcs.size() == 1 && arcs[0] == 0) {
        out.push_back(0x00);
        return out;
    }
    if (arcs.size() < 2) {
        return std::unexpected(LayerError(Kind::mib, "OID needs at least two arcs"));
    }
    if (arcs[0] > 6) {
        return std::unexpected(LayerError(Kind::mib, "first OID arc above 6"));
    }
    // The limit keeps the folded number unambiguous: 0.40 would give 40, which is also 1.0.
    if (arcs[1] > 39) {
        return std::unexpected(LayerError(Kind::mib, "second OID arc above 39"));
    }
    // 1.3.6 becomes 2b 06, as 1 * 40 + 3 is 43.
    put_subidentifier(out, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) {
        put_subidentifier(out, arcs[i]);
    }
    return out;
}

std::expected<Bytes, LayerError> encode_message(const Message& message) {
    Bytes list;
    for (const Binding& b : message.bindings) {
        // Each binding has its own buffer, which joins the list only once name and value are both
        // encoded. Any failure refuses the whole message, unlike in decoding.
        Bytes one;
        CORVANE_TRY(auto name, encode_oid(b.oid));
        put_tlv(one, tag::object_identifier, name);
        CORVANE_TRY_VOID(std::visit(ValueEncoder{one}, b.value));
        put_tlv(list, tag::sequence, one);
    }
    if (!known_pdu(message.pdu_type)) {
        return fail(Kind::asn_unsupported_type);
    }
    Bytes pdu;
    put_integer(pdu, tag::integer, message.request_id);
    put_integer(pdu, tag::integer, message.error_status);
    put_integer(pdu, tag::integer, message.error_index);
    put_tlv(pdu, tag::sequence, list);

    Bytes body;
    put_integer(body, tag::integer, version_v2c);
    put_tlv(body, tag::octet_string, message.community);
    put_tlv(body, message.pdu_type, pdu);

    Bytes out;
    put_tlv(out, tag::sequence, body);
    return out;
}

std::expected<Message, LayerError> decode_message(std::span<const std::uint8_t> datagram) {
    Reader top(datagram);
    CORVANE_TRY(auto body, top.expect(tag::sequence));
    // The datagram must be exactly one sequence; octets after it are refused.
    if (!top.empty()) {
        return fail(Kind::asn_parse);
    }
    Reader r(body);
    CORVANE_TRY(auto version_c, r.expect(tag::integer));
    CORVANE_TRY(auto version, decode_signed(version_c));
    // Checked before anything else is read, as the layout below is relied on only for this
    // version.
    if (version != version_v2c) {
        return fail(Kind::unsupported_version);
    }
    CORVANE_TRY(auto community, r.expect(tag::octet_string));
    // Read with next because the tag is itself the PDU type; known_pdu then takes the place of the
    // tag check in expect.
    CORVANE_TRY(auto pdu, r.next());
    if (!known_pdu(pdu.tag)) {
        return fail(Kind::asn_wrong_type);
    }
    if (!r.empty()) {
        return fail(Kind::asn_parse);
    }

    Message m;
    m.community.assign(community.begin(), community.end());
    m.pdu_type = pdu.tag;

    Reader p(pdu.contents);
    CORVANE_TRY(auto id_c, p.expect(tag::integer));
    CORVANE_TRY(auto id, decode_signed(id_c));
    // decode_signed allows 64 bits, but the field is an int32; a cast without this check could
    // turn a foreign identifier into one that matches a request.
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
        return fail(Kind::value_out_of_range);
    }
    m.request_id = static_cast<std::int32_t>(id);
    CORVANE_TRY(auto status, decode_u32_field(p));
    m.error_status = status;
    CORVANE_TRY(auto index, decode_u32_field(p));
    m.error_index = index;
    CORVANE_TRY(auto list, p.expect(tag::sequence));
    if (!p.empty()) {
        return fail(Kind::asn_parse);
    }

    Reader items(list);
    while (!items.empty()) {
        auto binding = decode_binding(items);
        // Stops at the first bad binding and keeps the ones before it. The header stays usable, so
        // a caller can still match the answer by its identifier and must look at binding_error
        // itself. An empty list gives no bindings and no error.
        if (!binding) {
            m.binding_error = binding.error();
            break;
        }
        m.bindings.push_back(std::move(*binding));
    }
    return m;
}

}  // namespace corvane::snmp
