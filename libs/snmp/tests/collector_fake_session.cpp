/*
 * Plays a network of SNMP agents in memory. The collector calls the factory for each connection
 * and gets a thin session that passes GETs and walks on to the agent at that address; the agent
 * logs the request, runs the test's hook, decides whether to answer and only then reads its table.
 * Agents belong to the network, not to the session, so their logs can be checked after the run and
 * their answer counts carry over between sessions. The helpers at the end fill an agent, build a
 * configuration and pick results out of an output.
 */
#include "libs/snmp/tests/collector_fake_session.hpp"

#include <fmt/format.h>

#include "libs/sys/expected.hpp"
#include "libs/text/oid.hpp"

namespace corvane::snmp::test_support {
namespace {

class FakeSession final : public SnmpClient {
public:
    FakeSession(ScriptedAgent& agent, std::atomic<std::size_t>& open) : agent_(agent), open_(open) { ++open_; }
    ~FakeSession() override { --open_; }
    // A copy would not raise the count of open sessions, yet its destructor would lower it.
    FakeSession(const FakeSession&) = delete;
    FakeSession& operator=(const FakeSession&) = delete;

    std::expected<std::vector<VarBind>, SnmpError> get(std::string_view oid) override {
        return agent_.get(std::string(oid));
    }
    std::expected<WalkResult, SnmpError> walk_with_limit(std::string_view root, std::uint64_t row_limit) override {
        return agent_.walk(std::string(root), row_limit);
    }

private:
    // Both references point into the FakeNetwork, which therefore has to outlive every session.
    ScriptedAgent& agent_;
    std::atomic<std::size_t>& open_;
};

}  // namespace

// The limit is 0 because comparing requests compares that field too.
Request get_request(std::string oid) { return Request{Request::Kind::get, std::move(oid), 0}; }
Request walk_request(std::string oid, std::uint64_t limit) {
    return Request{Request::Kind::walk, std::move(oid), limit};
}

std::string describe(const Request& request) {
    return request.kind == Request::Kind::get ? fmt::format("GET {}", request.oid)
                                              : fmt::format("WALK {} limit {}", request.oid, request.limit);
}

void ScriptedAgent::set(const std::string& oid, const std::string& text) {
    // A second call replaces the object, which lets a hook change a value during a run. The key is
    // stored as given, while get looks up the text rebuilt from the parsed arcs, so write it in
    // that form.
    objects.insert_or_assign(oid, VarBind{oid, text, std::nullopt});
}

void ScriptedAgent::set_column(const std::string& column, std::size_t count,
                               const std::function<std::string(std::size_t)>& text_of) {
    for (std::size_t i = 1; i <= count; ++i) {
        set(fmt::format("{}.{}", column, i), text_of(i));
    }
}

// The order matters. The request is logged even if it then fails, and the hook comes before both
// checks, so it can still change their outcome. Only successes are counted: with
// answers_before_silence at 3, three requests are answered and the next fails, while those refused
// through the failing set use up none of the three.
bool ScriptedAgent::answer(const Request& request) {
    requests.push_back(request);
    if (before_answer) {
        before_answer(request, *this);
    }
    if (answers_before_silence && answered_ >= *answers_before_silence) {
        return false;
    }
    if (failing.contains(request.oid)) {
        return false;
    }
    ++answered_;
    return true;
}

std::expected<std::vector<VarBind>, SnmpError> ScriptedAgent::get(const std::string& oid) {
    // The real client refuses a bad OID before anything is sent.
    CORVANE_TRY(const auto arcs, parse_oid(oid));
    const std::string key = text::oid_text(arcs);
    if (!answer(get_request(oid))) {
        return std::unexpected(failure);
    }
    const auto it = objects.find(key);
    if (it == objects.end()) {
        // An absent object is a successful answer, not an error, and it counts towards the silence
        // limit.
        return std::vector<VarBind>{VarBind{key, "no-such-object", std::nullopt}};
    }
    return std::vector<VarBind>{it->second};
}

std::expected<WalkResult, SnmpError> ScriptedAgent::walk(const std::string& root, std::uint64_t limit) {
    CORVANE_TRY(const auto arcs, parse_oid(root));
    if (!answer(walk_request(root, limit))) {
        return std::unexpected(failure);
    }
    // The trailing dot keeps out the root itself and its look-alikes: a walk of 1.3.6.1.2 must not
    // return 1.3.6.1.20. Keys that share the prefix lie side by side in the map, so the loop can
    // stop at the first mismatch.
    const std::string prefix = text::oid_text(arcs) + ".";
    WalkResult result;
    for (auto it = objects.lower_bound(prefix); it != objects.end() && it->first.starts_with(prefix); ++it) {
        // Checked before the row is added, so truncated means that a further row exists: with a
        // limit of 2, two rows come back untruncated and three come back as two with the flag set.
        if (result.varbinds.size() == limit) {
            result.truncated = true;
            break;
        }
        result.varbinds.push_back(it->second);
    }
    return result;
}

// Takes no lock, because the factory calls it with mutex_ already held.
ScriptedAgent& FakeNetwork::agent(const std::string& address) {
    auto& slot = agents_[address];
    if (!slot) {
        slot = std::make_unique<ScriptedAgent>();
    }
    return *slot;
}

SessionFactory FakeNetwork::factory() {
    return [this](std::string_view address, std::string_view community,
                  std::chrono::milliseconds) -> std::expected<std::unique_ptr<SnmpClient>, SnmpError> {
        const std::lock_guard lock(mutex_);
        // Recorded before the reachability check, so failed attempts are listed as well and both
        // lists stay in step.
        connections.emplace_back(address);
        communities.emplace_back(community);
        if (unreachable.contains(std::string(address))) {
            return std::unexpected(connect_failure);
        }
        return std::make_unique<FakeSession>(agent(std::string(address)), open_sessions);
    };
}

}  // namespace corvane::snmp::test_support

namespace corvane::snmp::test_support {

// Sets 5 scalars and 6 values per interface, 11 in all for one interface; the bounds test counts
// on that sum.
void fill_managed(ScriptedAgent& agent, const std::string& name, std::size_t interfaces,
                  const std::string& sys_object_id) {
    agent.set(sys_descr_oid, "Scripted switch " + name);
    agent.set(sys_object_id_oid, sys_object_id);
    agent.set("1.3.6.1.2.1.1.4.0", "ops@example.org");
    agent.set(sys_name_oid, name);
    agent.set("1.3.6.1.2.1.1.6.0", "rack 1");
    agent.set_column("1.3.6.1.2.1.2.2.1.2", interfaces, [](std::size_t i) { return fmt::format("port {}", i); });
    agent.set_column("1.3.6.1.2.1.2.2.1.3", interfaces, [](std::size_t) { return "6"; });
    // The remainder keeps the last octet at two hex digits, so addresses repeat after 256 rows.
    agent.set_column("1.3.6.1.2.1.2.2.1.6", interfaces,
                     [](std::size_t i) { return fmt::format("02:00:00:00:01:{:02x}", i % 256); });
    agent.set_column("1.3.6.1.2.1.2.2.1.7", interfaces, [](std::size_t) { return "1"; });
    agent.set_column("1.3.6.1.2.1.2.2.1.8", interfaces, [](std::size_t) { return "1"; });
    agent.set_column("1.3.6.1.2.1.31.1.1.1.1", interfaces, [](std::size_t i) { return fmt::format("p{}", i); });
}

collector::InterfaceConfig interface_with(const std::string& address, const std::string& mac) {
    collector::InterfaceConfig interface;
    interface.name = "lab0";
    interface.snmp_community = "s3cret-community";
    interface.devices.push_back(collector::DeviceConfig{mac, address, {}});
    return interface;
}

std::vector<collector::SnmpObservation> snmp_observations(const collector::CollectionOutput& output) {
    std::vector<collector::SnmpObservation> out;
    for (const auto& observation : output.observations) {
        if (const auto* snmp = std::get_if<collector::SnmpObservation>(&observation)) {
            out.push_back(*snmp);
        }
    }
    return out;
}

// Leaves out the targets, so a test that cares about them has to look at the issues themselves.
std::vector<std::string> messages(const collector::CollectionOutput& output) {
    std::vector<std::string> out;
    for (const auto& issue : output.issues) {
        out.push_back(issue.message);
    }
    return out;
}

}  // namespace corvane::snmp::test_support
