// The browser harness's application: the console's public routes plus a
// framed error page at "/error", over plain HTTP and over TLS, on loopback.
//   web_browser_app PORT_FILE CERT KEY
// Writes "http://127.0.0.1:P https://127.0.0.1:Q" to PORT_FILE, serves until
// killed.
#include <csignal>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "web/app/app.hpp"
#include "web/core/frame.hpp"
#include "web/tests/engine_support.hpp"

namespace {

using namespace corvane::web;

// Called once for each server: the application uses that server's runtime for its blocking work
// and gets a login throttle of its own. Secure cookies follow the transport, on for the TLS server
// alone.
std::shared_ptr<Application> make_app(http::Runtime& runtime, bool tls) {
    Router router = authenticated_routes();
    router.add("GET", "/error", RouteGroup::open, [](RequestContext&) -> asio::awaitable<http::Response> {
        auto answer = frame::render_error(404, "Device not found", "Invalid device ID");
        http::Response r(static_cast<unsigned>(answer.status));
        r.add_header("content-type", std::string(answer.content_type));
        r.set_body(std::move(answer.body));
        co_return r;
    });
    AppState state;
    state.login_throttle = std::make_shared<SharedLoginThrottle>();
    state.secure_cookies = tls;
    return std::make_shared<Application>(state, auth::Backend(auth::StoredAdmin{"admin", "$argon2id$x"}),
                                         std::move(router), runtime.blocking());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto context = http::load_tls_context(argv[2], argv[3]);
    if (!context) {
        fmt::print(stderr, "{}\n", context.error());
        return 1;
    }
    // An application needs its server's runtime, so the servers come first and their handlers
    // capture these pointers by reference. Both stay null until they are assigned below; the
    // addresses are published only after that, so a client that waits for the port file finds both
    // ready.
    std::shared_ptr<Application> plain_app, tls_app;
    test_support::TestServer plain([&](http::Request& r) { return plain_app->handle(r); });
    test_support::TestServer secure([&](http::Request& r) { return tls_app->handle(r); }, *context);
    plain_app = make_app(plain.runtime(), false);
    tls_app = make_app(secure.runtime(), true);
    {
        // The block closes and flushes the stream before the rename, which puts the finished file
        // in place in one step: a polling reader sees no file or the whole line.
        std::ofstream out(std::string(argv[1]) + ".tmp");
        out << plain.base_url() << " " << secure.base_url() << "\n";
    }
    std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}
