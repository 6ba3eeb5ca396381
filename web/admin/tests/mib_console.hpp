/*
 * Brings up a complete console for one test and then talks to it through curl as a browser would.
 * The constructor goes in a fixed order: fake daemon, validator, credential, server, health check,
 * sign-in, each step using what the earlier ones made. Answers to get, post and upload then pass
 * through one function that remembers the session cookie and the latest form token. The cookie
 * goes out with each later request by itself, but the token does not: a caller puts token() into
 * the body it sends.
 */
#pragma once
// The console for MIB page tests and the administration walk: the fake
// daemon with a script, `corvane-web serve` with a validator of the test's
// choosing (or none), and one signed-in curl browser.
//
//   MibConsole console(steps, validator_answer_json, exit_status);
//   console.get("/admin/mibs"); console.upload("/admin/mibs/validate", parts);
//
// A validator answer makes a stand-in that prints it; `validator_program`
// uses a real program instead.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/paths.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/core/auth.hpp"
#include "web/core/forms.hpp"
#include "web/tests/engine_support.hpp"
#include "web/tests/fake_daemon/fake_daemon_client.hpp"
#include "web/admin/tests/mib_fixtures.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"

namespace corvane::web::test_support {

namespace fs = std::filesystem;

// Used for the credential file and for the sign-in form alike, and handed to the browser script by
// the administration walk.
inline constexpr std::string_view mib_console_password = "correct horse battery staple";

// The console against the fake daemon, its validator a stand-in (or none),
// and one signed-in curl browser.
class MibConsole {
public:
    // Returns only with a signed-in session; any failure on the way is thrown as
    // std::runtime_error. The destructor of a half-built console does not run, but those of its
    // members do, so cleanup must stay in the members.
    explicit MibConsole(const std::vector<std::string>& steps, std::optional<std::string> validator_answer = {},
                        int validator_exit = 0, std::optional<fs::path> validator_program = {}) {
        auto dir = corvane::test_support::TempDir::create("mib-console");
        if (!dir) throw std::runtime_error(dir.error());
        dir_.emplace(std::move(*dir));
        auto daemon = FakeDaemon::start(script(steps));
        if (!daemon) throw std::runtime_error(daemon.error());
        daemon_.emplace(std::move(*daemon));
        // Nothing creates a file of this name, so with neither an answer nor a program the server
        // is given a path that does not exist.
        fs::path validator = dir_->path() / "no-validator";
        if (validator_answer) {
            validator = dir_->path() / "validator";
            // The answer goes into a file of its own that the script prints with cat, so quotes
            // and dollar signs in the JSON need no shell escaping. With an exit status of 3 the
            // script prints the answer and then runs "exit 3".
            std::ofstream(dir_->path() / "answer.json") << *validator_answer;
            std::ofstream(validator) << fmt::format("#!/bin/sh\n/bin/cat {}\nexit {}\n",
                                                    (dir_->path() / "answer.json").string(), validator_exit);
            fs::permissions(validator, fs::perms(0755));
        }
        // A real program wins even when an answer was given as well.
        if (validator_program) validator = *validator_program;
        const auto credential = dir_->path() / "admin.json";
        if (auto made = auth::initialize(credential, "admin", std::string(mib_console_password), false); !made)
            throw std::runtime_error(made.error());
        const auto port = corvane::test_support::free_port();
        if (!port) throw std::runtime_error("no free loopback port: " + port.error());
        base_ = fmt::format("http://127.0.0.1:{}", *port);
        // The pid goes straight into the guard member, so every throw from here on also stops the
        // server.
        serve_.pid = corvane::test_support::start_program({corvane::test_support::binary_dir() + "/web/corvane-web",
                                                           "serve", "--listen", fmt::format("127.0.0.1:{}", *port),
                                                           "--socket", daemon_->socket().string(), "--auth-file",
                                                           credential.string(), "--mib-validator", validator.string(),
                                                           "--mib-staging-directory", staging().string()});
        // Polls until the health page answers 200. After 1001 pauses of 20 ms, about 20 seconds
        // plus the time spent in curl, it gives up.
        for (int i = 0;; ++i) {
            CurlOptions o;
            o.extra = {"--max-time", "2"};
            if (curl(base_ + "/healthz", o).status == 200) break;
            int status = 0;
            // WNOHANG makes this a check and not a wait: it returns the pid only if the server has
            // already exited, which ends the loop early instead of using up the whole limit.
            if (::waitpid(serve_.pid, &status, WNOHANG) == serve_.pid) {
                // The child has been reaped here, so its pid may be given to another process; -1
                // keeps the guard from signalling it.
                serve_.pid = -1;
                throw std::runtime_error("corvane-web serve ended before it answered");
            }
            if (i > 1000) throw std::runtime_error("corvane-web serve did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Fetching the form is what fills token_ and any cookie sent with it; the post below would
        // otherwise carry an empty token.
        const Exchange form = get("/login");
        if (form.status != 200)
            throw std::runtime_error(fmt::format("sign-in form: {} {} {}", form.status, form.error, form.body));
        const Exchange in =
            post("/login", "application/x-www-form-urlencoded",
                 forms::encode_pairs(
                     {{"username", "admin"}, {"password", std::string(mib_console_password)}, {"csrf_token", token_}}));
        // Success is a redirect, so a page that comes back with status 200 counts as a failed
        // sign-in.
        if (in.status != 303)
            throw std::runtime_error(fmt::format("sign-in failed: {} {} {}", in.status, in.error, in.body));
    }

    const std::string& base_url() const { return base_; }
    fs::path staging() const { return dir_->path() / "mib-staging"; }
    fs::path imports() const { return daemon_->directory() / "mib-imports"; }
    FakeDaemon& daemon() { return *daemon_; }
    const std::string& token() const { return token_; }

    // The drop box as the daemon prepares it.
    void make_drop_box() {
        // The mode is set by chmod and not at creation, so the umask cannot trim it. 01730 gives
        // the owner full access, lets the group enter and create files but not list them, shuts
        // out everyone else, and the sticky bit keeps group members from removing each other's
        // files.
        fs::create_directory(imports());
        ::chmod(imports().c_str(), 01730);
    }

    Exchange get(const std::string& path) { return keep(curl(base_ + path, options("GET"))); }
    Exchange post(const std::string& path, const std::string& content_type, const std::string& body) {
        const fs::path file = dir_->path() / fmt::format("body-{}", bodies_++);
        // Binary mode leaves the CRLF pairs of a multipart body as they are, and the unnamed
        // stream closes at the end of the statement, so the file is complete before curl reads it.
        std::ofstream(file, std::ios::binary) << body;
        auto o = options("POST");
        o.body_file = file;
        o.content_type = content_type;
        return keep(curl(base_ + path, o));
    }
    // The token is not added here; the parts must include one, as token_part makes it.
    Exchange upload(const std::string& path, const std::vector<MultipartPart>& parts) {
        return post(path, multipart_type, multipart_body(parts));
    }

private:
    CurlOptions options(std::string method) const {
        CurlOptions o = curl_options(std::move(method), false);
        o.cookie = cookie_;
        o.extra = {"--max-time", "60"};
        return o;
    }
    Exchange keep(Exchange e) {
        // Keeps only the name=value pair: "sid=abc; Path=/" becomes "sid=abc", and a header
        // without a semicolon is kept whole. One cookie is held, so the last header wins.
        for (const auto& c : e.all("set-cookie")) cookie_ = c.substr(0, c.find(';'));
        std::smatch m;
        // A page without a form leaves the previous token in place.
        if (std::regex_search(e.body, m, std::regex(R"re(name="csrf_token" value="([^"]+)")re"))) token_ = m[1];
        return e;
    }

    // Members are destroyed in reverse order: the server is killed first, then the fake daemon
    // goes, and last the directory that holds their files.
    std::optional<corvane::test_support::TempDir> dir_;
    std::optional<FakeDaemon> daemon_;
    // `serve`, killed when the console goes, or when its constructor
    // throws: a member, so that a failed sign-in leaves no server behind
    // (one that outlived its test held ctest's output pipe, and ctest
    // waited on it for good).
    struct Serve {
        pid_t pid = -1;
        // Must be spelled out, because declaring the copy constructor, even as deleted, suppresses
        // the implicit default one.
        Serve() = default;
        Serve(const Serve&) = delete;
        Serve& operator=(const Serve&) = delete;
        ~Serve() {
            // Covers a server that was never started or is already reaped. It also matters to kill
            // itself, which takes 0 and negative numbers as process groups and -1 as nearly every
            // process.
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } serve_;
    std::string base_, cookie_, token_;
    int bodies_ = 0;
};

}  // namespace corvane::web::test_support
