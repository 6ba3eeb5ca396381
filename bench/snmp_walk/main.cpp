// Walks a 10,000-row column served by snmpsim on loopback with our client and
// with net-snmp's snmpbulkwalk (-Cr30, the same 30 rows per request), and
// prints both times and their ratio.
//
//   snmp_walk_bench [ROWS] [ROUNDS]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "libs/snmp/client.hpp"
#include "libs/snmp/tests/peers.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace peers = corvane::snmp::test_support;

// Both sides depend on this one value: it keys the data handed to the simulator and is the
// community that each walker sends, so change it only here.
const std::string community = "bench";
// Rows are generated as this OID plus an index from 1 to ROWS, and both walks start from it.
const std::string column = "1.3.6.1.4.1.99999.10.1";

// Takes a copy, so sorting leaves the caller's round order alone. An even count gives the upper of
// the two middle values: with 6 rounds, index 3, the fourth smallest. The vector must not be
// empty, which main ensures by refusing a round count below 1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi turns text that is not a number into 0, so a mistyped argument ends in the usage
    // message below.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
    if (rows <= 0 || rounds <= 0) {
        fmt::print(stderr, "usage: snmp_walk_bench [ROWS] [ROUNDS]\n");
        return 2;
    }
    const auto tool = peers::find_program("snmpbulkwalk");
    if (!tool) {
        fmt::print(stderr, "snmp_walk_bench: snmpbulkwalk is not installed\n");
        return 1;
    }

    // The records are built in ascending OID order, the order a walk follows: this one sorts
    // before the column, the rows rise by index, and the last one sorts after it.
    std::string data = "1.3.6.1.2.1.1.1.0|4|walk benchmark\n";
    for (int i = 1; i <= rows; ++i) {
        data += fmt::format("{}.{}|4|GigabitEthernet0/{}\n", column, i, i);
    }
    // It makes a walk end by meeting an OID outside the column, not by running out of data. It
    // must not be counted, since the check below expects exactly ROWS.
    data += "1.3.6.1.4.1.99999.11.0|2|1\n";  // something after the column

    const auto started = Clock::now();
    auto agent = peers::SnmpsimPeer::start({{community, data}}, 300s);
    if (!agent) {
        fmt::print(stderr, "snmp_walk_bench: {}\n", agent.error());
        return 1;
    }
    fmt::print("snmpsimd on {} ready after {:.1f} s ({} rows)\n", agent->address(),
               std::chrono::duration<double>(Clock::now() - started).count(), rows);

    // Opens a new session on each call, so connecting is part of the time, much as starting a
    // process is part of the other side's. Returns the row count for the check after timing.
    auto ours = [&]() -> std::expected<std::size_t, std::string> {
        auto session = corvane::snmp::Snmp2Client::connect_v2c(agent->address(), community, 5s);
        if (!session) {
            return std::unexpected(session.error().message());
        }
        // The largest limit the type can hold, so that a big ROWS does not run into it.
        auto walk = session->walk_with_limit(column, std::numeric_limits<std::uint64_t>::max());
        if (!walk) {
            return std::unexpected(walk.error().message());
        }
        return walk->varbinds.size();
    };
    // The time includes starting the process and parsing its output. The 5 second timeout matches
    // the value given to our client, -r 0 turns retries off, and -On prints numeric OIDs.
    auto theirs = [&]() -> std::expected<std::size_t, std::string> {
        auto out = peers::run_command(
            {tool->string(), "-v2c", "-c", community, "-Cr30", "-On", "-t", "5", "-r", "0", agent->address(), column});
        if (!out || out->status != 0) {
            return std::unexpected(std::string("snmpbulkwalk failed"));
        }
        return peers::parse_walk_output(out->out).size();
    };

    // One untimed walk each, so that both meet a warm agent.
    if (auto r = ours(); !r) {
        fmt::print(stderr, "snmp_walk_bench: our walk failed: {}\n", r.error());
        return 1;
    }
    if (auto r = theirs(); !r) {
        fmt::print(stderr, "snmp_walk_bench: {}\n", r.error());
        return 1;
    }

    std::vector<double> our_ms;
    std::vector<double> their_ms;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which one goes first, so that neither always meets the
        // agent right after the other.
        std::expected<std::size_t, std::string> a;
        std::expected<std::size_t, std::string> b;
        double a_ms = 0;
        double b_ms = 0;
        // Stops the clock before anyone looks at the result and hands the result back, so error
        // and count checks stay out of the time.
        auto timed = [](auto&& f, double& ms) {
            const auto t0 = Clock::now();
            auto r = f();
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            return r;
        };
        if (round % 2 == 0) {
            a = timed(ours, a_ms);
            b = timed(theirs, b_ms);
        } else {
            b = timed(theirs, b_ms);
            a = timed(ours, a_ms);
        }
        if (!a || !b) {
            fmt::print(stderr, "snmp_walk_bench: a walk failed: {}\n", !a ? a.error() : b.error());
            return 1;
        }
        // A walk that stopped early would look fast, so a wrong count ends the run before its time
        // is recorded.
        if (*a != static_cast<std::size_t>(rows) || *b != static_cast<std::size_t>(rows)) {
            fmt::print(stderr, "snmp_walk_bench: row counts differ: ours {}, snmpbulkwalk {}, expected {}\n", *a, *b,
                       rows);
            return 1;
        }
        our_ms.push_back(a_ms);
        their_ms.push_back(b_ms);
    }

    const double ours_median = median(our_ms);
    const double theirs_median = median(their_ms);
    fmt::print("rows walked:              {}\n", rows);
    fmt::print("rounds:                   {}\n", rounds);
    fmt::print("corvane walk_with_limit:  {:.1f} ms (median; min {:.1f})\n", ours_median,
               *std::min_element(our_ms.begin(), our_ms.end()));
    fmt::print("snmpbulkwalk -Cr30:       {:.1f} ms (median; min {:.1f})\n", theirs_median,
               *std::min_element(their_ms.begin(), their_ms.end()));
    // A ratio of the two medians, not a median of per-round ratios. Below 1 our client is faster:
    // 40 ms against 50 ms prints 0.800.
    fmt::print("ratio ours/snmpbulkwalk:  {:.3f}\n", ours_median / theirs_median);
    return 0;
}
