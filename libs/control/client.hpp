#pragma once
// One request per connection to the daemon's control socket.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>

#include "libs/control/error.hpp"
#include "libs/control/protocol.hpp"

namespace corvane::control {

class ControlClient {
public:
    // `timeout` bounds every read and write of a query (and the wait for a
    // full listen backlog); mutating commands get `mutation_timeout`.
    explicit ControlClient(std::filesystem::path socket_path,
                           std::chrono::milliseconds timeout = std::chrono::seconds(2),
                           std::chrono::milliseconds mutation_timeout = std::chrono::seconds(120));

    const std::filesystem::path& socket_path() const { return socket_path_; }
    // The bound on each step of `request` for this request.
    std::chrono::milliseconds timeout_for(const Request& request) const {
        return is_mutating(request.command) ? mutation_timeout_ : timeout_;
    }

    // The decoded response, whatever its outcome; a ControlError (Io or
    // Protocol) only when the exchange itself failed. Safe to call from any
    // number of threads at once. `answer_bytes`, when given, is set to the
    // size of the daemon's answer as it came. `admit`, when given, is asked
    // with that size before the answer is decoded: false drops the answer
    // undecoded (ECANCELED), its decoding being what would cost the memory.
    std::expected<Response, ControlError> request(const Request& request, std::size_t* answer_bytes = nullptr,
                                                  const std::function<bool(std::size_t)>* admit = nullptr) const;

private:
    std::filesystem::path socket_path_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds mutation_timeout_;
};

}  // namespace corvane::control
