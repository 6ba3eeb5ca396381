#pragma once
// The one request and response type of the console's HTTP engine, shared by
// the HTTP/1.1 and HTTP/2 connections. Header names are held in lower case.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http/job_stop.hpp"

namespace corvane::web::http {

namespace asio = boost::asio;

enum class Protocol { http1, http2 };

enum class BodyError {
    too_large,  // more bytes than the limit in force
    timed_out,  // the body did not arrive within its deadline
    closed,     // the peer went away or reset the stream
    // no room to hold it within the stall time: refused as busy (safe to
    // repeat), not blamed on a slow client
    busy,
};

std::string_view body_error_text(BodyError error);

// Where a request's body comes from; each connection kind supplies its own.
// A chunk stays valid until the next call; an empty chunk is the end.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual asio::awaitable<std::expected<std::string_view, BodyError>> next_chunk() = 0;
    virtual std::optional<std::uint64_t> declared_length() const = 0;
    // Whether every byte of the body has been read (or there was none).
    virtual bool finished() const = 0;
};

struct Header {
    std::string name;  // lower case
    std::string value;
};

class ClientKey;

// Room for what a request's jobs build, waited for in its turn on the
// connection's executor: a job that found none runs again after (run_blocking).
class BuildRoom {
public:
    virtual ~BuildRoom() = default;
    virtual asio::awaitable<bool> wait(std::size_t bytes) = 0;
    // A job waits for its turn on the pool: the connection stands as queued
    // meanwhile. False once it was chosen to give way.
    virtual bool turn_wait_begins() { return true; }
    virtual void turn_wait_ends() {}
    // The client has already gone: a job about to start need not run.
    virtual bool client_gone() { return false; }
    // A job's longest wait for its turn (zero: none); past it the request is refused.
    virtual std::chrono::steady_clock::duration turn_wait() { return {}; }
    virtual void turn_refused() {}
    [[nodiscard]] virtual bool refused() const { return false; }
    // The client as the engine keys it (a LAN host by its host), while the request is served.
    [[nodiscard]] virtual const ClientKey* client() const { return nullptr; }
};

class Request {
public:
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the request URI as received: path and query (or absolute form)
    std::vector<Header> headers;
    asio::ip::tcp::endpoint peer;  // the TCP peer of the connection
    Protocol protocol = Protocol::http1;
    bool tls = false;

    // The limit and deadline the chain sets before a handler reads.
    std::size_t body_limit = 16384;
    std::optional<std::chrono::steady_clock::time_point> body_deadline;

    // The first value of a header, by lower-case name.
    std::optional<std::string_view> header(std::string_view name) const;
    // The path part of the target (before "?"), and the query after it.
    std::string_view path() const;
    std::optional<std::string_view> query() const;

    // The whole body within body_limit (and body_deadline, when set).
    asio::awaitable<std::expected<std::string, BodyError>> read_body();
    // The next piece of the body under the same limit; an empty piece ends it.
    asio::awaitable<std::expected<std::string_view, BodyError>> read_chunk();

    void set_body_source(std::shared_ptr<BodySource> source) { body_ = std::move(source); }

    // What the request's blocking jobs reserve their memory from (none: not counted).
    [[nodiscard]] const std::shared_ptr<JobMemory>& job_memory() const { return job_memory_; }
    void set_job_memory(std::shared_ptr<JobMemory> memory) { job_memory_ = std::move(memory); }
    [[nodiscard]] BuildRoom* build_room() const { return build_room_; }
    void set_build_room(BuildRoom* room) { build_room_ = room; }

private:
    std::shared_ptr<BodySource> body_;
    std::shared_ptr<JobMemory> job_memory_;
    BuildRoom* build_room_ = nullptr;  // the engine's, for as long as the request is served
    std::uint64_t body_read_ = 0;
};

class Response {
public:
    Response() = default;
    explicit Response(unsigned status) : status(status) {}

    unsigned status = 200;
    std::vector<Header> headers;
    // Set by the security-header stage: the five constant headers go out first.
    bool security_headers = false;
    // Ask the connection to close after this answer (HTTP/1.1 only).
    bool close = false;

    // Owned text, or a view of bytes that outlive every answer (compiled-in assets).
    void set_body(std::string body) {
        // Swapped, not assigned: a short string assigned over a long one
        // would leave the long one's buffer in place.
        owned_.swap(body);
        view_ = {};
        use_view_ = false;
    }
    void set_static_body(std::string_view bytes) {
        owned_.clear();
        view_ = bytes;
        use_view_ = true;
    }
    std::string_view body() const { return use_view_ ? view_ : std::string_view(owned_); }
    std::string take_body() {
        std::string out;
        out.swap(owned_);
        return out;
    }
    bool owns_body() const { return !use_view_; }
    // What the owned body holds in memory: its buffer, not only its text.
    std::size_t body_held() const { return use_view_ ? 0 : owned_.capacity(); }
    // HEAD: the headers of the GET answer, no body bytes sent.
    bool head_only = false;
    // The request had a valid signed-in session, the strongest proof for its
    // connection (the console's word; the engine knows no session).
    bool vouched = false;

    // Replaces every value of `name` (lower case) with one.
    void set_header(std::string_view name, std::string value);
    void add_header(std::string_view name, std::string value);
    void remove_header(std::string_view name);
    std::optional<std::string_view> header(std::string_view name) const;

private:
    std::string owned_;
    std::string_view view_;
    bool use_view_ = false;
};

// The five security headers, in their order, as constants.
struct ConstHeader {
    std::string_view name;
    std::string_view value;
};
extern const ConstHeader security_header_fields[5];

// A response with a plain-text body ("text/plain; charset=utf-8").
Response text_response(unsigned status, std::string body);

}  // namespace corvane::web::http
