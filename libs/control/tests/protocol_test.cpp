// The codec: every command and every answer kind round-trips, generated from
// the field tables, and the response reader's refusals.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "libs/control/error.hpp"
#include "libs/control/protocol.hpp"
#include "libs/control/protocol_fields.hpp"
#include "libs/records/tests/support.hpp"

namespace corvane::control {
namespace {

using records::test_support::sample;

// Calls f once per command, in variant order, with a default-constructed value whose type tells f
// which command it is. A command added to the variant is thus covered without touching the
// callers, apart from the totals they check.
template <class F>
void for_each_command(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::variant_alternative_t<I, RequestCommand>{}), ...); }
    (std::make_index_sequence<command_count>{});
}

// Passes the position as a type-level constant instead of a value of the kind, because callers
// need the index both to look up response_kinds and to build the variant with in_place_index.
template <class F>
void for_each_kind(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<std::size_t, I>{}), ...); }
    (std::make_index_sequence<std::variant_size_v<ResponseData>>{});
}

// The reader accepts whitespace between tokens, so the pretty form of a
// request must read back like the compact one.
std::string pretty(std::string_view compact) { return json::to_pretty(*json::parse(compact)); }

TEST(Requests, EveryCommandRoundTripsFilledAndEmpty) {
    std::size_t seen = 0;
    for_each_command([&]<class Cmd>(Cmd) {
        SCOPED_TRACE(std::string(Cmd::tag));
        // The sample exercises filled fields, while the default-constructed command exercises
        // empty strings, zeros and absent optionals.
        for (const Cmd& cmd : {sample<Cmd>(), Cmd{}}) {
            Request request{protocol_version, cmd};
            std::string compact = encode_request(request);
            // Pins version and command as the first two members. The prefix stops before any comma
            // or closing brace, so it fits commands with and without fields. Doubled braces are
            // literal braces to fmt.
            EXPECT_TRUE(compact.starts_with(fmt::format(R"({{"version":1,"command":"{}")", Cmd::tag))) << compact;
            // Every field is written, an absent optional one as null.
            records::test_support::for_each_field<Cmd>([&](auto, const auto& f) {
                EXPECT_NE(compact.find(fmt::format("\"{}\":", f.name)), std::string::npos) << f.name;
            });
            // The last form checks that a line ending left on the request, here a carriage return
            // and newline, does not make it invalid.
            for (const std::string& text : {compact, pretty(compact), compact + "\r\n"}) {
                auto back = decode_request(text);
                ASSERT_TRUE(back) << back.error() << "\n" << text;
                EXPECT_EQ(*back, request) << text;
            }
        }
        ++seen;
    });
    // A fixed total makes adding or removing a command a deliberate change here, and shows that
    // the loop really ran.
    EXPECT_EQ(seen, 43u);
}

TEST(Requests, ExactlyTheTwentyOneChangesAreMutating) {
    // Written out by hand, independently of is_mutating, so that a command moving between reading
    // and changing fails the test until this list is edited as well.
    const std::set<std::string_view> mutating = {"device_update",
                                                 "device_monitoring_update",
                                                 "device_delete",
                                                 "event_acknowledge",
                                                 "scan_run",
                                                 "storage_profile_update",
                                                 "storage_prune",
                                                 "oui_update",
                                                 "oui_registry_config_update",
                                                 "snmp_community_update",
                                                 "notification_test",
                                                 "telegram_notification_update",
                                                 "email_notification_update",
                                                 "mib_bundle_install",
                                                 "mib_bundle_enablement_update",
                                                 "vendor_profile_upsert",
                                                 "vendor_profile_enablement_update",
                                                 "vendor_profile_delete",
                                                 "backup_create",
                                                 "config_reload",
                                                 "config_apply"};
    std::size_t count = 0;
    for_each_command([&]<class Cmd>(Cmd) {
        RequestCommand c{Cmd{}};
        EXPECT_EQ(is_mutating(c), mutating.contains(Cmd::tag)) << Cmd::tag;
        EXPECT_EQ(command_tag(c), Cmd::tag);
        // Adds 1 for each mutating command. The checks above tie those commands to the list, and
        // the list has 21 names, so a total of 21 also proves that every listed name is the tag of
        // a real command.
        count += is_mutating(c);
    });
    EXPECT_EQ(count, 21u);
}

// Round trips would still pass if encoder and decoder changed together. These literal texts pin
// what other programs see: member order, no spaces, null for an absent optional and the plain name
// for an enum value.
TEST(Requests, WrittenFormsOfTheProtocolExamples) {
    EXPECT_EQ(encode_request({1, command::Status{}}), R"({"version":1,"command":"status"})");
    EXPECT_EQ(encode_request({1, command::DeviceShow{42}}), R"({"version":1,"command":"device_show","id":42})");
    EXPECT_EQ(encode_request({1, command::ScanPage{std::nullopt, 50}}),
              R"({"version":1,"command":"scan_page","before_id":null,"limit":50})");
    EXPECT_EQ(encode_request({1, command::NotificationTest{NotificationProvider::telegram}}),
              R"({"version":1,"command":"notification_test","provider":"telegram"})");
}

TEST(Requests, FieldsWithDefaultsTakeThemWhenAbsentAndRefuseNull) {
    // A row with a request must decode to it; a row without one must be refused with a text that
    // begins with refusal.
    struct Case {
        std::string_view line;
        std::optional<Request> request;
        std::string_view refusal;
    };
    // An absent filter, include_stale or backup flag takes its default, but an explicit null does
    // not stand for absence and is refused. Numbers are checked against the field's type only: a
    // limit of 0 passes, -1 does not fit u32, and 65536 is one past the u16 maximum of 65535.
    // Strings are not converted to numbers, and enum names are case-sensitive.
    const Case cases[] = {
        {R"({"version":1,"command":"device_list","limit":5})", Request{1, command::DeviceList{{}, 5}}, ""},
        {R"({"version":1,"command":"device_list","filter":null,"limit":5})", std::nullopt,
         "invalid type: null, expected struct DeviceListFilter"},
        {R"({"version":1,"command":"gateway_list","limit":3})", Request{1, command::GatewayList{false, 3}}, ""},
        {R"({"version":1,"command":"gateway_list","include_stale":null,"limit":3})", std::nullopt,
         "invalid type: null, expected a boolean"},
        {R"({"version":1,"command":"backup_create","name":"b"})", Request{1, command::BackupCreate{"b", false}}, ""},
        {R"({"version":1,"command":"event_list","filter":{},"limit":0})", Request{1, command::EventList{{}, 0}}, ""},
        {R"({"version":1,"command":"device_show"})", std::nullopt, "missing field `id`"},
        {R"({"version":1,"command":"device_show","id":"7"})", std::nullopt, "invalid type: string \"7\", expected i64"},
        {R"({"version":1,"command":"scan_history","limit":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u32"},
        {R"({"version":1,"command":"storage_profile_update","profile":"Default"})", std::nullopt,
         "unknown variant `Default`, expected one of `compact`, `default`, `extended`"},
        {R"({"version":1,"command":"notification_test","provider":"sms"})", std::nullopt,
         "unknown variant `sms`, expected one of `email`, `telegram`"},
        {R"({"version":1,"command":"email_notification_update","enabled":true,"smtp_server":"s","smtp_port":65536})",
         std::nullopt, "invalid value: integer `65536`, expected u16"},
    };
    for (const auto& c : cases) {
        auto r = decode_request(c.line);
        if (c.request) {
            ASSERT_TRUE(r) << c.line << ": " << r.error();
            EXPECT_EQ(*r, *c.request) << c.line;
        } else {
            ASSERT_FALSE(r) << c.line;
            // Compared as a prefix, so whatever follows the listed text is left open.
            EXPECT_TRUE(r.error().starts_with(c.refusal)) << c.line << ": " << r.error();
        }
    }
}

TEST(Responses, EveryKindRoundTripsCompactAndPretty) {
    std::size_t seen = 0;
    for_each_kind([&](auto index) {
        // The position is read from the argument's type, which makes it a constant usable as a
        // template argument.
        constexpr std::size_t I = decltype(index)::value;
        using V = std::variant_alternative_t<I, ResponseData>;
        SCOPED_TRACE(std::string(response_kinds[I]));
        for (const V& value : {sample<V>(), V{}}) {
            // Choosing the alternative by index ties the value to response_kinds[I], the name
            // expected in the encoded text below.
            Response response = Response::ok(ResponseData{std::in_place_index<I>, value});
            std::string compact = encode_response(response);
            EXPECT_TRUE(compact.starts_with(
                fmt::format(R"({{"version":1,"status":"ok","data":{{"kind":"{}","value":)", response_kinds[I])))
                << compact;
            for (const std::string& text : {compact, encode_response_pretty(response)}) {
                auto back = decode_response(text);
                ASSERT_TRUE(back) << back.error() << "\n" << text;
                EXPECT_EQ(*back, response);
            }
        }
        ++seen;
    });
    // Like the command total, this fails when a kind is added or removed, so the kind list in the
    // Refusals test gets updated along with it.
    EXPECT_EQ(seen, 21u);
    Response error = Response::error("not_found", "device 7 was not found");
    EXPECT_EQ(encode_response(error),
              R"({"version":1,"status":"error","error":{"code":"not_found","message":"device 7 was not found"}})");
    // The decoded result is compared directly with the response, so a failed decode counts as
    // unequal.
    EXPECT_EQ(decode_response(encode_response_pretty(error)), error);
}

TEST(Responses, PrettyFormIsIndentedByTwoSpaces) {
    // An empty array stays on one line as [], and the text ends at the closing brace without a
    // newline.
    EXPECT_EQ(encode_response_pretty(Response::ok(std::vector<records::VendorProfileRecord>{})),
              "{\n  \"version\": 1,\n  \"status\": \"ok\",\n  \"data\": {\n    \"kind\": \"vendor_profiles\",\n"
              "    \"value\": []\n  }\n}");
}

TEST(Responses, PublishedRunsLeftOutWhenAbsent) {
    // Unlike an absent optional in a request, which is written as null, an absent published_runs
    // disappears from the object.
    EXPECT_EQ(
        encode_response(Response::ok(MutationResult{"scan_run", "scan completed", 2})),
        R"({"version":1,"status":"ok","data":{"kind":"mutation","value":{"operation":"scan_run","message":"scan completed","published_runs":2}}})");
    EXPECT_EQ(
        encode_response(Response::ok(MutationResult{"oui_update", "started", std::nullopt})),
        R"({"version":1,"status":"ok","data":{"kind":"mutation","value":{"operation":"oui_update","message":"started"}}})");
    // Reading is more lenient than writing: a missing member and a null both mean no count, while
    // 0 stays a real count and must not be folded into absence.
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"", std::nullopt}, {R"(,"published_runs":null)", std::nullopt}, {R"(,"published_runs":0)", 0}};
    for (const auto& [member, count] : cases) {
        // The single {} takes the member under test, including its leading comma. The six braces
        // after it print as three, closing the value, the data and the response.
        auto r = decode_response(fmt::format(
            R"({{"version":1,"status":"ok","data":{{"kind":"mutation","value":{{"operation":"o","message":"m"{}}}}}}})",
            member));
        ASSERT_TRUE(r) << member << ": " << r.error();
        EXPECT_EQ(std::get<MutationResult>(*r->data()).published_runs, count) << member;
    }
    // The in-memory JSON value must leave the member out as well, so just operation and message
    // remain.
    const auto status = to_value(MutationResult{"a", "b", std::nullopt});
    EXPECT_EQ(status.as_object().size(), 2u);
}

TEST(Responses, ValueMayStandBeforeKindAndOtherMembersAreSkipped) {
    // The type of value is known only once kind has been read, so the reader has to cope with a
    // value that comes first, even with another member between the two. Version 7 decodes as it
    // stands: judging the version is left to the caller.
    auto r = decode_response(
        R"({"extra":[1,{"x":2}],"status":"ok","data":{"value":[],"note":{"deep":[[]]},"kind":"devices"},"version":7})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, 7);
    EXPECT_EQ(*r->data(), ResponseData{std::vector<records::DeviceSummary>{}});

    // The same holds inside the value: an unknown member between two known ones is skipped, and
    // the missing published_runs reads as absent.
    auto s = decode_response(
        R"({"version":1,"status":"ok","data":{"value":{"operation":"o","unknown":1,"message":"m"},"kind":"mutation"}})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(std::get<MutationResult>(*s->data()), (MutationResult{"o", "m", std::nullopt}));
}

TEST(Responses, Refusals) {
    // The refusal lists the kinds in this exact order, and the comparison covers the whole list,
    // so reordering or renaming a kind shows up here.
    const std::string all_kinds =
        "one of `status`, `devices`, `device_page`, `inventory_summary`, `device`, `event_page`, `gateways`, "
        "`lldp_neighbors`, `lldp_neighbor_page`, `bridge_forwarding`, `bridge_forwarding_page`, `topology_graph`, "
        "`scans`, `scan_page`, `storage_status`, `oui_registry`, `notification_providers`, `snmp_configuration`, "
        "`mib_bundles`, `vendor_profiles`, `mutation`";
    // Several rows have more than one fault, which pins the one reported. With version missing and
    // data empty, version is named, not kind; a status value with an oversized pid is refused for
    // the number, not for its missing members. Repeated members are refused even when both copies
    // agree. The limits sit just outside each type: 65536 for u16, 4294967296 for u32 and -1 for
    // unsigned fields.
    const std::pair<std::string_view, std::string> cases[] = {
        {R"([])", "invalid type: sequence, expected struct Response"},
        {R"({"status":"ok","data":{}})", "missing field `version`"},
        {R"({"version":65536,"status":"ok"})", "invalid value: integer `65536`, expected u16"},
        {R"({"version":1,"version":1,"status":"ok"})", "duplicate field `version`"},
        {R"({"version":1})", "missing field `status`"},
        {R"({"version":1,"status":"fine"})", "unknown variant `fine`, expected `ok` or `error`"},
        {R"({"version":1,"status":"ok","status":"ok"})", "duplicate field `status`"},
        {R"({"version":1,"status":"ok"})", "missing field `data`"},
        {R"({"version":1,"status":"error"})", "missing field `error`"},
        {R"({"version":1,"status":"error","error":{"code":"x"}})", "missing field `message`"},
        {R"({"version":1,"status":"ok","data":[]})",
         "invalid type: sequence, expected adjacently tagged enum ResponseData"},
        {R"({"version":1,"status":"ok","data":{"kind":"Devices","value":[]}})",
         "unknown variant `Devices`, expected " + all_kinds},
        {R"({"version":1,"status":"ok","data":{"kind":"status"}})", "missing field `value`"},
        {R"({"version":1,"status":"ok","data":{"value":[]}})", "missing field `kind`"},
        {R"({"version":1,"status":"ok","data":{"kind":"devices","kind":"devices","value":[]}})",
         "duplicate field `kind`"},
        {R"({"version":1,"status":"ok","data":{"kind":"devices","value":[],"value":[]}})", "duplicate field `value`"},
        {R"({"version":1,"status":"ok","data":{"kind":"mutation","value":null}})",
         "invalid type: null, expected struct MutationResult"},
        {R"({"version":1,"status":"ok","data":{"kind":"mutation","value":{}}})", "missing field `operation`"},
        {R"({"version":1,"status":"ok","data":{"kind":"status","value":{"pid":4294967296}}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"version":1,"status":"ok","data":{"kind":"snmp_configuration","value":[{"port":-1}]}})",
         "invalid value: integer `-1`, expected u16"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& [text, refusal] : cases) {
        auto r = decode_response(text);
        ASSERT_FALSE(r) << text;
        // Only the start is compared, because the position in the text follows the message; the
        // next check requires that position on every refusal, including the one for empty input.
        EXPECT_TRUE(r.error().starts_with(refusal)) << text << "\n  got: " << r.error() << "\n want: " << refusal;
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
}

TEST(ControlErrors, DisplayAndProtocolMapping) {
    struct Case {
        ControlError error;
        std::string_view display, code, message;
    };
    // I/O and protocol errors share the code internal_error, so their protocol message keeps the
    // full display text to tell them apart. The other kinds have a code of their own and send just
    // the detail: "invalid control request: bad" becomes invalid_request with "bad".
    const Case cases[] = {
        {ControlError::io("Broken pipe (os error 32)"), "control I/O error: Broken pipe (os error 32)",
         "internal_error", "control I/O error: Broken pipe (os error 32)"},
        {ControlError::protocol("daemon command timed out"), "control protocol error: daemon command timed out",
         "internal_error", "control protocol error: daemon command timed out"},
        {ControlError::invalid_request("bad"), "invalid control request: bad", "invalid_request", "bad"},
        {ControlError::repository("disk"), "control repository error: disk", "repository_error", "disk"},
        {ControlError::not_found("device 7 was not found"), "control resource not found: device 7 was not found",
         "not_found", "device 7 was not found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.display);
        EXPECT_EQ(c.error.protocol_code(), c.code);
        EXPECT_EQ(c.error.protocol_message(), c.message);
    }
    // The number is a system errno; 2 is ENOENT, and the text carries both its description and the
    // number.
    EXPECT_EQ(ControlError::os(2).message(), "control I/O error: No such file or directory (os error 2)");
}

// Each code has its own text, the text reads back as the code, and a text no
// code has reads back as nothing.
TEST(ControlErrors, ErrorCodeTextRoundTrip) {
    // Listed by hand, so a new code must be added here to be covered.
    const ErrorCode codes[] = {ErrorCode::invalid_request, ErrorCode::unauthorized,     ErrorCode::unsupported_version,
                               ErrorCode::not_found,       ErrorCode::repository_error, ErrorCode::response_too_large,
                               ErrorCode::internal_error};
    std::set<std::string_view> texts;
    for (ErrorCode code : codes) {
        texts.insert(error_code_text(code));
        EXPECT_EQ(error_code_from_text(error_code_text(code)), code) << error_code_text(code);
    }
    // The set drops duplicates, so a size equal to the number of codes proves that no two codes
    // share a text.
    EXPECT_EQ(texts.size(), std::size(codes));
    EXPECT_EQ(error_code_text(ErrorCode::repository_error), "repository_error");
    // Matching is exact: no case folding, no trimming of the trailing space, and no prefixes, so
    // "internal" does not read as internal_error.
    for (std::string_view unknown : {"", "ok", "Not_Found", "not_found ", "internal"})
        EXPECT_EQ(error_code_from_text(unknown), std::nullopt) << unknown;
    // The same code must come back whether it travelled in a response or was derived from the kind
    // of a local error.
    EXPECT_EQ(Response::error(ErrorCode::not_found, "m").protocol_error()->error_code(), ErrorCode::not_found);
    EXPECT_EQ(ControlError::not_found("x").error_code(), ErrorCode::not_found);
}

}  // namespace
}  // namespace corvane::control
