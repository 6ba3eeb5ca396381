// Hostile clients against the real `corvane-web serve` (beside the fake
// daemon), one row each: what the hostile client must see, and whether a
// normal client is answered while it runs. The normal client is HTTP/1.1
// GET /healthz on new connections, a client of its own (127.0.0.2 beside a
// flood on 127.0.0.1): tried again until answered in the first rows; in
// the rows that hold the console for a while, a fixed number of tries
// (alternately /healthz and a signed-in page) of which 9 in 10 must be
// answered. Each try waits for its answer up to a bound far past the
// console's own waits and any load of its neighbours (hostile.py's
// ANSWER_WAIT), and counts what the console did to it: answered, refused,
// cut part-way, reset, closed. How long it took is a figure only. The
// console's peak RSS stays under 256 MiB in every row (a row may ask for a
// margin under it). The clients are web/http/tests/hostile.py, under
// /usr/bin/python3 for python3-h2's frame and HPACK classes; a row names
// its case there, and may give the fake daemon a script.
// Rows over TLS or from many IPv6 addresses run in a network namespace of
// their own (root only). So do the rows of legitimate users on slow links,
// beside the hostile ones: there the namespace's TCP buffers are small, so
// that a client reading at a fixed rate looks slow to the console as on a
// real link (loopback's defaults take in whole pages); such a row's
// "hostile" line is what its users saw.
//
// Every row is a test of its own (and a ctest entry of its own), with a
// console, a fake daemon, and where it is not on loopback a namespace, all
// of its own: rows run beside each other and beside the other tests, since
// they judge states (answered, whole, within bounds), not times. A row
// whose console is pinned to cores of its own (`cores`) is instantiated as
// OwnCores/..., which asks ctest for the cores (web/http/http.cmake). It
// takes its console's CPUs from those no other pinned console holds (the
// harness's claim), and as many for its clients, which no pinned console
// takes while they run (clients of other rows may share them). Such a row
// runs its console as on a small machine, and where it judges what the
// console does on those cores in a rate (its CPU per attacker CPU, its CPU
// a second, answers or resets a second within a bound), another test's
// work on the same cores, or a flood on another row's console, would
// count against it; its comment says which. A flood beside a normal
// client does its part for each try, counted (hostile.py's flood_gate),
// not a rate. The others are Hostile/...
//
// A new row: a case in hostile.py, and an entry in its group's table below
// (the functions *_rows(); a group is rows of one namespace set-up). Its
// name, made an identifier, names its test: unique within the group. A daemon
// script is text, or a function that makes it (page, topology, ...) when
// the row runs. A new group: a table, a Namespace (if any of its rows is not
// on loopback), and a line HOSTILE_GROUP(Name, table, namespace) after them.
//
// By hand, one row: ctest -R 'NameOfTheRow', or the binary with
// --gtest_filter='*.Row/NameOfTheRow'; every row of one hostile.py case:
// CORVANE_HOSTILE_CASE=CASE (the other rows skip).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/core/sessions.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"
#include "web/tests/browser/console_harness.hpp"
#include "web/topology/tests/topology_fixture.hpp"

namespace corvane::web {
namespace {

enum class Where {
    loopback,   // plain HTTP on 127.0.0.1
    tls,        // TLS on a private address inside the namespace
    ipv6,       // plain HTTP on ::1 inside the namespace, clients from one /64 of local routes
    slow_link,  // plain HTTP on 127.0.0.1 inside a namespace of small TCP buffers
    tls_ipv6,   // TLS on a unique-local IPv6 address inside the namespace, clients from its /64s
};

// The console's state directory (where it spills answers), given to the
// case too.
enum class StateDirectory {
    harness,      // the harness's own
    small_tmpfs,  // a tmpfs of 300 MB, a small machine's /var (root only)
    disk,         // a directory on the disk the tests write to
};

// The fake daemon's script: its text, or a function that makes it when the
// row runs (the large ones take a moment, and a row's process makes only
// its own).
class Script {
public:
    Script(std::string text) : script_(std::move(text)) {}
    Script(const char* text) : script_(std::string(text)) {}
    Script(std::string (*make)()) : script_(make) {}
    [[nodiscard]] std::string text() const {
        if (const auto* text = std::get_if<std::string>(&script_)) return *text;
        return std::get<std::string (*)()>(script_)();
    }

private:
    std::variant<std::string, std::string (*)()> script_;
};

struct Row {
    std::string name;
    std::string hostile;       // the case of hostile.py
    std::string hostile_sees;  // its outcome line
    bool normal_answered = true;
    Script daemon_script = "[]";  // the fake daemon's
    Where where = Where::loopback;
    std::optional<unsigned> descriptor_limit = std::nullopt;  // the console's, for a smaller table
    // The console's RSS within 3 s of the clients being gone must be under
    // this (MiB): what a flood took is given back.
    std::optional<long> rss_after_bound_mib = std::nullopt;
    std::optional<unsigned> cores = std::nullopt;  // the console's CPUs, as on a small machine
    // The console's peak RSS must be under this (MiB) where a row asks for
    // a margin under rss_bound_mib.
    std::optional<long> peak_bound_mib = std::nullopt;
    // A line the console must have logged (part of it).
    std::optional<std::string> logged = std::nullopt;
    StateDirectory state_directory = StateDirectory::harness;
    // Lines the console must have logged: each holding `text` (and `with`
    // after it, when given), at least `at_least` of them; when
    // `per_ten_seconds`, at most one for every ten seconds the console ran,
    // and one more.
    struct Lines {
        std::string text;
        std::size_t at_least = 1;
        bool per_ten_seconds = false;
        std::string with = {};
    };
    std::vector<Lines> logged_lines = {};
    // Text no line of the console's may hold (a client it must not name).
    std::vector<std::string> unlogged = {};
};

// For gtest's listing of the rows.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The signed-in page of the rows' normal clients.
constexpr std::string_view scans_script =
    R"([{"command": "scan_page", "ok": {"kind": "scan_page", "value": {"scans": [], "next_before_id": null}}}])";

// The larger scripts of the rows.
// The 1.5 MB scan history (six issues a run).
std::string page() { return test_support::large_scans_script(6); }
// The 1 MB scan history.
std::string unread_page() { return test_support::large_scans_script(); }
// The topology page at the bounds of its load (1,000 edges, 500 devices).
std::string topology() {
    const topology_fixture::LargeSite site;
    return topology_fixture::script(topology_fixture::load_steps(site.devices, site.graph));
}
// The topology page beside the small scan history of the normal clients.
std::string topology_and_scans() {
    const topology_fixture::LargeSite site;
    auto steps = topology_fixture::load_steps(site.devices, site.graph);
    steps.emplace_back(scans_script.substr(1, scans_script.size() - 2));
    return topology_fixture::script(steps);
}

// A scan history page whose every text is '<' and '&' (4 and 5 times as
// long once escaped, the status written twice): some 4.4 MB of HTML from a
// daemon answer of 1 MB, near the largest page the answers' memory is
// sized for.
std::string escape_heavy() {
    const auto marks = [](std::size_t pairs) {
        std::string text;
        for (std::size_t i = 0; i < pairs; ++i) text += "<&";
        return text;
    };
    records::ScanRunSummary run;
    run.interface = marks(50);
    run.collector = marks(50);
    run.status = marks(50);
    run.started_at_ms = 36'000'000;
    run.finished_at_ms = 36'061'234;
    run.issues.assign(6, records::ScanIssueRecord{marks(100), marks(1500)});
    records::ScanPage page;
    for (int id = 50; id > 0; --id) {
        run.id = id;
        page.scans.push_back(run);
    }
    return test_support::script({test_support::answer("scan_page", std::move(page))});
}

constexpr long rss_bound_mib = 256;

// The private address the TLS rows listen on, and the rows' IPv6 prefixes
// (the flood's /64 and the visitor's), all inside the namespace.
constexpr std::string_view tls_host = "10.51.0.1";
// The same for TLS over IPv6: a unique-local address (the console's TLS
// identity names a private LAN address).
constexpr std::string_view tls_host_v6 = "fd51::1";

// The value of "key: value" in the driver's output, or why there is none.
std::string line_of(const std::string& out, std::string_view key) {
    const auto prefix = fmt::format("{}: ", key);
    const auto at = out.find(prefix);
    if (at == std::string::npos) return fmt::format("(no {} line)", key);
    const auto start = at + prefix.size();
    return out.substr(start, out.find('\n', start) - start);
}

// "answered", or "answered N of M" with N at least 9 in 10 of M.
bool answered(const std::string& normal) {
    if (normal == "answered") return true;
    unsigned n = 0;
    unsigned m = 0;
    if (std::sscanf(normal.c_str(), "answered %u of %u", &n, &m) != 2 || m == 0) return false;
    return n * 10 >= m * 9;
}

// Every "figure: " line of the driver's output, joined.
std::string figures_of(const std::string& out) {
    std::string figures;
    for (auto at = out.find("figure: "); at != std::string::npos; at = out.find("figure: ", at)) {
        at += 8;
        figures += (figures.empty() ? "" : "; ") + out.substr(at, out.find('\n', at) - at);
    }
    return figures;
}

// A memory figure of the process ("VmHWM": its peak resident set,
// "VmRSS"), in KiB.
std::optional<long> status_kib(pid_t pid, std::string_view field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    const auto prefix = fmt::format("{}:", field);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return std::nullopt;
}

std::optional<std::string> driver_skip_reason() {
    if (::access("/usr/bin/python3", X_OK) != 0) return "SKIPPED: /usr/bin/python3 is not installed";
    auto probe = corvane::test_support::run_program({"/usr/bin/python3", "-c", "import h2"});
    if (!probe || !probe->exited_zero()) return "SKIPPED: python3-h2 is not installed";
    // The slot cases hold a full table (1,024) and more from one process, and
    // the console inherits this process's limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return "SKIPPED: no descriptor limit to read";
    if (files.rlim_max < 4096)
        return fmt::format("SKIPPED: the descriptor limit {} is below the 4096 the cases need", files.rlim_max);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 16384));
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return "SKIPPED: the descriptor limit could not be raised";
    return std::nullopt;
}

// Runs the row, where the caller stands (its namespace), with the console's
// state directory there if given.
void run_row(const Row& row, const std::optional<std::filesystem::path>& state_directory) {
    SCOPED_TRACE(row.name);
    test_support::ConsoleListen listen;
    if (row.where == Where::tls) listen = {std::string(tls_host), true};
    if (row.where == Where::ipv6) listen = {"::1", false};
    if (row.where == Where::tls_ipv6) listen = {std::string(tls_host_v6), true};
    listen.descriptor_limit = row.descriptor_limit;
    listen.cores = row.cores;
    listen.client_cores = row.cores;
    listen.state_directory = state_directory;
    // The console writes its log to a file of the row's own (its stderr is
    // this process's at its start): the rows that look for lines read it,
    // and a row that fails prints it.
    const auto console_began = std::chrono::steady_clock::now();
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> log(std::tmpfile(), &std::fclose);
    const int our_stderr = log ? ::dup(STDERR_FILENO) : -1;
    if (log) ::dup2(::fileno(log.get()), STDERR_FILENO);
    auto console = test_support::ConsoleHarness::start(row.daemon_script.text(), listen);
    if (log) {
        ::dup2(our_stderr, STDERR_FILENO);
        ::close(our_stderr);
    }
    ASSERT_TRUE(console) << console.error();
    const auto port = console->base_url().substr(console->base_url().rfind(':') + 1);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     corvane::test_support::source_dir() + "/web/http/tests/hostile.py",
                                     port,
                                     row.hostile,
                                     std::string(test_support::ConsoleHarness::username),
                                     std::string(test_support::ConsoleHarness::password),
                                     std::to_string(sessions::max_stored_sessions),
                                     "--host",
                                     listen.host,
                                     "--console-pid",
                                     std::to_string(console->pid()),
                                     "--judge-states"};
    if (listen.tls) argv.push_back("--tls");
    if (state_directory) argv.insert(argv.end(), {"--state-directory", state_directory->string()});
    // The clients are other machines than a console on a few cores: they
    // run on CPUs claimed for them beside its own, which no pinned console
    // holds (another row's console there would be flooded by these
    // clients), where there are any.
    if (!console->client_cpus().empty())
        argv.insert(argv.begin(), {"taskset", "--cpu-list", fmt::format("{}", fmt::join(console->client_cpus(), ","))});
    corvane::test_support::RunOptions options;
    // A bound on the driver, past its cases' own (a normal client's try
    // waits up to 120 s for its answer; the slow users up to 300 s).
    options.time_limit = std::chrono::seconds(900);
    const auto began = std::chrono::steady_clock::now();
    auto r = corvane::test_support::run_program(argv, options);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(r) << r.error();
    const auto peak = status_kib(console->pid(), "VmHWM");
    // What a flood took is given back within 3 s of its clients being gone:
    // looked at until it is, or until then.
    std::optional<long> after;
    if (row.rss_after_bound_mib) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (;;) {
            after = status_kib(console->pid(), "VmRSS");
            if (!after || *after / 1024 < *row.rss_after_bound_mib || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const auto normal = line_of(r->out, "normal");
    // The figures, for the record of a run (not judged by their times).
    std::printf("[ figures  ] %s: hostile: %s; normal: %s; console peak RSS %ld MiB%s; %.1f s%s\n", row.name.c_str(),
                line_of(r->out, "hostile").c_str(), normal.c_str(), peak ? *peak / 1024 : -1,
                after ? fmt::format(", {} MiB after", *after / 1024).c_str() : "", took,
                r->out.find("figure: ") == std::string::npos ? "" : ("; " + figures_of(r->out)).c_str());
    std::fflush(stdout);
    EXPECT_TRUE(r->exited_zero()) << r->describe() << r->out;
    EXPECT_EQ(line_of(r->out, "hostile"), row.hostile_sees);
    EXPECT_EQ(answered(normal), row.normal_answered) << normal;
    ASSERT_TRUE(peak) << "no VmHWM for the console";
    EXPECT_LT(*peak / 1024, row.peak_bound_mib.value_or(rss_bound_mib)) << "the console's peak RSS, MiB";
    if (row.rss_after_bound_mib) {
        ASSERT_TRUE(after) << "no VmRSS for the console";
        EXPECT_LT(*after / 1024, *row.rss_after_bound_mib) << "the console's RSS after, MiB";
    }
    if (log) {
        std::string text;
        std::rewind(log.get());
        for (char buffer[4096]; const auto n = std::fread(buffer, 1, sizeof buffer, log.get());) text.append(buffer, n);
        if (row.logged) {
            EXPECT_NE(text.find(*row.logged), std::string::npos) << "no \"" << *row.logged << "\" in the log:\n"
                                                                 << text.substr(0, 4096);
        }
        const auto ran = std::chrono::steady_clock::now() - console_began;
        for (const auto& lines : row.logged_lines) {
            std::size_t n = 0;
            for (auto at = text.find(lines.text); at != std::string::npos; at = text.find(lines.text, at + 1))
                if (lines.with.empty() ||
                    text.substr(at, text.find('\n', at) - at).find(lines.with) != std::string::npos)
                    ++n;
            EXPECT_GE(n, lines.at_least) << "lines with \"" << lines.text << "\" (and \"" << lines.with
                                         << "\") in the log:\n"
                                         << text.substr(0, 8192);
            if (lines.per_ten_seconds) {
                EXPECT_LE(n, static_cast<std::size_t>(ran / std::chrono::seconds(10)) + 1)
                    << "lines with \"" << lines.text << "\" in " << std::chrono::duration<double>(ran).count() << " s";
            }
        }
        for (const auto& unwanted : row.unlogged)
            EXPECT_EQ(text.find(unwanted), std::string::npos) << "\"" << unwanted << "\" in the log";
        if (::testing::Test::HasFailure()) std::printf("the console's log:\n%s\n", text.substr(0, 65536).c_str());
    }
}

// The namespace of a group's rows not on loopback: a word for its name (made
// unique by Netns) and the commands that set it up.
struct Namespace {
    std::string_view suffix;
    std::string set_up;
};

// Runs a row of a group: its namespace made (unless it is on loopback) and
// entered, its state directory made, each its own and removed after it.
void run_in(const Row& row, const Namespace& group) {
    // CORVANE_HOSTILE_CASE=NAME runs only the rows of that case, by hand.
    if (const char* only = std::getenv("CORVANE_HOSTILE_CASE"); only && *only && row.hostile != only)
        GTEST_SKIP() << "SKIPPED: CORVANE_HOSTILE_CASE=" << only << " asks for the rows of another case";
    if (auto why = driver_skip_reason()) GTEST_SKIP() << *why;
    std::optional<corvane::test_support::Netns> ns;
    if (row.where != Where::loopback) {
        if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
        auto made = corvane::test_support::Netns::create(group.suffix);
        ASSERT_TRUE(made) << made.error();
        ns = std::move(*made);
        if (!group.set_up.empty()) {
            auto set_up = ns->sh(group.set_up);
            ASSERT_TRUE(set_up) << set_up.error();
        }
    }
    std::optional<corvane::test_support::TempDir> state;
    std::optional<std::filesystem::path> state_directory;
    if (row.state_directory != StateDirectory::harness) {
        auto made = corvane::test_support::TempDir::create(
            row.state_directory == StateDirectory::small_tmpfs ? "spill-tmpfs" : "users-state");
        ASSERT_TRUE(made) << made.error();
        state = std::move(*made);
        state_directory = state->path();
    }
    // The tmpfs, mounted on the state directory, is unmounted once the
    // console is gone (before its directory).
    struct Unmount {
        std::optional<std::filesystem::path> at;
        ~Unmount() {
            if (at) (void)corvane::test_support::run_program({"umount", at->string()});
        }
    } unmount;
    if (row.state_directory == StateDirectory::small_tmpfs) {
        if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: mounting a tmpfs for the console's state directory needs root";
        const auto small = state->path() / "state";
        std::filesystem::create_directories(small);
        auto mounted =
            corvane::test_support::run_program({"mount", "-t", "tmpfs", "-o", "size=300m", "tmpfs", small.string()});
        if (!mounted || !mounted->exited_zero())
            GTEST_SKIP() << "SKIPPED: no tmpfs could be mounted: " << (mounted ? mounted->describe() : mounted.error());
        unmount.at = small;
        state_directory = small;
    }
    std::optional<corvane::test_support::NetnsScope> inside;
    if (ns) {
        inside.emplace(ns->name());
        ASSERT_TRUE(inside->ok()) << inside->error();
    }
    run_row(row, state_directory);
}

// A group's rows whose console has cores of its own, or the others.
std::vector<Row> own_cores(const std::vector<Row>& rows, bool own) {
    std::vector<Row> kept;
    for (const auto& row : rows)
        if (row.cores.has_value() == own) kept.push_back(row);
    return kept;
}

// A row's test: its name with every run of other characters than letters
// and digits made one '_'.
std::string row_name(const testing::TestParamInfo<Row>& info) {
    std::string name;
    for (const char c : info.param.name) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

class HostileRows : public testing::TestWithParam<Row> {};

// HOSTILE_GROUP(Group, rows, namespace): the test Group.Row of every row of
// rows(), each in a namespace made as `namespace` says (unless on
// loopback); rows with cores of their own as OwnCores/Group.Row/..., the
// others as Hostile/Group.Row/....
#define HOSTILE_GROUP(group, rows, where)                                                            \
    class group : public HostileRows {};                                                             \
    TEST_P(group, Row) { run_in(GetParam(), where); }                                                \
    INSTANTIATE_TEST_SUITE_P(Hostile, group, testing::ValuesIn(own_cores(rows(), false)), row_name); \
    INSTANTIATE_TEST_SUITE_P(OwnCores, group, testing::ValuesIn(own_cores(rows(), true)), row_name)

// No namespace: every row of the group is on loopback.
const Namespace on_loopback{"loopback", ""};

// Rows on loopback.
std::vector<Row> console_rows() {
    return {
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
        {"HTTP/2 header list past its limit", "header-flood", "GOAWAY ENHANCE_YOUR_CALM"},
        // 1,024 connections with window 0 and stalled answers: the streams
        // are reset, and the connections then give way to the normal client.
        {"HTTP/2 answers stalled by a shut window", "stall", "reset"},
        // The same, each stream opened again as soon as it is reset, so that
        // every connection would always have streams open: a connection
        // whose every answer takes nothing for the stall time, with no
        // handler of its running, is closed whole, its queued streams too.
        {"HTTP/2 stalled streams opened again", "stall-reopen", "stalled connections closed"},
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
        // The rows below hold the console while a normal client makes a
        // fixed number of tries; each connection the console closes is
        // opened again at once. The trickles and unread pipelines run 12 s
        // (past the console's 10 s stall time) before the normal client
        // starts: the state they keep for as long as they run.
        // 1,100 request heads that never end (no final empty line): a
        // connection counts as busy only once its head is complete.
        {"never-ending request heads", "endless-heads", "1100 endless heads held", true, std::string(scans_script)},
        // 1,030 HTTP/2 connections with window 0 from the start, each with
        // one GET /login whose window opens a byte every 2 s: an answer its
        // client takes this slowly does not keep the connection's slot.
        {"HTTP/2 answers trickled through a window", "trickled-windows", "1030 windows trickled", true,
         std::string(scans_script)},
        // 1,030 connections with 100 pipelined GETs of a 30 KB file each and
        // a 4 KB receive buffer, never read.
        {"HTTP/1.1 pipelines never read", "slow-pipelines", "1030 pipelines unread", true, std::string(scans_script)},
        // 1,030 sign-in POSTs whose 4,096-byte bodies come a byte a second.
        {"request bodies trickled a byte at a time", "trickled-bodies", "1030 bodies trickled", true,
         std::string(scans_script)},
        // 1,000 HTTP/2 connections that never read (4 KB receive buffers),
        // 40 streams each of /events? and 16,200 "!": the redirect to the
        // sign-in page would carry 48 KB of `next`; what the console holds
        // for unread answers has one bound, and a target that long is not
        // carried.
        {"long-target redirects never read", "long-redirects", "307 location=/login", true, std::string(scans_script)},
        // 40 signed-in HTTP/2 connections that never read, each with 16
        // streams of a 1 MB page: what the console holds of answers its
        // clients do not take has one bound for the whole process.
        {"signed-in pages never read", "unread-pages", "40 connections of 16 unread pages", true, unread_page},
        // 1,024 anonymous HTTP/2 connections with window 0: two GETs whose
        // answers stall hold the connection's turns; behind them as many
        // heads of 100 fields `a: ` (a byte each on the wire) as the head
        // budget admits, and DATA on two of them up to the connection's
        // window; topped up every 5 s. What heads and waiting bodies really
        // hold is what is counted.
        {"HTTP/2 heads and bodies queued behind stalled answers", "heads-and-bodies",
         "1024 connections of queued heads and bodies", true, std::string(scans_script)},
        // 150 signed-in multipart posts of 16 MB at once with a bogus request
        // token: refused (403, or 503 before the body is read), and the
        // bodies' memory given back after.
        {"16 MB uploads with a bad request token", "bad-token-uploads", "150 uploads refused", true,
         std::string(scans_script), Where::loopback, std::nullopt, 128},
        // 64 anonymous HTTP/2 connections, each putting a 4,000-byte field
        // in HPACK's table and then sending 16 KB HEADERS frames of one-byte
        // references to it (64 MB of values each), each a new stream, as
        // fast as the console takes them, against a console on two cores:
        // decoding a head costs in proportion to what its client sent.
        {"HTTP/2 heads of HPACK references to a 4,000-byte field", "hpack-references",
         "console CPU per attacker CPU at most 3", true, std::string(scans_script), Where::loopback, std::nullopt,
         std::nullopt, 2},
        // The same references in trailers (each stream a POST to /login
        // with a small head and one DATA frame), and after a field nghttp2
        // refuses (an upper-case name), where it goes on decoding the block
        // without calling the console: every header block is bounded.
        {"HTTP/2 trailers of HPACK references", "hpack-trailers", "console CPU per attacker CPU at most 3", true,
         std::string(scans_script), Where::loopback, std::nullopt, std::nullopt, 2},
        {"HTTP/2 references after an invalid field", "hpack-invalid", "console CPU per attacker CPU at most 3", true,
         std::string(scans_script), Where::loopback, std::nullopt, std::nullopt, 1},
        // 100 POSTs on one HTTP/2 connection, each cancelled by RST_STREAM
        // in the same write as body DATA while its handler reads the body:
        // what the streams held is given back, and the connection answers.
        {"HTTP/2 uploads cancelled while read", "cancelled-uploads", "100 uploads cancelled, then /healthz 200"},
    };
}

HOSTILE_GROUP(NoClientTakesTheConsole, console_rows, on_loopback);

// The rows that need addresses of their own: a namespace with loopback up,
// a private address for TLS, IPv6 on, and two /64s routed to loopback whose
// every address a client may bind (IPV6_FREEBIND).
std::vector<Row> tls_or_slash64_rows() {
    return {
        // As on loopback, each reopen a new handshake.
        {"never-ending request heads over TLS", "endless-heads", "1100 endless heads held", true,
         std::string(scans_script), Where::tls},
        // 1,100 connections that stop part-way through their ClientHello, or
        // send nothing: still in its handshake, a connection is replaceable.
        {"half-done TLS handshakes", "half-handshakes", "1100 half handshakes held", true, std::string(scans_script),
         Where::tls},
        // The store's capacity and 50 more anonymous sign-in pages, each from
        // its own address of one /64: the /64 counts as one client, and a
        // visitor from another /64 who opened the form before still signs in.
        {"the session store overfilled by one /64", "v6-session-flood", "visitor signed in", true, "[]", Where::ipv6},
        // 1,030 addresses of one /64 fill the sign-in throttle (30 locked
        // out, 1,000 failing at once and held while they are verified):
        // the administrator, from another /64, still signs in.
        {"the sign-in throttle filled by one /64", "v6-throttle-fill", "administrator signed in", true, "[]",
         Where::ipv6},
        // One address (127.0.0.3) with 64 anonymous HTTP/2 connections whose
        // answers stall (window 0), each opened again when the console's
        // sweep ends it, beside another (127.0.0.4) whose 4 stalled
        // connections come one after another: each of the victim's closes
        // has its line, the flood's lines at most one every ten seconds.
        {.name = "one client's stalled windows beside another's",
         .hostile = "stall-lines",
         .hostile_sees = "4 victim stalls swept beside 64 stalled connections",
         .where = Where::tls,
         .logged_lines = {{"rule stall-sweep: client 127.0.0.4 ", 4},
                          {"rule stall-sweep: client 127.0.0.3 ", 1, true}}},
        // A hundred addresses (127.0.0.10 on), each holding a TCP connection
        // to the TLS port that sends nothing, closed at the handshake time
        // and opened again, beside an address (127.0.0.4) whose 4 stalled
        // HTTP/2 connections the sweep closes one after another; first, with
        // no flood, the control (127.0.0.5) swept once. Each of the victims'
        // closes has its line, and the flood's rule says what it left out.
        {.name = "a hundred addresses' empty connections beside another's stalled windows",
         .hostile = "empty-beside-stalls",
         .hostile_sees = "4 victim stalls swept beside 100 addresses' empty connections",
         .where = Where::tls,
         .logged_lines = {{"rule stall-sweep: client 127.0.0.5 ", 1},
                          {"rule stall-sweep: client 127.0.0.4 ", 4},
                          {"rule handshake-time: client 127.0.0.", 16},
                          {"by this rule went unlogged", 1}}},
        // A TLS 1.3 ClientHello offering only ffdhe8192 (made once by
        // openssl, then replayed byte for byte), 64 kept in flight against a
        // console on one core: each costs its client nothing, and must cost
        // the console little.
        {"ffdhe-only TLS hellos kept in flight", "ffdhe-in-flight", "64 ffdhe hellos kept in flight", true,
         std::string(scans_script), Where::tls, std::nullopt, std::nullopt, 1},
        // 1,000 of them at once, every connection then reset, on two cores
        // too: no handshake is worked through for a client that has gone.
        {"a burst of ffdhe-only TLS hellos", "ffdhe-burst", "1000 ffdhe hellos in one burst", true,
         std::string(scans_script), Where::tls, std::nullopt, std::nullopt, 2},
        // Over TLS on IPv6, an address opening TCP connections and closing
        // each at once, never a byte of TLS, as fast as it can: first from
        // another /64 (the control), then from the normal client's own /64
        // (on a LAN, the whole segment). The normal client (2001:db8:51::2)
        // has every try answered beside both: a turn is taken only for a
        // ClientHello, and an address's turns are its own.
        {"empty TCP connections from the normal client's own /64", "empty-connects-in-64",
         "empty connections from another /64 and from its own; normal client answered every try beside both", true,
         std::string(scans_script), Where::tls_ipv6},
        // One host replaying a recorded ClientHello from an address in each
        // of 128 /64s (2001:db8:60::/48), 256 kept in flight, each reset as
        // answered, against a console on one core: each /64 stays within
        // its own turns, and the bound over all clients together keeps the
        // console's CPU beside the flood under three quarters of its core
        // while the normal client has every try answered.
        {"replayed TLS hellos from 128 /64s of one host", "hellos-from-many-64s",
         "hellos from 128 /64s held to the handshakes' share of the console; normal client answered every try", true,
         std::string(scans_script), Where::tls_ipv6, std::nullopt, std::nullopt, 1},
        // One host replaying a recorded ClientHello from a never-used
        // address of 1,000 /48s in turn (2001:db8:400::/38), 1,000 kept in
        // flight, each reset once the console answered it, against a
        // console on one core; beside it a returning client, one address in
        // each of 32 /64s of one /48, whose handshakes were done before the
        // flood: each of its tries is answered, its sites' proof putting it
        // ahead of the flood's never-seen ones (the wait's ratio to the same
        // flood from one /48 is web_hostile_bench's), and the log names
        // the flood's handshakes made for nothing and their prefixes.
        {.name = "replayed TLS hellos from fresh addresses of 1,000 /48s beside a returning client",
         .hostile = "hellos-from-fresh-48s",
         .hostile_sees =
             "hellos from fresh addresses of 1000 /48s; the returning client from 32 /64s answered every try",
         .daemon_script = std::string(scans_script),
         .where = Where::tls_ipv6,
         .cores = 1,
         .logged_lines = {{"rule handshake-abandoned: client 2001:db8:", 1},
                          {"rule handshake-abandoned: ", 1, false, "by this rule went unlogged"},
                          {"rule handshake-abandoned: ", 1, false, "::/64: "}}},
        // HPACK's references as on loopback, each connection a TLS handshake.
        {"HTTP/2 heads of HPACK references over TLS", "hpack-references", "console CPU per attacker CPU at most 3",
         true, std::string(scans_script), Where::tls, std::nullopt, std::nullopt, 2},
        // 1,000 signed-in HTTP/2 connections over TLS from one address,
        // each asking for two 1.5 MB pages and never reading, each opened
        // again when closed, on two cores: a connection's own memory (its
        // TLS buffers, its HTTP/2 session) and a page being built count
        // against its client, so the peak keeps a clear margin under the
        // bound: some 196 MiB were seen, 1,000 connections taking 85 MB.
        {"1,000 TLS HTTP/2 connections with two unread pages each", "unread-pages-reopened",
         "1000 connections of 2 unread pages", true, page, Where::tls, std::nullopt, std::nullopt, 2, 224},
        // 24 /64s of one host (2001:db8:60::/48), each signed in on one
        // HTTP/2 connection asking for the topology page twice and reading
        // a piece of its socket every 3 s: what they do not take goes to
        // disk, and the normal client's own page is answered, at least 9
        // times in 10, none past its wait. On two cores.
        {"slow readers from many /64s", "slow-readers-from-64s",
         "24 slow readers; the normal client's page answered, none past its wait", true, topology, Where::ipv6,
         std::nullopt, std::nullopt, 2, 224},
    };
}

const Namespace tls_or_slash64{
    "hostile",
    fmt::format("ip addr add {}/32 dev lo && sysctl -qw net.ipv6.conf.all.disable_ipv6=0 "
                "net.ipv6.conf.default.disable_ipv6=0 net.ipv6.conf.lo.disable_ipv6=0 && "
                "ip -6 route add local 2001:db8:51::/64 dev lo && ip -6 route add local 2001:db8:52::/64 dev lo && "
                "ip -6 route add local 2001:db8:60::/48 dev lo && ip -6 route add local 2001:db8:400::/38 dev lo && "
                "ip -6 addr add {}/128 dev lo nodad",
                tls_host, tls_host_v6)};
HOSTILE_GROUP(NoClientTakesTheConsoleOverTlsOrFromOneSlash64, tls_or_slash64_rows, tls_or_slash64);

// One host speaking from many addresses of its prefixes, beside a normal
// client of the flood's /64 and one of another prefix (the first rows with
// a control in the same run): a prefix counts once however many addresses
// it speaks from, and a client within its part keeps what it holds. Each
// row shows its flood ran (its rate, and what the console closed or holds
// of it; or the whole table held before each try).
std::vector<Row> one_host_rows() {
    return {
        // TCP connections at 2,000 a second, each sending the first byte
        // of a ClientHello and nothing more, from 2 /64s of one /48 (and
        // from 32): first from 128 fixed addresses (the control), then
        // each from a never-used one. The normal clients' new connections
        // are answered, and their 1.5 MB pages, read while the table is
        // full, come whole (the console still writing them).
        {.name = "one-byte hellos from never-used addresses of 2 /64s",
         .hostile = "hellos-churned-2",
         .hostile_sees = "one-byte hellos from fixed and never-used addresses of 2 /64s; both normal clients' tries "
                         "whole beside both",
         .daemon_script = page,
         .where = Where::tls_ipv6,
         .logged_lines = {{": client 2001:db8:60:1", 1}}},
        {.name = "one-byte hellos from never-used addresses of 32 /64s",
         .hostile = "hellos-churned-32",
         .hostile_sees = "one-byte hellos from fixed and never-used addresses of 32 /64s; both normal clients' tries "
                         "whole beside both",
         .daemon_script = page,
         .where = Where::tls_ipv6,
         .logged_lines = {{": client 2001:db8:60:1", 1}}},
        // 760 addresses each holding a bare TCP connection, 5 a second
        // more from never-used ones, first in another /64 (the control),
        // then in a browser-like user's: the user's 15 requests over its 2
        // keep-alive connections are all answered, on those 2.
        {.name = "760 addresses' bare connections in a browser user's /64",
         .hostile = "bare-connections-in-64",
         .hostile_sees = "760 bare connections and more from never-used addresses, in another /64 and in the "
                         "user's; both users answered every request over their 2 connections",
         .daemon_script = std::string(scans_script),
         .where = Where::ipv6},
        // The whole table held idle by one host from 128 sites, 8 TLS
        // connections each, each proved by a /healthz: 128 IPv4 addresses,
        // or an address in each of 128 /48s. Each site holds a fraction of
        // a connection past its part with a newcomer counted: one of them
        // gives way for the normal client (of another site, and over IPv6
        // one of the flood's /64), and the log names it.
        {.name = "the table held idle from 128 IPv4 addresses",
         .hostile = "idle-sites",
         .hostile_sees = "1024 idle connections from 128 IPv4 addresses, 8 each; normal clients answered every try",
         .daemon_script = std::string(scans_script),
         .where = Where::tls,
         .logged_lines = {{"rule slots: client 198.51.100.", 1}}},
        {.name = "the table held idle from 128 /48s",
         .hostile = "idle-sites",
         .hostile_sees = "1024 idle connections from 128 /48s, 8 each; normal clients answered every try",
         .daemon_script = std::string(scans_script),
         .where = Where::tls_ipv6,
         .logged_lines = {{"rule slots: client 2001:db8:1", 1}}},
        // One /48 holding the whole table: 4 /64s of 16 addresses with two
        // TLS connections each reading answers slowly (in progress), and
        // 896 /64s with one idle connection each. The most over give way
        // in their order however many of them hold answers in progress:
        // an idle /64's connection gives way for the normal client of
        // another /48, and of the flood's /64, and the log names it.
        {.name = "the table held by slow readers of 4 /64s and 896 idle /64s of one /48",
         .hostile = "slow-and-idle-nets",
         .hostile_sees = "128 slow readers of 4 /64s and 896 idle /64s of one /48; normal clients answered every try",
         .daemon_script = std::string(scans_script),
         .where = Where::tls_ipv6,
         .logged_lines = {{"rule slots: client 2001:db8:60:", 1}}},
        // 64 addresses asking for a file 7 times a second each and
        // cancelling it once begun, first from one /64 of another /48 (the
        // control), then each from a /64 of its own in the /48 of a
        // signed-in user (2001:db8:60:1::2), whose browser, on one HTTP/2
        // connection, cancels one of two pages every 2 s: together the
        // flood's /64s are far past the /48's bound on resets, each within
        // its own. The user keeps every page whole and its connection; the
        // flood's resets are refused past their parts, its connections
        // closed and its addresses named, the user's never.
        {.name = "cancels from 64 /64s of a signed-in user's /48",
         .hostile = "cancels-in-users-48",
         .hostile_sees = "cancels from 64 addresses of another /48 and of the user's; the user kept every page whole "
                         "over one connection beside both",
         .daemon_script = page,
         .where = Where::ipv6,
         .logged_lines = {{"rule resets: client 2001:db8:60:a", 1}},
         .unlogged = {"client 2001:db8:60:1::2 "}},
    };
}

// The console's send buffers small, as on a real link: a page read at a
// fixed rate is still being written while the flood runs. The rows that
// hold the table from many sites speak from 198.51.100.0/24 and
// 2001:db8:100::/40 (256 /48s).
const Namespace one_host{"one-host", tls_or_slash64.set_up +
                                         " && sysctl -qw net.ipv4.tcp_wmem='4096 16384 32768' && "
                                         "ip route add local 198.51.100.0/24 dev lo && "
                                         "ip -6 route add local 2001:db8:100::/40 dev lo"};
HOSTILE_GROUP(OneHostOverManyAddresses, one_host_rows, one_host);

// What a request holds (answer memory, a place in a line, a pool thread, a
// slot) ends with it, however its client leaves it, and a request waiting
// for room holds nothing another client needs. The rows with many TLS
// connections run in a namespace of their own, as above.
std::vector<Row> ends_rows() {
    return {
        // One HTTP/2 connection with window 0 and 92 streams of the 1.5 MB
        // page: the answers that fit are built and trickled a byte a
        // stream every 2 s, the rest wait in admission; then the rest of
        // the table, HTTP/1.1 GETs of the page waiting in admission, each
        // opened again when answered or closed. A request waiting for room
        // holds nothing a close would lose: its slot is the normal
        // client's to take.
        {"the table filled by requests waiting for room", "table-waiting-for-room",
         "92 streams and 1023 requests waiting for room", true, page},
        // /scans noted small (an anonymous 307), then 200 TLS HTTP/2
        // connections with window 0, two signed-in streams of the 1.5 MB
        // page each, all within a few ms, each stream's window opened a
        // byte every 2 s, on one core: the builds that find no room for
        // the page wait on the console, not on a pool thread.
        {"the pool held by one client's waiting builds", "waiting-builds",
         "200 connections of 2 waiting builds, trickled", true, page, Where::tls, std::nullopt, std::nullopt, 1},
        // The same, then every connection closed (its waits end with it),
        // or sent a GOAWAY and left open with its windows shut.
        {"waiting builds whose connections close", "waiting-builds-closed",
         "200 connections of 2 waiting builds, then closed", true, page, Where::tls, std::nullopt, std::nullopt, 1},
        {"waiting builds whose client says GOAWAY", "waiting-builds-goaway",
         "200 connections of 2 waiting builds, then GOAWAY", true, page, Where::tls, std::nullopt, std::nullopt, 1},
        // 64 signed-in TLS HTTP/2 connections, each every 20 ms asking for
        // the 1.5 MB page four times and cancelling each in the same write:
        // a build for a stream already reset is stopped and its memory
        // counted until then; a connection the console ends is opened
        // again. 40 tries of the normal client.
        {"resetting the pages it asks for", "reset-pages", "64 connections resetting the pages they ask for", true,
         page, Where::tls, std::nullopt, std::nullopt, std::nullopt, 224},
        // The resets 5 ms after the heads, once builds have begun.
        {"resetting the pages it asks for once begun", "reset-pages-later",
         "64 connections resetting the pages they ask for", true, page, Where::tls, std::nullopt, std::nullopt,
         std::nullopt, 224},
        // As "1,000 TLS HTTP/2 connections with two unread pages each", the
        // page 4.5 times its daemon answer: what a page builds is counted as
        // it is rendered, not guessed from the answer. On two cores.
        {"1,000 TLS HTTP/2 connections with two unread escape-heavy pages each", "unread-pages-reopened",
         "1000 connections of 2 unread pages", true, escape_heavy, Where::tls, std::nullopt, std::nullopt, 2, 224},
        // The topology page (some 1.9 MB) asked for by HEAD from 8
        // signed-in TLS HTTP/2 connections, four streams each that this
        // side never ends, each asked again as its answer ends: a HEAD's
        // page goes once its fields are made, not when its stream closes.
        // On two cores.
        {"HEADs of a large page whose streams never end", "head-pages", "8 connections of 4 HEADs never ended", true,
         topology, Where::tls, std::nullopt, std::nullopt, 2, 224},
        // 40 connections (4 KB receive buffers, Ethernet's segments), each
        // holding its writer on a GET of the page (cancelled once the
        // writer waits on the socket), reading a TLS record every 8 s and
        // asking for the page twice by HEAD every 2 s: the HEADs' fields
        // wait behind the writer, their pages do not. On two cores.
        {"HEADs of a large page behind a writer held by its client", "head-pages-held-writer",
         "40 connections holding their writers, asking HEAD", true, topology, Where::tls, std::nullopt, std::nullopt, 2,
         224},
        // One connection that reads nothing of its answers (the socket holds
        // them back, not its windows) and asks for the page again every 3 s,
        // resetting the oldest: asking is no progress, and the connection
        // goes by its stall time (its rule's line says so; the wait for the
        // close is a bound, not the judge).
        {"asking again without taking an answer", "asking-is-no-progress", "connection closed within 120 s", true,
         topology, Where::tls, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "rule writer-stall: client 127.0.0.3 took nothing of what its HTTP/2 connection wrote for the stall time"},
        // The rows below hold one client's work beside another's: a normal
        // client of its own session makes 40 tries beside the flood
        // (/healthz and the small scan history, a TLS handshake each), every
        // one answered whole, however long its answer took. On two cores.
        // The HEAD flood and the GETs closed at once show that they ran as
        // floods while the normal client did: each try waits until the
        // flood has asked its part (hostile.py's flood_gate; "flood too
        // slow: ..." when it does not within the wait). The resets must come
        // faster than the console's bound on them, a rate: that row keeps
        // cores of its own for it. What the flood costs the normal client in
        // time is web_hostile_bench's figure, beside a control interleaved
        // with the flood in the same run.
        // 8 connections asking for the topology page by HEAD, 4 streams at
        // a time each, each asked again as its answer ends.
        {"HEAD flood", "head-flood", "8 connections of 4 HEADs at a time; normal client answered every try whole", true,
         topology_and_scans, Where::tls, std::nullopt, std::nullopt, 2},
        // Signed in, one host answering for 32 IPv4 addresses of its LAN
        // (each a client of its own), two HEADs of the page at a time from
        // each, beside a normal client asking for the same page: no address
        // of the host is granted a pool turn past the taken ones, and the
        // normal client has every try answered whole.
        {"HEAD flood from 32 addresses", "head-flood-32-addresses",
         "32 connections of 2 HEADs at a time; normal client answered every try whole", true, topology_and_scans,
         Where::tls, std::nullopt, std::nullopt, 2},
        // 30 connections, each asking for the page twice every 300 ms and
        // resetting each stream 300 ms after it is sent: the resets of
        // begun streams are bounded per client across its connections.
        {"resets across connections", "resets-across-connections",
         "connections closed with ENHANCE_YOUR_CALM; normal client answered every try whole", true, topology_and_scans,
         Where::tls, std::nullopt, std::nullopt, 2, std::nullopt, "keeps resetting the HTTP/2 requests it asks for"},
        // 8 threads (a process of their own) each opening a connection,
        // asking for the page over HTTP/1.1 and closing at once: the
        // abandoned requests stop, and take their turns of the pool only
        // while they last.
        // 400 connections from one address, each a recorded ClientHello
        // reset as the console answers it, more than the client's handshake
        // turns let start, against a console on one core: its answers to
        // the flood stay within the turns (a burst, then a few a second),
        // the flood asks for more than it gets, and a normal client of its
        // own address has every try answered, each beside its part of the
        // flood. The turns are a rate: on a core of its own.
        {"replayed TLS hellos reset as answered", "hello-replay",
         "hellos replayed and reset, answered within the client's turns; normal client answered every try", true,
         std::string(scans_script), Where::tls, std::nullopt, std::nullopt, 1},
        {"HTTP/1.1 GETs closed at once", "get-and-close",
         "8 threads asking and closing; normal client answered every try whole", true, topology_and_scans, Where::tls,
         std::nullopt, std::nullopt, 2},
    };
}

const Namespace ends{"ends", fmt::format("ip addr add {}/32 dev lo", tls_host)};
HOSTILE_GROUP(RequestsEndWithWhatTheyHold, ends_rows, ends);

// Answers their clients take slowly go to disk (spill.hpp) only within
// what the console has to give: its descriptors, and its state directory's
// filesystem, which is not memory and which others write in too. One
// signed-in client (127.0.0.1) with HTTP/2 connections asking for the
// large topology page on many streams whose windows are shut from the
// start and open a byte every 4 s: each answer's bytes beyond the spill
// window stay unsent, and none is cut. The normal client then makes 20
// tries, /healthz and the small scan history. The small tmpfs (300 MB, a
// small machine's /var) is mounted for its row alone (root only).
std::vector<Row> spill_rows() {
    return {
        // 25 connections of 95 streams against a console whose descriptor
        // limit is 300 (a table of 86 and as many answer files, half of
        // them one client's): the answers moved to disk take their files
        // from that budget, and new connections still find a descriptor.
        // (A limit this small: files without a bound of their own would
        // meet the disk's, 1 GiB, only some 340 pages on.)
        {"answers spilled by one client under a small descriptor limit", "spill-descriptors",
         "25 connections of 95 trickled streams; answers on disk, the console's descriptors below its limit", true,
         topology_and_scans, Where::loopback, 300},
        // 10 connections of 50 streams, the state directory on the tmpfs,
        // and another program writing 4 MB there every 2 s: nothing spills
        // into memory posing as a disk, and the others' writes all succeed.
        {"answers spilled into a small tmpfs", "spill-on-tmpfs",
         "10 connections of 50 trickled streams; every write beside them done, the filesystem below 90% full", true,
         topology_and_scans, Where::loopback, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "is held in memory (tmpfs), not on disk", StateDirectory::small_tmpfs},
    };
}

HOSTILE_GROUP(SpilledAnswersStayWithinWhatTheConsoleHas, spill_rows, on_loopback);

// Legitimate users on slow links, beside the hostile rows: in a namespace
// whose TCP buffers are small and whose lo has an Ethernet MTU, the clients
// read at a fixed rate with small receive buffers, so that an answer waits
// on its client as on a real link. The page is the 1.5 MB scan history,
// signed in. Each row is a minute of slow reading at most, beside a console
// and a namespace of its own.
std::vector<Row> slow_link_rows() {
    return {
        // HTTP/1.1 at 24 KB/s (about 200 kbit/s): a minute for the page,
        // and no rate of its own asked of an answer.
        {"a large page read at 24 KB/s", "slow-page", "whole", true, page, Where::slow_link},
        // HTTP/2: /healthz asked 3 s into the page at 24 KB/s on the same
        // connection is answered once what the TCP buffers hold ahead of it
        // has been read (at most ten seconds of the page at that rate, by
        // its bytes), not when the page is done.
        {"a small request beside a large page on one HTTP/2 connection", "small-behind-page",
         "answered with at most 240000 bytes of the page ahead", true, page, Where::slow_link},
        // Two pages at once on one HTTP/2 connection read at 48 KB/s in
        // all: streams share the link.
        {"two large pages at once on one HTTP/2 connection", "two-pages", "both whole", true, page, Where::slow_link},
        // 32 users from 32 addresses fetching the page at once, each at
        // 200 KB/s, more than the answers' budget holds at once: new work
        // is refused before an answer is cut.
        {"32 users fetching a large page at once", "many-users", "none cut, at least 24 of 32 whole", true, page,
         Where::slow_link},
        // An HTTP/2 download at 64 KB/s from one address while another
        // opens 400 empty connections a second, with a table of 172 (the
        // descriptor limit 300): the flood replaces its own connections.
        {"a download beside a flood of empty connections", "download-beside-empty-flood", "download whole", true, page,
         Where::slow_link, 300},
    };
}

const Namespace slow_link{"slow-link",
                          "ip link set lo mtu 1500 && "
                          "sysctl -qw net.ipv4.tcp_wmem='4096 16384 32768' net.ipv4.tcp_rmem='4096 16384 32768'"};
HOSTILE_GROUP(UsersOnSlowLinksGetWholeAnswers, slow_link_rows, slow_link);

// Legitimate users all at once over TLS HTTP/2, each from an address of its
// own, signed in, asking for the topology page at the bounds of its load
// (1,000 edges, 500 devices: 2.3 MB) at the same moment, against a console
// on two cores. In a namespace of small TCP buffers (as the slow links'),
// so that a reader at a fixed rate looks slow to the console. Waiting for
// room is what a user sees as a slow page; an answer cut part-way is an
// error page, and so at LAN speed is a refusal. The row with buffered
// writes beside it has a state directory on the disk the tests write to.
std::vector<Row> users_rows() {
    return {
        // At 1 Mbit/s, 20 s for the page: what the users have not taken
        // waits on disk, not in the answers' memory, and every page comes
        // whole.
        {"32 users loading the topology at 1 Mbit/s at once", "users-1mbit-32", "32 of 32 whole", true, topology,
         Where::tls, std::nullopt, std::nullopt, 2},
        // The same with curl --http2 --limit-rate: a real client's rate
        // limit reads in bursts, as a browser on a slow link does.
        {"32 curl users loading the topology at 1 Mbit/s at once", "curl-users-1mbit-32", "32 of 32 whole", true,
         topology, Where::tls, std::nullopt, std::nullopt, 2},
        // The same beside a loop of buffered dd writes in the state
        // directory: the answers' spill files wait on the same disk, and
        // the console's own waits are not its users' stalls.
        {"32 curl users at 1 Mbit/s beside buffered disk writes", "curl-users-1mbit-32-disk", "32 of 32 whole", true,
         topology, Where::tls, std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt, StateDirectory::disk},
        {"128 users loading the topology at 1 Mbit/s at once", "users-1mbit-128", "128 of 128 whole", true, topology,
         Where::tls, std::nullopt, std::nullopt, 2},
        // At LAN speed room comes back within moments: every page whole.
        {"128 users loading the topology at LAN speed at once", "users-lan-128", "128 of 128 whole", true, topology,
         Where::tls, std::nullopt, std::nullopt, 2},
        // 24 users reading the page at 40 KB/s, and a 25th asking for it at
        // LAN speed once theirs have begun: what waits on a slow reader
        // does not keep the page from another.
        {"24 users at 40 KB/s and one more at LAN speed", "users-40kbs-24-and-one", "25 of 25 whole", true, topology,
         Where::tls, std::nullopt, std::nullopt, 2},
    };
}

const Namespace users{
    "users", fmt::format("ip addr add {}/32 dev lo && ip link set lo mtu 1500 && "
                         "sysctl -qw net.ipv4.tcp_wmem='4096 16384 32768' net.ipv4.tcp_rmem='4096 16384 32768'",
                         tls_host)};
HOSTILE_GROUP(UsersAtOnceGetWholePages, users_rows, users);

}  // namespace
}  // namespace corvane::web
