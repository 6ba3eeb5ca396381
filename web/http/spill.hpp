#pragma once
// Answer bytes a slow client has not taken yet, moved out of memory into an
// unnamed file under the console's state directory, so that the answer
// memory serves the next user rather than the slowest ones. The disk they
// take is bounded, counted for their client, and shared as the memory is: a
// client within its share (the bound divided among the clients holding
// any, the asker counted) may take it; past the bound nothing is written
// and the answer stays in memory under the memory's rules. The file has no
// name (O_TMPFILE): it goes when the answer does, and nothing is left
// behind by a console that stops, however it stops.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/sys/fd.hpp"
#include "web/http/shares.hpp"

namespace corvane::web::http {

class SpillRoom;

// One answer's bytes on disk.
class Spill {
public:
    // Writes `bytes` to a new unnamed file in `directory`, their room taken
    // from `room` for `client` before any byte is written; an error text when
    // there is no room or the file could not be written (the answer then
    // stays in memory).
    [[nodiscard]] static std::expected<std::unique_ptr<Spill>, std::string> write(
        const std::shared_ptr<SpillRoom>& room, const PeerGroup& client, const std::filesystem::path& directory,
        std::string_view bytes);
    ~Spill();
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    [[nodiscard]] std::size_t size() const { return size_; }
    // Up to `n` bytes from `offset` into `out`: how many (0 at the end).
    [[nodiscard]] std::expected<std::size_t, std::string> read(std::size_t offset, char* out, std::size_t n) const;

private:
    Spill(std::shared_ptr<SpillRoom> room, PeerGroup client, sys::UniqueFd fd, std::size_t size);
    std::shared_ptr<SpillRoom> room_;
    PeerGroup client_;
    sys::UniqueFd fd_;
    std::size_t size_;
};

// The disk the spilled answers may take, and who holds how much of it.
class SpillRoom {
public:
    explicit SpillRoom(std::size_t limit) : limit_(limit) {}
    [[nodiscard]] std::size_t limit() const { return limit_; }
    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t held_by(const PeerGroup& client) const;
    // `n` more for `client` if it fits within the bound and the client's share.
    [[nodiscard]] bool take(const PeerGroup& client, std::size_t n);
    void give(const PeerGroup& client, std::size_t n);

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::unordered_map<PeerGroup, std::size_t, PeerGroupHash> clients_;
};

}  // namespace corvane::web::http
