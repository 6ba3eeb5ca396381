/*
 * Streams a ScanRun as compact JSON to a file descriptor through a local json::Sink, which calls
 * write(2) until the bytes are out and keeps the error text of a failed call.
 */
#include "libs/collector/sink.hpp"

#include <unistd.h>

#include <cerrno>

#include "libs/collector/scan_run_json.hpp"
#include "libs/json/writer.hpp"
#include "libs/sys/os_error.hpp"

namespace corvane::collector {

namespace {

// Writes straight to the descriptor; a failure keeps the operating system's text.
class FdSink final : public json::Sink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    bool write(std::string_view bytes) override {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                error_ = sys::last_os_error_text();
                return false;
            }
            // A write may take fewer bytes than offered: if 4096 of 10000 go out, the loop offers
            // the remaining 5904.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    std::string error_text() const override { return error_; }

private:
    int fd_;
    std::string error_;
};

}  // namespace

std::expected<void, CollectorError> JsonLinesSink::publish(ScanRun run) {
    FdSink out(fd_);
    {
        json::TextWriter writer(out, json::Style::compact);
        json::write(writer, run);
        // Flushing must come before the line feed, which bypasses the writer and would otherwise
        // overtake buffered JSON.
        if (!writer.flush()) return std::unexpected(CollectorError::sink(writer.error_text()));
    }
    if (!out.write("\n")) return std::unexpected(CollectorError::sink(out.error_text()));
    return {};
}

}  // namespace corvane::collector
