#pragma once
// The engine's test helpers: a server on a loopback port running any handler
// on its own threads, and one HTTP exchange through curl (curl_exchange.hpp).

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
#include "web/tests/curl_exchange.hpp"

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

}  // namespace corvane::web::test_support
