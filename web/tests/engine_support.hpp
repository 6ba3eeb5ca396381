#pragma once
// The engine's test helpers: a server on a loopback port running any handler
// on its own threads, and one HTTP exchange through curl.

#include <functional>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "web/http/server.hpp"

namespace corvane::web::test_support {

class TestServer {
public:
    // Plain HTTP on 127.0.0.1 (port chosen by the system) unless `tls` is set.
    explicit TestServer(http::Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                        http::Limits limits = {}, std::string address = "127.0.0.1");
    // For a handler that needs the server's runtime (its blocking pool): `make`
    // runs before the listener opens, so whatever it builds is published to
    // the serving threads before the first request.
    using HandlerFactory = std::function<http::Handler(http::Runtime&)>;
    explicit TestServer(const HandlerFactory& make, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                        http::Limits limits = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] std::string base_url() const;
    http::Runtime& runtime() { return *runtime_; }
    [[nodiscard]] const http::Server& server() const { return *server_; }
    // Starts the drain without waiting for it.
    void drain() { server_->drain(); }
    // Drains and joins the serving thread; the runtime (its io_context) stays
    // until destruction, so an application torn down after this may still
    // post to it.
    void stop();

private:
    void start(http::Handler handler, std::shared_ptr<boost::asio::ssl::context> tls, http::Limits limits);

    std::unique_ptr<http::Runtime> runtime_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
    unsigned short port_ = 0;
    bool tls_ = false;
    std::string address_;
};

// A pool of a test's own whose jobs post back to a TestServer's executors.
// Declared after the server, it ends the jobs (`end_jobs`: what they wait
// on), drains the server and joins the pool, so that no pool thread is
// still inside a post to the server's io_context when that goes.
class PoolJoinedFirst {
public:
    PoolJoinedFirst(
        TestServer& server, boost::asio::thread_pool& pool, std::function<void()> end_jobs = [] {})
        : server_(server), pool_(pool), end_jobs_(std::move(end_jobs)) {}
    ~PoolJoinedFirst() {
        end_jobs_();
        server_.stop();
        pool_.join();
    }
    PoolJoinedFirst(const PoolJoinedFirst&) = delete;
    PoolJoinedFirst& operator=(const PoolJoinedFirst&) = delete;

private:
    TestServer& server_;
    boost::asio::thread_pool& pool_;
    std::function<void()> end_jobs_;
};

struct Exchange {
    int status = 0;
    std::string protocol;                                      // "HTTP/1.1", "HTTP/2"
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;
    std::string error;  // curl's complaint when it failed

    [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
    [[nodiscard]] std::string one(std::string_view name) const;  // "" when absent
};

struct CurlOptions {
    std::string method = "GET";
    bool h2c = false;    // HTTP/2 by prior knowledge
    bool http2 = false;  // HTTP/2 over TLS by ALPN
    std::string cookie;  // Cookie header value
    std::optional<std::filesystem::path> body_file;
    std::optional<std::string> content_type;
    std::optional<std::filesystem::path> ca_file;
    std::vector<std::string> extra;  // further curl arguments
};

[[nodiscard]] inline CurlOptions curl_options(std::string method, bool h2c) {
    CurlOptions o;
    o.method = std::move(method);
    o.h2c = h2c;
    return o;
}

// One curl run for one URL (curl 7.88 mishandles reused h2c connections).
[[nodiscard]] Exchange curl(const std::string& url, const CurlOptions& options = {});

}  // namespace corvane::web::test_support
