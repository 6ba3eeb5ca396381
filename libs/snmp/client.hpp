#pragma once

// SNMP v2c sessions: GET and bounded GETBULK walks over one UDP socket.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/snmp/ber.hpp"
#include "libs/snmp/transport.hpp"
#include "libs/snmp/value.hpp"

namespace corvane::snmp {

// One normalised variable binding.
struct VarBind {
    std::string oid;   // dotted decimal, no leading dot
    std::string text;  // format_value of the value
    // The raw bytes of an OCTET STRING or Opaque value; absent for other kinds.
    std::optional<Bytes> octets;
    bool operator==(const VarBind&) const = default;
};

struct WalkResult {
    std::vector<VarBind> varbinds;
    bool truncated = false;  // the subtree held more rows than the limit
    bool operator==(const WalkResult&) const = default;
};

class SnmpError {
public:
    enum class Kind { invalid_oid, transport, request, agent_status, request_limit, no_progress };

    static SnmpError invalid_oid(std::string text) { return {Kind::invalid_oid, std::move(text)}; }
    static SnmpError transport(std::string text) { return {Kind::transport, std::move(text)}; }
    static SnmpError request(std::string text) { return {Kind::request, std::move(text)}; }
    static SnmpError agent_status(std::uint32_t status, std::uint32_t index) {
        SnmpError e{Kind::agent_status, {}};
        e.status_ = status;
        e.index_ = index;
        return e;
    }
    static SnmpError request_limit(std::string root) { return {Kind::request_limit, std::move(root)}; }
    static SnmpError no_progress(std::string oid) { return {Kind::no_progress, std::move(oid)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::uint32_t status() const { return status_; }
    std::uint32_t index() const { return index_; }

    // The user-visible text.
    std::string message() const;

    bool operator==(const SnmpError&) const = default;

private:
    SnmpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::uint32_t status_ = 0;
    std::uint32_t index_ = 0;
};

// Dotted decimal OID text to arcs: white space around it and leading dots are
// ignored; every arc is an unsigned 64-bit decimal with an optional "+".
std::expected<std::vector<std::uint64_t>, SnmpError> parse_oid(std::string_view text);

VarBind normalize_varbind(std::string_view oid, const Value& value);

// Every binding of a decoded response, in order, nothing filtered.
std::vector<VarBind> normalize_response(const Message& response);

// What a reader of one agent asks of it: GETs and bounded walks. The
// collector depends on this; tests drive it through scripted sessions.
class SnmpClient {
public:
    virtual ~SnmpClient() = default;

    virtual std::expected<std::vector<VarBind>, SnmpError> get(std::string_view oid) = 0;

    // Walks the subtree under `root`; at most `row_limit` rows (pass the
    // largest value for no limit).
    virtual std::expected<WalkResult, SnmpError> walk_with_limit(std::string_view root, std::uint64_t row_limit) = 0;

protected:
    SnmpClient() = default;
    SnmpClient(const SnmpClient&) = default;
    SnmpClient(SnmpClient&&) = default;
    SnmpClient& operator=(const SnmpClient&) = default;
    SnmpClient& operator=(SnmpClient&&) = default;
};

// One SNMP v2c session to one agent over UDP. Used by one thread at a time;
// it sends every request once and never retries.
class Snmp2Client final : public SnmpClient {
public:
    static constexpr std::uint32_t max_repetitions = 30;
    static constexpr std::uint64_t walk_request_limit = 1024;

    // `address` is host and port joined by a colon; `timeout` bounds the wait
    // for each answer.
    static std::expected<Snmp2Client, SnmpError> connect_v2c(std::string_view address, std::string_view community,
                                                             std::chrono::milliseconds timeout);

    std::expected<std::vector<VarBind>, SnmpError> get(std::string_view oid) override;

    // With GETBULK requests.
    std::expected<WalkResult, SnmpError> walk_with_limit(std::string_view root, std::uint64_t row_limit) override;

private:
    Snmp2Client(UdpSocket socket, std::string_view community, std::chrono::milliseconds timeout);

    // One request datagram and its answer.
    std::expected<Message, LayerError> exchange(std::uint8_t type, std::vector<std::uint64_t> arcs);

    UdpSocket socket_;
    Bytes community_;
    std::chrono::milliseconds timeout_;
    std::uint32_t next_request_id_ = 0;
    Bytes buffer_;
};

}  // namespace corvane::snmp
