// A maximal MIB bundle (eight files just under 2 MiB, 48,000 objects) through
// `corvane-web serve` to the control service in this process, which claims
// it from the drop box, validates it with the real validator and publishes
// it; and the same bundle's preview. Prints each phase's wall time against
// the install route's 15 s for its body and 140 s for the whole request,
// and the preview's 15 s:
//
//   upload   the body read and refused for its token (403): transfer and parse
//   staging  the eight files written and synced into a drop box, no daemon
//   daemon   staging plus the daemon's claim, validation and publication,
//            less the staging
//   install  POST /admin/mibs/install, 303
//   preview  POST /admin/mibs/validate, 200
//
//   mib_install_bench
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "libs/control/server.hpp"
#include "bench/seed/in_process_daemon.hpp"
#include "libs/control/service.hpp"
#include "libs/mib/library/import.hpp"
#include "libs/mib/smi/tests/support.hpp"
#include "libs/persistence/reader.hpp"
#include "libs/persistence/store.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/core/auth.hpp"
#include "web/core/forms.hpp"
#include "web/admin/mib_upload.hpp"
#include "web/tests/engine_support.hpp"
#include "web/admin/tests/mib_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A minimal browser session. Each answer can renew the cookie and the form token, and the next
// request uses them, so a page with a form has to be fetched before its POST.
struct Browser {
    std::string base;
    fs::path dir;
    std::string cookie{}, token{};
    int bodies = 0;

    web::test_support::Exchange send(const std::string& path, const std::string& type, const std::string& body) {
        const fs::path file = dir / fmt::format("body-{}", bodies++);
        // The temporary stream is closed at the end of this statement, so the body is completely
        // written before curl opens the file. The counter gives each request a file of its own.
        std::ofstream(file, std::ios::binary) << body;
        // An empty body selects GET, so this class cannot send an empty POST.
        auto o = web::test_support::curl_options(body.empty() ? "GET" : "POST", false);
        o.cookie = cookie;
        // Longer than the 140 s allowed for an install, so a request over its budget is still
        // measured and not cut off.
        o.extra = {"--max-time", "300"};
        if (!body.empty()) {
            o.body_file = file;
            o.content_type = type;
        }
        auto e = web::test_support::curl(base + path, o);
        // Keeps only the name and value: id=abc; Path=/ becomes id=abc. If an answer sets several
        // cookies, the last one is kept.
        for (const auto& c : e.all("set-cookie")) cookie = c.substr(0, c.find(';'));
        std::smatch m;
        // An answer without the form field leaves the previous token in place.
        if (std::regex_search(e.body, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\""))) token = m[1];
        return e;
    }
    web::test_support::Exchange get(const std::string& path) { return send(path, "", ""); }
};

// The token goes in as the first part, ahead of the files.
std::string multipart(const std::string& token, const std::vector<mib::SourceFile>& files) {
    std::vector<web::test_support::MultipartPart> parts = {web::test_support::token_part(token)};
    for (const auto& f : files) parts.push_back(web::test_support::file_part(f.filename, f.bytes));
    return web::test_support::multipart_body(parts);
}

void line(std::string_view name, double seconds, std::string_view budget) {
    fmt::print("{:<9} {:8.3f} s  {}\n", name, seconds, budget);
}

}  // namespace

int main() {
    const std::string validator = corvane::test_support::binary_dir() + "/mib-validator/corvane-mib-validator";
    const std::string web_program = corvane::test_support::binary_dir() + "/web/corvane-web";
    auto dir = corvane::test_support::TempDir::create("mib-install-bench");
    if (!dir) return 1;
    const fs::path run = dir->path() / "run";
    fs::create_directories(run);
    const fs::path imports = run / "mib-imports";
    if (!mib::library::prepare_import_root(imports)) return 1;

    // The control service over an empty store; the daemon's own action for a
    // new bundle (its registration) is answered at once.
    const fs::path db = dir->path() / "var" / "corvane.db";
    fs::create_directories(db.parent_path());
    {
        // Opened once to create the database and closed at the end of this block, before the
        // control service is given its path.
        auto store = persistence::sqlite::SqliteStore::open_internal(db);
        if (!store) return 1;
    }
    using namespace corvane::control;
    const fs::path socket = run / "corvane.sock";
    // The service runs inside this process, while the web server is a child. It gets this
    // process's effective user and group ids, which the child inherits.
    auto control_side = bench::InProcessDaemon::start(
        {db, socket, ServicePaths{dir->path() / "backups", dir->path() / "var" / "mibs", imports, validator},
         static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid()),
         [](const DaemonAction&) -> std::expected<DaemonActionResult, AppError> {
             return DaemonActionResult{"mib_bundle_install", "registered", std::nullopt, std::nullopt};
         }});
    if (!control_side) {
        fmt::print(stderr, "{}\n", control_side.error());
        return 1;
    }

    // The console.
    const fs::path credential = dir->path() / "admin.json";
    const std::string password = "correct horse battery staple";
    // The credential file has to exist before the server is started with it, and the login below
    // uses the same password.
    if (!web::auth::initialize(credential, "admin", password, false)) return 1;
    const auto port = corvane::test_support::free_port();
    if (!port) {
        fmt::print(stderr, "{}\n", port.error());
        return 1;
    }
    const pid_t serve = corvane::test_support::start_program(
        {web_program, "serve", "--listen", fmt::format("127.0.0.1:{}", *port), "--socket", socket.string(),
         "--auth-file", credential.string(), "--mib-validator", validator, "--mib-staging-directory",
         (dir->path() / "staging").string()});
    Browser browser{fmt::format("http://127.0.0.1:{}", *port), dir->path()};
    // The server was started without waiting for it, so it is polled every 20 ms. The loop gives
    // up after about 500 tries, or some 10 s plus the time of the requests themselves.
    for (int i = 0; browser.get("/healthz").status != 200; ++i) {
        if (i > 500) {
            fmt::print(stderr, "corvane-web serve did not come up\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)browser.get("/login");
    // Uses the token from the login page fetched just before. The cookie kept from this exchange
    // accompanies the admin requests that follow.
    browser.send(
        "/login", "application/x-www-form-urlencoded",
        web::forms::encode_pairs({{"username", "admin"}, {"password", password}, {"csrf_token", browser.token}}));

    auto bundle = mib::test_support::largest_bundle();
    std::uint64_t total = 0;
    for (const auto& f : bundle) total += f.bytes.size();
    fmt::print("bundle: {} files, {} bytes; validator {}\n", bundle.size(), total, validator);

    (void)browser.get("/admin/mibs");
    auto start = Clock::now();
    // The wrong token makes the server refuse the request once the body is in, so nothing is
    // installed. The argument is built after the clock starts, so assembling the multipart body
    // and writing it to disk are part of the time, as in the install and preview phases.
    auto r = browser.send("/admin/mibs/install", web::test_support::multipart_type, multipart("stale", bundle));
    const double upload = seconds_since(start);
    // An unexpected status is only reported here and in the later phases. The run goes on, and its
    // time is still printed.
    if (r.status != 403) fmt::print("upload answered {}\n", r.status);

    std::vector<web::mib_admin::UploadedFile> files;
    for (const auto& f : bundle) files.push_back({f.filename, f.bytes});
    files.back().bytes += "\n";  // another digest than the bundle installed through serve
    const fs::path spare = dir->path() / "spare-imports";
    fs::create_directory(spare);
    start = Clock::now();
    // No socket exists at this path, so the call writes the files and then fails to reach a
    // daemon. That failure is the expected result, and the time up to it is the cost of staging.
    auto staged = web::mib_admin::install_uploaded_bundle(spare, dir->path() / "no.sock", files);
    const double staging = seconds_since(start);
    if (staged) fmt::print("staging alone reached a daemon\n");
    start = Clock::now();
    auto direct = web::mib_admin::install_uploaded_bundle(imports, socket, files);
    // The same files are staged again here, so the earlier staging time is subtracted: 1.8 s in
    // total with 0.5 s of staging leaves 1.3 s. The two come from separate runs, which makes this
    // an estimate.
    const double daemon = seconds_since(start) - staging;
    if (!direct) fmt::print("direct install: {}\n", direct.error().message);

    (void)browser.get("/admin/mibs");
    // Started after the page has been fetched for a current token, so that request is not timed.
    start = Clock::now();
    r = browser.send("/admin/mibs/install", web::test_support::multipart_type, multipart(browser.token, bundle));
    const double install = seconds_since(start);
    if (r.status != 303) fmt::print("install answered {}: {}\n", r.status, r.body.substr(0, 400));

    (void)browser.get("/admin/mibs");
    start = Clock::now();
    // Sends the same bundle as the install, again with a token from a page fetched just before.
    r = browser.send("/admin/mibs/validate", web::test_support::multipart_type, multipart(browser.token, bundle));
    const double preview = seconds_since(start);
    if (r.status != 200) fmt::print("preview answered {}\n", r.status);

    line("upload", upload, fmt::format("of the install body's 15 s ({:.0f}%)", upload / 15 * 100));
    line("staging", staging, "");
    line("daemon", daemon, "claim, validation, publication");
    // The sum of the separately measured phases is printed beside the install as a cross-check. An
    // install of 7 s would show as 5% of 140 s.
    line("install", install,
         fmt::format("of 140 s ({:.0f}%); upload + staging + daemon {:.3f} s", install / 140 * 100,
                     upload + staging + daemon));
    line("preview", preview, fmt::format("of 15 s ({:.0f}%)", preview / 15 * 100));
    fmt::print("summary: upload {:.2f}s staging {:.2f}s daemon {:.2f}s install {:.2f}s/140s preview {:.2f}s/15s\n",
               upload, staging, daemon, install, preview);

    ::kill(serve, SIGKILL);
    // The server is killed outright and then waited for, so it is gone before the control service
    // and the temporary directory it uses are destroyed on return.
    int status = 0;
    ::waitpid(serve, &status, 0);
    return 0;
}
