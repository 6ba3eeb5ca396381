#pragma once
// The whole console for page tests and browser walks: the fake daemon with a
// script, an administrator credential written by `init-admin`'s own code, and
// the real `corvane-web serve` on a loopback port against the fake daemon's
// socket.
//
//   auto console = ConsoleHarness::start(script_json);
//   ASSERT_TRUE(console) << console.error();
//   auto client = console->client();                 // curl, signed in
//   auto page = client.get("/events?page_size=25");  // status, headers, body
//   client.post("/events/7/acknowledge", {{"csrf_token", client.token()}, {"return_to", "/events"}});
//   console->daemon().requests();                    // what the pages asked
//
// A browser walk is a script in web/tests/browser/ that imports common.mjs:
//
//   if (auto why = ConsoleHarness::browser_skip_reason()) GTEST_SKIP() << *why;
//   auto run = console->walk("events_walk.mjs", {"extra", "arguments"});
//
// which runs `node DRIVER/events_walk.mjs BASE_URL USERNAME PASSWORD SHOT_DIR extra...`
// and gives its exit status and output. CORVANE_WALK_SHOTS=DIR keeps the
// screenshots there.
//
// Against the real daemon in a lab namespace (a lab test):
//
//   auto daemon = LabDaemon::start(corvane::test_support::corvane_program(), lab.at("LAB_MGMT_NS"), toml);
//   ASSERT_TRUE(daemon) << daemon.error();
//   auto console = ConsoleHarness::attach(daemon->socket());

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/sys/fd.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/tests/curl_exchange.hpp"
#include "web/tests/fake_daemon/fake_daemon_client.hpp"

namespace corvane::web::test_support {

// Where `serve` listens: a loopback address (plain HTTP), or with `tls` a
// private LAN address (a certificate for it made by `init-tls`). Addresses
// other than 127.0.0.1 belong inside a network namespace of the test's own.
struct ConsoleListen {
    std::string host = "127.0.0.1";  // an IPv6 address without brackets
    bool tls = false;
    // `serve`'s descriptor limit (soft and hard), for a smaller connection
    // table; none: this process's.
    std::optional<unsigned> descriptor_limit = std::nullopt;
    // Runs `serve` on this many of this process's CPUs (its workers follow),
    // as a console on a small machine; none: all of them. Where that leaves
    // no CPU to the clients, `serve` runs a few steps of niceness below them.
    // The CPUs are its own among the host's tests: another console pinned
    // by a test running beside this one waits for CPUs no console holds.
    std::optional<unsigned> cores = std::nullopt;
    // With `cores`, this many more of this process's CPUs claimed for the
    // console's clients (ConsoleHarness::client_cpus): no pinned console's,
    // where there are any beside its own. Clients of other consoles may
    // share them.
    std::optional<unsigned> client_cores = std::nullopt;
    // `serve`'s state directory (its credential file, TLS identity and MIB
    // staging; where it spills answers its clients take slowly), which the
    // caller made and removes; none: a directory of the harness's own.
    std::optional<std::filesystem::path> state_directory = std::nullopt;
};

class ConsoleHarness {
public:
    static constexpr std::string_view username = "admin";
    static constexpr std::string_view password = "correct horse battery staple";

    // Starts the fake daemon with the script, then `serve`; waits until it
    // answers "/healthz".
    [[nodiscard]] static std::expected<ConsoleHarness, std::string> start(std::string_view script_json);
    [[nodiscard]] static std::expected<ConsoleHarness, std::string> start(std::string_view script_json,
                                                                          const ConsoleListen& listen);
    // `serve` against a daemon that is already listening on `socket` (a real
    // one). Started from a thread inside a network namespace, serve and every
    // client run there too.
    [[nodiscard]] static std::expected<ConsoleHarness, std::string> attach(const std::filesystem::path& socket);

    ConsoleHarness(ConsoleHarness&& other) noexcept;
    ConsoleHarness& operator=(ConsoleHarness&&) = delete;
    ConsoleHarness(const ConsoleHarness&) = delete;
    ConsoleHarness& operator=(const ConsoleHarness&) = delete;
    ~ConsoleHarness();  // stops serve and the daemon

    [[nodiscard]] const std::string& base_url() const { return base_url_; }
    // The fake daemon (start() only).
    [[nodiscard]] FakeDaemon& daemon() { return *daemon_; }
    [[nodiscard]] const corvane::test_support::TempDir& directory() const { return dir_; }
    // The `serve` process, for its memory figures in /proc.
    [[nodiscard]] pid_t pid() const { return serve_; }
    // The CPUs `serve` is pinned to (ConsoleListen::cores); none: all.
    [[nodiscard]] const std::vector<int>& cpus() const { return cpus_; }
    // The CPUs claimed for its clients (ConsoleListen::client_cores), held
    // while it runs; none where no CPU was left beside its own.
    [[nodiscard]] const std::vector<int>& client_cpus() const { return client_cpus_; }

    // A browser of curl runs: its session cookie and the last request token
    // any page showed it.
    class Client {
    public:
        Client(const ConsoleHarness& console, bool h2c = false);
        Exchange get(const std::string& path);
        Exchange post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                      std::string content_type = "application/x-www-form-urlencoded");
        // Signs in through "/login"; the error says what went wrong.
        [[nodiscard]] std::expected<void, std::string> sign_in();
        [[nodiscard]] const std::string& token() const { return token_; }
        [[nodiscard]] const std::string& cookie() const { return cookie_; }
        // How long one exchange may take (30 s unless set).
        void set_time_limit(std::chrono::seconds limit) { time_limit_ = limit; }

    private:
        CurlOptions options(std::string method) const;
        Exchange keep(Exchange e);
        const ConsoleHarness& console_;
        bool h2c_;
        std::string cookie_;
        std::string token_;
        std::chrono::seconds time_limit_{30};
    };

    // A signed-in client; throws std::runtime_error when the sign-in fails.
    [[nodiscard]] Client client(bool h2c = false) const;

    // "SKIPPED: ..." when node, chromium or the driver's `npm ci` is missing.
    [[nodiscard]] static std::optional<std::string> browser_skip_reason();
    // The directory the browser driver and the walk scripts are set up in.
    [[nodiscard]] static std::string driver_directory();
    // Runs a walk script with the console's URL, the credential and a
    // screenshot directory, then `extra`.
    [[nodiscard]] std::expected<corvane::test_support::RunResult, std::string> walk(
        std::string_view script, const std::vector<std::string>& extra = {});

private:
    ConsoleHarness(corvane::test_support::TempDir dir, std::optional<FakeDaemon> daemon);
    [[nodiscard]] static std::expected<ConsoleHarness, std::string> serve(ConsoleHarness console,
                                                                          const std::filesystem::path& socket,
                                                                          const ConsoleListen& listen = {});
    corvane::test_support::TempDir dir_;
    std::optional<FakeDaemon> daemon_;
    pid_t serve_ = -1;
    std::string base_url_;
    std::vector<int> cpus_;
    std::vector<int> client_cpus_;
    // A lock a claimed CPU, held while `serve` runs (after it: declared last).
    std::vector<corvane::sys::UniqueFd> cpu_claims_;
};

// `corvane daemon` for a lab test: the collector configuration written
// (mode 0600) into a directory of its own beside the database, the control
// socket and the backup directory, the daemon started inside the network
// namespace `netns` (only the daemon: the calling thread stays where it
// is), and ready by `wait-ready` (30 s). Stopped by SIGTERM, then SIGKILL
// after 10 s, when the object goes.
class LabDaemon {
public:
    [[nodiscard]] static std::expected<LabDaemon, std::string> start(const std::string& program,
                                                                     const std::string& netns,
                                                                     std::string_view config_toml);

    LabDaemon(LabDaemon&& other) noexcept;
    LabDaemon& operator=(LabDaemon&&) = delete;
    LabDaemon(const LabDaemon&) = delete;
    LabDaemon& operator=(const LabDaemon&) = delete;
    ~LabDaemon();

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::filesystem::path& socket() const { return socket_; }
    [[nodiscard]] const corvane::test_support::TempDir& directory() const { return dir_; }

private:
    LabDaemon(corvane::test_support::TempDir dir, pid_t pid);
    corvane::test_support::TempDir dir_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
};

}  // namespace corvane::web::test_support
