#pragma once

// A scripted network of SNMP agents for driving the device collector without
// sockets: each agent holds a table of objects, answers GETs and walks from
// it in OID text order, and records every request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libs/snmp/collector.hpp"

namespace corvane::snmp::test_support {

struct Request {
    enum class Kind { get, walk };
    Kind kind = Kind::get;
    std::string oid;
    std::uint64_t limit = 0;  // walks only
    bool operator==(const Request&) const = default;
};

Request get_request(std::string oid);
Request walk_request(std::string oid, std::uint64_t limit);
std::string describe(const Request& request);

class ScriptedAgent {
public:
    // Objects by OID text; a GET of an absent one answers "no-such-object".
    std::map<std::string, VarBind> objects;
    // GETs of these OIDs and walks of these roots fail with `failure`.
    std::set<std::string> failing;
    // After this many answered requests the agent falls silent.
    std::optional<std::size_t> answers_before_silence;
    SnmpError failure = SnmpError::request("timed out");
    // Runs before each request is answered (to change objects mid-run).
    std::function<void(const Request&, ScriptedAgent&)> before_answer;

    std::vector<Request> requests;

    void set(const std::string& oid, const std::string& text);
    // Rows `column.1` to `column.count` with texts made by `text_of(i)`.
    void set_column(const std::string& column, std::size_t count,
                    const std::function<std::string(std::size_t)>& text_of);

    std::expected<std::vector<VarBind>, SnmpError> get(const std::string& oid);
    std::expected<WalkResult, SnmpError> walk(const std::string& root, std::uint64_t limit);

private:
    std::size_t answered_ = 0;
    bool answer(const Request& request);
};

class FakeNetwork {
public:
    // The agent at "ip:port", created on first use.
    ScriptedAgent& agent(const std::string& address);
    // Connections to these addresses fail with `connect_failure`.
    std::set<std::string> unreachable;
    SnmpError connect_failure = SnmpError::transport("No address found");

    std::vector<std::string> connections;        // addresses, in order
    std::vector<std::string> communities;        // communities, in order
    std::atomic<std::size_t> open_sessions = 0;  // sessions not yet closed

    // Safe to call from the collector's workers at once; the order of
    // `connections` is then the order the workers got there.
    SessionFactory factory();

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<ScriptedAgent>> agents_;
};

}  // namespace corvane::snmp::test_support

namespace corvane::snmp::test_support {

inline constexpr const char* sys_descr_oid = "1.3.6.1.2.1.1.1.0";
inline constexpr const char* sys_object_id_oid = "1.3.6.1.2.1.1.2.0";
inline constexpr const char* sys_name_oid = "1.3.6.1.2.1.1.5.0";

// The system group and `interfaces` rows of the six IF-MIB columns.
void fill_managed(ScriptedAgent& agent, const std::string& name, std::size_t interfaces,
                  const std::string& sys_object_id = "1.3.6.1.4.1.8072.3.2.10");

// An interface "lab0" with one device at `address` (port 161, every profile off).
collector::InterfaceConfig interface_with(const std::string& address, const std::string& mac = "02:00:00:00:00:01");

// The SNMP observations of an output, in order.
std::vector<collector::SnmpObservation> snmp_observations(const collector::CollectionOutput& output);

std::vector<std::string> messages(const collector::CollectionOutput& output);

}  // namespace corvane::snmp::test_support
