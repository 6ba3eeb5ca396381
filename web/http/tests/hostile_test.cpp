// Hostile clients against the real `corvane-web serve` (beside the fake
// daemon), one row each: what the hostile client must see, and whether a
// normal client (HTTP/1.1 GET /healthz on new connections, retried for 30 s)
// is answered while it runs. The clients are web/http/tests/hostile.py, under
// /usr/bin/python3 for python3-h2's frame and HPACK classes; a row names its
// case there, and may give the fake daemon a script. A new row is a case
// there and a line here.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "web/core/sessions.hpp"
#include "web/tests/browser/console_harness.hpp"

namespace corvane::web {
namespace {

struct Row {
    std::string name;
    std::string hostile;       // the case of hostile.py
    std::string hostile_sees;  // its outcome line
    bool normal_answered = true;
    std::string daemon_script = "[]";  // the fake daemon's
};

// The value of "key: value" in the driver's output, or why there is none.
std::string line_of(const std::string& out, std::string_view key) {
    const auto prefix = fmt::format("{}: ", key);
    const auto at = out.find(prefix);
    if (at == std::string::npos) return fmt::format("(no {} line)", key);
    const auto start = at + prefix.size();
    return out.substr(start, out.find('\n', start) - start);
}

TEST(Hostile, NoClientTakesTheConsole) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "SKIPPED: /usr/bin/python3 is not installed";
    auto probe = corvane::test_support::run_program({"/usr/bin/python3", "-c", "import h2"});
    if (!probe || !probe->exited_zero()) GTEST_SKIP() << "SKIPPED: python3-h2 is not installed";
    // The slot cases hold a full table (1,024) from one process, and the
    // console inherits this process's limit.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 4096)
        GTEST_SKIP() << "SKIPPED: the descriptor limit " << files.rlim_max << " is below the 4096 the cases need";
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 16384));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    const std::vector<Row> rows = {
        // A body framed by a coding other than a final "chunked" is refused,
        // not read as no body with the body then taken for a request.
        {"transfer coding xchunked", "te-xchunked", "400 closed"},
        {"transfer coding identity", "te-identity", "400 closed"},
        {"transfer codings chunked, identity", "te-chunked-identity", "400 closed"},
        {"HTTP/1.1 without Host", "no-host", "400 closed"},
        // An absolute-form target is routed by its path, and meets the
        // sign-in guard like any path (the target as received goes to `next`).
        {"absolute form of a public path", "absolute-public", "200 closed"},
        {"absolute form of a guarded path", "absolute-guarded",
         "307 location=/login?next=http%3A%2F%2Fconsole%2Fevents%3Fpage%3D2 closed"},
        // 100 fields of 4,000 bytes a stream (a few bytes each on the wire,
        // through HPACK's table), over the 16,384 the SETTINGS announce.
        {"HTTP/2 header list past its limit", "header-flood", "431"},
        // 1,024 connections with window 0 and stalled answers: the streams
        // are reset, and the connections then give way to the normal client.
        {"HTTP/2 answers stalled by a shut window", "stall", "reset"},
        // The same, each stream opened again as soon as it is reset, so that
        // every connection always has streams open: connections whose
        // answers make no progress for the stall time count as idle.
        {"HTTP/2 stalled streams opened again", "stall-reopen", "reopened, replaced"},
        // 1,024 idle keep-alive connections: the normal client's connection
        // replaces the one idle longest.
        {"every connection slot held idle", "idle-slots", "replaced"},
        // Anonymous sign-in pages from one address past the session store's
        // capacity: the store gives up the flood's own sessions, and a
        // visitor from another address who opened the form before still
        // signs in.
        {"the session store overfilled by one address", "session-flood", "visitor signed in"},
        // 64 signed-in pages at once, each asking the daemon (which answers
        // after 300 ms and, like the real one, closes connections beyond
        // its bound): those beyond the bound wait their turn.
        {"a burst of daemon requests past the daemon's connections", "daemon-burst", "64 of 64 answered 200", true,
         R"([{"command": "scan_page", "delay_ms": 300,
              "ok": {"kind": "scan_page", "value": {"scans": [], "next_before_id": null}}}])"},
    };
    const std::string driver = corvane::test_support::source_dir() + "/web/http/tests/hostile.py";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto console = test_support::ConsoleHarness::start(row.daemon_script);
        ASSERT_TRUE(console) << console.error();
        const auto port = console->base_url().substr(console->base_url().rfind(':') + 1);
        corvane::test_support::RunOptions options;
        options.time_limit = std::chrono::seconds(150);
        auto r = corvane::test_support::run_program(
            {"/usr/bin/python3", driver, port, row.hostile, std::string(test_support::ConsoleHarness::username),
             std::string(test_support::ConsoleHarness::password), std::to_string(sessions::max_stored_sessions)},
            options);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->exited_zero()) << r->describe() << r->out;
        EXPECT_EQ(line_of(r->out, "hostile"), row.hostile_sees);
        EXPECT_EQ(line_of(r->out, "normal") == "answered", row.normal_answered) << line_of(r->out, "normal");
    }
}

}  // namespace
}  // namespace corvane::web
