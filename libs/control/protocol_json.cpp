// The codec of the control messages: the envelope readers are written out
// here because the envelope's rules (version read first, the command's fields
// beside it, duplicate tags refused) are not those of a plain record.

#include <fmt/format.h>

#include <span>
#include <utility>

#include "libs/control/protocol.hpp"
#include "libs/control/protocol_fields.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::control {
namespace {

using json::Error;
using json::Value;

// ---------------------------------------------------------------- writing

template <class Cmd>
void write_fields(json::Emitter& e, const Cmd& cmd) {
    // Fields go out in the order of Record<Cmd>::fields, and each descriptor's member_type picks
    // the Traits that write it. Nothing opens or closes an object here, so the caller must already
    // have one open.
    json::detail::for_each_indexed(json::Record<Cmd>::fields, [&](auto, const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        e.key(f.name);
        json::Traits<M>::write(e, cmd.*(f.member));
    });
}

// The command is flattened: its fields stand in the same object as "version" and "command", not
// under a key of their own. read_command depends on this shape, because it reads the record from
// the envelope itself.
void write_request(json::Emitter& e, const Request& r) {
    e.begin_object();
    e.key("version");
    e.unsigned_integer(r.version);
    e.key("command");
    e.string(command_tag(r.command));
    std::visit([&](const auto& cmd) { write_fields(e, cmd); }, r.command);
    e.end_object();
}

// Unlike a command's fields, the payload is nested under "value", so it need not be an object and
// its keys cannot collide with "kind".
void write_data(json::Emitter& e, const ResponseData& data) {
    e.begin_object();
    e.key("kind");
    e.string(kind_tag(data));
    e.key("value");
    std::visit([&](const auto& v) { json::Traits<std::remove_cvref_t<decltype(v)>>::write(e, v); }, data);
    e.end_object();
}

// Exactly one of "data" and "error" follows the status. read_response looks for the second key
// according to the first, so the status strings and these keys must change together on both sides.
void write_response(json::Emitter& e, const Response& r) {
    e.begin_object();
    e.key("version");
    e.unsigned_integer(r.version);
    e.key("status");
    if (const ResponseData* data = r.data()) {
        e.string("ok");
        e.key("data");
        write_data(e, *data);
    } else {
        e.string("error");
        e.key("error");
        // This relies on data() returning null only while the outcome holds a ProtocolError; with
        // another alternative std::get would throw.
        json::Traits<ProtocolError>::write(e, std::get<ProtocolError>(r.outcome));
    }
    e.end_object();
}

std::string emit(json::Style style, const auto& writer) {
    std::string out;
    out.reserve(128);
    json::StringSink sink(out);
    {
        // The inner scope ends the writer's life before the string is returned, so whatever its
        // destructor may still put into the sink is in the result.
        json::TextWriter w(sink, style);
        writer(w);
    }
    return out;
}

// ---------------------------------------------------------------- reading

template <class T>
std::expected<T, Error> read_as(const Value& v) {
    return json::Traits<T>::read(v);
}

// The tag member of an envelope: a string naming one of `tags`.
std::expected<std::size_t, Error> read_tag(const Value& tag, const std::string_view* tags, std::size_t count,
                                           const std::string& expectation) {
    // The type is checked before as_string() is used. The match is exact, so a tag in another
    // letter case is unknown. The position returned serves the callers as an index into a reader
    // table or, for a status, as the case to take.
    if (!tag.is_string()) return std::unexpected(json::type_error(tag, "variant identifier"));
    for (std::size_t i = 0; i < count; ++i)
        if (tags[i] == tag.as_string()) return i;
    return std::unexpected(json::unknown_variant(tag, tag.as_string(), expectation));
}

// "version" read first, in the order the members stand; the other members
// are left to the caller.
std::expected<std::uint16_t, Error> read_version(const Value& object) {
    // The value is checked when its member is met, so in {"version":"x","version":1} the bad type
    // of "x" is reported, not the duplicate. With two good values the second one is refused as a
    // duplicate.
    const json::Member* version = nullptr;
    for (const auto& m : object.as_object()) {
        if (m.key != "version") continue;
        if (version) return std::unexpected(json::detail::duplicate_field("version", m.key_end));
        version = &m;
        CORVANE_TRY_VOID_MAP(read_as<std::uint16_t>(m.value), std::move);
    }
    if (!version) return std::unexpected(json::detail::missing_field("version", object.end()));
    // The cast loses nothing because the loop has already had this same value accepted as a
    // std::uint16_t.
    return static_cast<std::uint16_t>(version->value.as_unsigned());
}

// The one member named `key`: missing and doubled are refused.
std::expected<const json::Member*, Error> single(const Value& object, std::string_view key) {
    // The scan goes on after a match, since stopping there would let a second member of the same
    // name pass unseen. The pointer returned points into `object` and is good only while that
    // value lives.
    const json::Member* found = nullptr;
    for (const auto& m : object.as_object()) {
        if (m.key != key) continue;
        if (found) return std::unexpected(json::detail::duplicate_field(key, m.key_end));
        found = &m;
    }
    if (!found) return std::unexpected(json::detail::missing_field(key, object.end()));
    return found;
}

using CommandReader = std::expected<RequestCommand, Error> (*)(const Value&);

template <std::size_t I>
std::expected<RequestCommand, Error> read_command(const Value& object) {
    using Cmd = std::variant_alternative_t<I, RequestCommand>;
    // The envelope's own keys are not fields of any command, so the record
    // reader passes over them like any other unknown key.
    CORVANE_TRY_MAP(auto cmd, json::detail::read_object<Cmd>(object), std::move);
    // The alternative is chosen by index rather than by conversion, so the result holds exactly
    // the command whose tag was matched.
    return RequestCommand{std::in_place_index<I>, std::move(cmd)};
}

constexpr auto command_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<CommandReader, sizeof...(I)>{&read_command<I>...};
}
(std::make_index_sequence<command_count>{});

using DataReader = std::expected<ResponseData, Error> (*)(const Value&);

template <std::size_t I>
std::expected<ResponseData, Error> read_data_value(const Value& v) {
    // The extra parentheses keep the comma inside the template arguments from splitting the
    // macro's argument in two.
    CORVANE_TRY_MAP(auto value, (read_as<std::variant_alternative_t<I, ResponseData>>(v)), std::move);
    return ResponseData{std::in_place_index<I>, std::move(value)};
}

// As with the commands, response_kinds must list its names in the order of ResponseData's
// alternatives.
constexpr auto data_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<DataReader, sizeof...(I)>{&read_data_value<I>...};
}
(std::make_index_sequence<std::variant_size_v<ResponseData>>{});

// The envelope's tag: the one member named `key`, a string naming one of `tags`.
std::expected<std::size_t, Error> envelope_tag(const Value& object, std::string_view key,
                                               std::span<const std::string_view> tags, const std::string& expectation) {
    CORVANE_TRY(const json::Member* tag, single(object, key));
    return read_tag(tag->value, tags.data(), tags.size(), expectation);
}

// The version is read but not compared with the supported one; ControlService::execute does that,
// and can then answer with both numbers.
std::expected<Request, Error> read_request(const Value& v) {
    if (!v.is_object()) return std::unexpected(json::type_error(v, "struct Request"));
    // A missing or bad version is reported before anything about the command.
    CORVANE_TRY(std::uint16_t version, read_version(v));
    // Built once, on first use. Initialisation of a function-local static is thread-safe, which
    // matters because connection threads decode at the same time.
    static const std::string expectation = json::one_of(command_tags.data(), command_tags.size());
    CORVANE_TRY(std::size_t index, envelope_tag(v, "command", command_tags, expectation));
    CORVANE_TRY(RequestCommand command, command_readers[index](v));
    return Request{version, std::move(command)};
}

std::expected<ResponseData, Error> read_data(const Value& v) {
    if (!v.is_object()) return std::unexpected(json::type_error(v, "adjacently tagged enum ResponseData"));
    static const std::string expectation = json::one_of(response_kinds.data(), response_kinds.size());
    // The optional tells "not seen yet" from index 0, which is a valid kind.
    std::optional<std::size_t> kind;
    const Value* value = nullptr;
    for (const auto& m : v.as_object()) {
        if (m.key == "kind") {
            if (kind) return std::unexpected(json::detail::duplicate_field("kind", m.key_end));
            CORVANE_TRY(kind, read_tag(m.value, response_kinds.data(), response_kinds.size(), expectation));
        } else if (m.key == "value") {
            if (value) return std::unexpected(json::detail::duplicate_field("value", m.key_end));
            // Read once the kind is known, which may stand after it.
            value = &m.value;
        }
    }
    // When both members are absent, the missing kind is the one reported. Members with other names
    // are passed over.
    if (!kind) return std::unexpected(json::detail::missing_field("kind", v.end()));
    if (!value) return std::unexpected(json::detail::missing_field("value", v.end()));
    return data_readers[*kind](*value);
}

std::expected<Response, Error> read_response(const Value& v) {
    if (!v.is_object()) return std::unexpected(json::type_error(v, "struct Response"));
    CORVANE_TRY(std::uint16_t version, read_version(v));
    static constexpr std::array<std::string_view, 2> statuses = {"ok", "error"};
    static const std::string expectation = "`ok` or `error`";
    CORVANE_TRY(std::size_t index, envelope_tag(v, "status", statuses, expectation));
    // Index 0 is "ok" in `statuses`. The member belonging to the other status is not looked at, so
    // an "error" beside status "ok" does no harm to the reading.
    if (index == 0) {
        CORVANE_TRY(const json::Member* data, single(v, "data"));
        CORVANE_TRY(ResponseData payload, read_data(data->value));
        return Response{version, ResponseOutcome{std::move(payload)}};
    }
    CORVANE_TRY(const json::Member* error, single(v, "error"));
    CORVANE_TRY(ProtocolError value, read_as<ProtocolError>(error->value));
    return Response{version, ResponseOutcome{std::move(value)}};
}

// Parse errors and reader errors both end as plain text. The parsed value stays alive until the
// reader has returned, which the member pointers used inside the readers need.
template <class T>
std::expected<T, std::string> decode(std::string_view text, std::expected<T, Error> (*reader)(const Value&)) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error().message());
    auto r = reader(*v);
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

}  // namespace

std::string_view command_tag(const RequestCommand& command) { return command_tags[command.index()]; }

// Each command type must declare a `mutating` constant, so a new command without one fails to
// compile instead of slipping past the rights check.
bool is_mutating(const RequestCommand& command) {
    return std::visit([](const auto& c) { return std::remove_cvref_t<decltype(c)>::mutating; }, command);
}

// No newline is added. The server refuses a request that does not end in one, so the sender has to
// append it.
std::string encode_request(const Request& request) {
    return emit(json::Style::compact, [&](json::Emitter& e) { write_request(e, request); });
}

std::expected<Request, std::string> decode_request(std::string_view line) { return decode(line, &read_request); }

// The reply carries this build's protocol_version, not the request's, so even a refusal of an
// unsupported version tells the peer which one is spoken here.
Response Response::ok(ResponseData data) { return Response{protocol_version, ResponseOutcome{std::move(data)}}; }

Response Response::error(ErrorCode code, std::string message) {
    return error(std::string(error_code_text(code)), std::move(message));
}

Response Response::error(std::string code, std::string message) {
    return Response{protocol_version, ResponseOutcome{ProtocolError{std::move(code), std::move(message)}}};
}

std::string encode_response(const Response& response) {
    return emit(json::Style::compact, [&](json::Emitter& e) { write_response(e, response); });
}

std::string encode_response_pretty(const Response& response) {
    return emit(json::Style::pretty, [&](json::Emitter& e) { write_response(e, response); });
}

std::expected<Response, std::string> decode_response(std::string_view bytes) { return decode(bytes, &read_response); }

// The json:: qualification matters: an unqualified call would pick this same overload and recurse
// without end.
json::Value to_value(const ServiceStatus& status) { return json::to_value(status); }
json::Value to_value(const MutationResult& result) { return json::to_value(result); }
json::Value to_value(const SnmpInterfaceStatus& status) { return json::to_value(status); }

}  // namespace corvane::control
