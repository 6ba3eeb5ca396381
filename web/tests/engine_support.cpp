/*
 * Runs an HTTP or HTTPS server on a thread of its own for as long as a test needs it. Both
 * constructors end in `start`, which binds, records the port and launches the thread; `stop`
 * drains the server and joins that thread.
 */
#include "web/tests/engine_support.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace corvane::web::test_support {

TestServer::TestServer(http::Handler handler, std::shared_ptr<boost::asio::ssl::context> tls, http::Limits limits,
                       std::string address)
    : runtime_(std::make_unique<http::Runtime>(2, 8)), tls_(tls != nullptr), address_(std::move(address)) {
    start(std::move(handler), std::move(tls), limits);
}

TestServer::TestServer(const HandlerFactory& make, std::shared_ptr<boost::asio::ssl::context> tls, http::Limits limits)
    : runtime_(std::make_unique<http::Runtime>(2, 8)), tls_(tls != nullptr), address_("127.0.0.1") {
    // The factory needs a live runtime, so this runs after `runtime_` is built and before `start`
    // binds.
    auto handler = make(*runtime_);
    start(std::move(handler), std::move(tls), limits);
}

void TestServer::start(http::Handler handler, std::shared_ptr<boost::asio::ssl::context> tls, http::Limits limits) {
    http::ServerOptions options;
    // Port 0 lets the system pick a free one; the real number is read back after the bind.
    options.listen = {boost::asio::ip::make_address(address_), 0};
    options.tls = std::move(tls);
    options.limits = limits;
    options.drain_signals = {};
    if (tls_) options.drain_grace = std::chrono::seconds(2);
    auto server = http::Server::bind(*runtime_, std::move(options), std::move(handler));
    if (!server) {
        fmt::print(stderr, "test server: {}\n", server.error());
        std::abort();
    }
    server_ = std::move(*server);
    port_ = server_->local_endpoint().port();
    thread_ = std::thread([this] { server_->serve(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
    // Makes a second call harmless, as when the destructor follows an explicit `stop`.
    if (!thread_.joinable()) return;
    server_->drain();
    thread_.join();
}

std::string TestServer::base_url() const {
    const bool v6 = address_.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", tls_ ? "https" : "http", v6 ? "[" : "", address_, v6 ? "]" : "", port_);
}

}  // namespace corvane::web::test_support
