/*
 * Sends SNMP v2c requests over a connected UDP socket and turns the answers into text-based
 * variable bindings. Both get and walk_with_limit parse the OID, check that it can be encoded, and
 * pass it to exchange, which sends one request and waits for its answer. A walk repeats this with
 * GETBULK, starting each request from the last OID received. Codec and socket failures arrive as
 * LayerError and leave as SnmpError. The receive buffer and the request counter are shared by all
 * exchanges of a client, so calls on one client must not overlap.
 */
#include "libs/snmp/client.hpp"

#include <fmt/format.h>

#include <utility>

#include "libs/sys/expected.hpp"
#include "libs/text/oid.hpp"

namespace corvane::snmp {
namespace {

bool within(std::string_view oid, std::string_view root) {
    return oid == root || (oid.size() > root.size() && oid.starts_with(root) && oid[root.size()] == '.');
}

}  // namespace

std::string SnmpError::message() const {
    switch (kind_) {
        case Kind::invalid_oid: return fmt::format("invalid OID: {}", text_);
        case Kind::transport: return fmt::format("SNMP transport error: {}", text_);
        case Kind::request: return fmt::format("SNMP request error: {}", text_);
        case Kind::agent_status: return fmt::format("SNMP agent error status {} at index {}", status_, index_);
        case Kind::request_limit: return fmt::format("SNMP walk exceeded request limit for {}", text_);
        case Kind::no_progress: return fmt::format("SNMP walk made no progress after {}", text_);
    }
    return text_;
}

std::expected<std::vector<std::uint64_t>, SnmpError> parse_oid(std::string_view text) {
    // Any 64-bit arc and any number of arcs: the text library's default rules.
    CORVANE_TRY_MAP(auto parsed, text::parse_oid(text),
                    [](const text::OidError& e) { return SnmpError::invalid_oid(e.text()); });
    // The explicit move is needed because a member of a local is not moved from automatically on
    // return.
    return std::move(parsed.arcs);
}

// Keeps the raw octets beside the formatted text for OctetString and Opaque. For other types
// octets stays unset, which differs from an empty string, where it is set but empty.
VarBind normalize_varbind(std::string_view oid, const Value& value) {
    VarBind vb{std::string(oid), format_value(value), std::nullopt};
    if (const auto* s = std::get_if<OctetString>(&value)) {
        vb.octets = s->bytes;
    } else if (const auto* o = std::get_if<Opaque>(&value)) {
        vb.octets = o->bytes;
    }
    return vb;
}

std::vector<VarBind> normalize_response(const Message& response) {
    std::vector<VarBind> out;
    out.reserve(response.bindings.size());
    for (const Binding& b : response.bindings) {
        out.push_back(normalize_varbind(text::oid_text(b.oid), b.value));
    }
    return out;
}

// The buffer of 65536 octets exceeds max_datagram, so any UDP payload over IPv4 fits whole.
Snmp2Client::Snmp2Client(UdpSocket socket, std::string_view community, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), community_(community.begin(), community.end()), timeout_(timeout), buffer_(65536) {}

// The one timeout is used for connecting and then again for every exchange.
std::expected<Snmp2Client, SnmpError> Snmp2Client::connect_v2c(std::string_view address, std::string_view community,
                                                               std::chrono::milliseconds timeout) {
    CORVANE_TRY_MAP(auto socket, UdpSocket::connect(address, timeout),
                    [](const TransportError& e) { return SnmpError::transport(e.message()); });
    return Snmp2Client(std::move(socket), community, timeout);
}

std::expected<Message, LayerError> Snmp2Client::exchange(std::uint8_t type, std::vector<std::uint64_t> arcs) {
    // Every datagram gets a fresh identifier, so an answer that arrives after
    // its request timed out can never pass for the answer to a later one.
    const auto id = static_cast<std::int32_t>(next_request_id_);
    // The mask keeps identifiers within the non-negative int32 range that decode_message accepts;
    // 0x7fffffff is followed by 0.
    next_request_id_ = (next_request_id_ + 1) & 0x7fffffffu;

    Message request;
    request.community = community_;
    request.pdu_type = type;
    request.request_id = id;
    if (type == pdu_type::get_bulk_request) {
        request.error_status = 0;  // non-repeaters
        request.error_index = max_repetitions;
    }
    request.bindings.push_back(Binding{std::move(arcs), Null{}});
    CORVANE_TRY(const auto datagram, encode_message(request));
    CORVANE_TRY_VOID(socket_.send(datagram));

    // Set once before the loop, so strays do not extend the wait; a steady clock is unaffected by
    // changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
        CORVANE_TRY(const std::size_t n, socket_.receive(buffer_, deadline));
        CORVANE_TRY(Message answer, decode_message(std::span(buffer_.data(), n)));
        // Strays (late answers to earlier requests, other communities) are
        // dropped and the wait goes on until the deadline.
        if (answer.community != community_ || answer.request_id != id) {
            continue;
        }
        // Tested after the match, so a message with our community and identifier but another PDU
        // type ends the exchange with an error instead of being dropped as a stray.
        if (answer.pdu_type != pdu_type::response) {
            return std::unexpected(LayerError(LayerError::Kind::asn_wrong_type));
        }
        return answer;
    }
}

std::expected<std::vector<VarBind>, SnmpError> Snmp2Client::get(std::string_view oid) {
    CORVANE_TRY(auto arcs, parse_oid(oid));
    // Encoded only as a test, so that an OID the codec refuses, such as a lone arc 1, is reported
    // as invalid_oid and not as a request error from exchange.
    if (!encode_oid(arcs)) {
        return std::unexpected(SnmpError::invalid_oid(std::string(oid)));
    }
    auto answer = exchange(pdu_type::get_request, std::move(arcs));
    if (!answer) {
        return std::unexpected(SnmpError::request(answer.error().message()));
    }
    if (answer->error_status != 0) {
        return std::unexpected(SnmpError::agent_status(answer->error_status, answer->error_index));
    }
    // A binding that could not be decoded ends the list without an error here.
    return normalize_response(*answer);
}

std::expected<WalkResult, SnmpError> Snmp2Client::walk_with_limit(std::string_view root, std::uint64_t row_limit) {
    CORVANE_TRY(const auto root_arcs, parse_oid(root));
    // Written back from the parsed arcs so that within and the cursor comparison see the same text
    // form that oid_text gives for the answers.
    const std::string canonical = text::oid_text(root_arcs);
    std::string cursor = canonical;
    WalkResult result;
    std::uint64_t requests = 0;

    // One GETBULK a round. The walk ends normally at the end of the MIB view, at the first OID
    // outside the root, at an answer without bindings, or at the row limit. An error drops the
    // rows gathered so far.
    for (;;) {
        CORVANE_TRY(auto arcs, parse_oid(cursor));
        if (!encode_oid(arcs)) {
            return std::unexpected(SnmpError::invalid_oid(cursor));
        }
        auto answer = exchange(pdu_type::get_bulk_request, std::move(arcs));
        if (!answer) {
            return std::unexpected(SnmpError::request(answer.error().message()));
        }
        if (answer->error_status != 0) {
            return std::unexpected(SnmpError::agent_status(answer->error_status, answer->error_index));
        }
        // A binding cut short would end the walk early and pass a partial table
        // off as complete.
        if (answer->binding_error) {
            return std::unexpected(SnmpError::request(answer->binding_error->message()));
        }
        ++requests;

        std::optional<std::string> last;
        for (const Binding& b : answer->bindings) {
            if (std::holds_alternative<EndOfMibView>(b.value)) {
                return result;
            }
            std::string oid = text::oid_text(b.oid);
            if (!within(oid, canonical)) {
                return result;
            }
            result.varbinds.push_back(normalize_varbind(oid, b.value));
            last = std::move(oid);
            // Tested after adding, so truncated means that a further row really exists: with a
            // limit of 10, a table of exactly 10 rows is complete, and an 11th is cut off. A limit
            // of 0 gives no rows, and truncated is set if there is at least one.
            if (result.varbinds.size() > row_limit) {
                result.varbinds.resize(static_cast<std::size_t>(row_limit));
                result.truncated = true;
                return result;
            }
        }
        if (!last) {
            return result;
        }
        // Asking again from the same OID would only repeat the request. An agent that cycles
        // through several OIDs is not caught here but by the request limit below.
        if (*last == cursor) {
            return std::unexpected(SnmpError::no_progress(cursor));
        }
        cursor = std::move(*last);
        // Checked only when another request would be needed, so a walk that finishes within its
        // last allowed request still succeeds.
        if (requests >= walk_request_limit) {
            return std::unexpected(SnmpError::request_limit(canonical));
        }
    }
}

}  // namespace corvane::snmp
