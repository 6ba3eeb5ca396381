#pragma once

// BER encoding and decoding of SNMP v2c messages. The decoder checks every
// length against what is left before it reads and never trusts a length field.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/snmp/value.hpp"

namespace corvane::snmp {

// A failure of the SNMP message layer (codec or socket). Its message() is the
// text that reaches the operator inside "SNMP request error: {}".
class LayerError {
public:
    enum class Kind {
        socket_send,
        socket_receive,
        request_id_mismatch,
        community_mismatch,
        unsupported_version,
        asn_parse,
        asn_invalid_length,
        asn_unsupported_type,
        asn_eof,
        asn_integer_overflow,
        asn_wrong_type,
        value_out_of_range,
        buffer_overflow,
        mib,
    };

    explicit LayerError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    std::string message() const;
    bool operator==(const LayerError&) const = default;

private:
    Kind kind_;
    std::string detail_;  // only for Kind::mib
};

namespace pdu_type {
inline constexpr std::uint8_t get_request = 0xa0;
inline constexpr std::uint8_t get_next_request = 0xa1;
inline constexpr std::uint8_t response = 0xa2;
inline constexpr std::uint8_t set_request = 0xa3;
inline constexpr std::uint8_t get_bulk_request = 0xa5;
inline constexpr std::uint8_t inform_request = 0xa6;
inline constexpr std::uint8_t snmpv2_trap = 0xa7;
inline constexpr std::uint8_t report = 0xa8;
}  // namespace pdu_type

inline constexpr std::int64_t version_v2c = 1;

// The largest UDP payload over IPv4.
inline constexpr std::size_t max_datagram = 65507;

struct Binding {
    std::vector<std::uint64_t> oid;
    Value value;
    bool operator==(const Binding&) const = default;
};

struct Message {
    Bytes community;
    std::uint8_t pdu_type = pdu_type::get_request;
    std::int32_t request_id = 0;
    // error-status and error-index; in a GETBULK request these two fields carry
    // non-repeaters and max-repetitions.
    std::uint32_t error_status = 0;
    std::uint32_t error_index = 0;
    std::vector<Binding> bindings;
    // Set when the binding list ended early at a binding that could not be
    // decoded; `bindings` then holds those before it.
    std::optional<LayerError> binding_error;
    bool operator==(const Message&) const = default;
};

// Contents octets of an OBJECT IDENTIFIER. Refuses fewer than two arcs (a lone
// arc 0 is accepted), a first arc above 6 and a second arc above 39.
std::expected<Bytes, LayerError> encode_oid(std::span<const std::uint64_t> arcs);

// One whole datagram (version v2c). `binding_error` is ignored.
std::expected<Bytes, LayerError> encode_message(const Message& message);

// Decodes one datagram. Only version v2c is accepted. A binding that cannot be
// decoded does not fail the message: it ends the list and is reported in
// `binding_error`.
std::expected<Message, LayerError> decode_message(std::span<const std::uint8_t> datagram);

}  // namespace corvane::snmp
