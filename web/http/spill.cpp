#include "web/http/spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "libs/sys/os_error.hpp"

namespace corvane::web::http {

std::size_t SpillRoom::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t SpillRoom::held_by(const PeerGroup& client) const {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second;
}

bool SpillRoom::take(const PeerGroup& client, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (held_ + n > limit_) return false;
    const auto it = clients_.find(client);
    const std::size_t holders = clients_.size() + (it == clients_.end() ? 1 : 0);
    const std::size_t mine = it == clients_.end() ? 0 : it->second;
    if (mine + n > limit_ / holders) return false;
    clients_[client] += n;
    held_ += n;
    return true;
}

void SpillRoom::give(const PeerGroup& client, std::size_t n) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return;
    n = std::min(n, it->second);
    it->second -= n;
    held_ -= std::min(n, held_);
    if (it->second == 0) clients_.erase(it);
}

Spill::Spill(std::shared_ptr<SpillRoom> room, PeerGroup client, sys::UniqueFd fd, std::size_t size)
    : room_(std::move(room)), client_(std::move(client)), fd_(std::move(fd)), size_(size) {}

Spill::~Spill() { room_->give(client_, size_); }

std::expected<std::unique_ptr<Spill>, std::string> Spill::write(const std::shared_ptr<SpillRoom>& room,
                                                                const PeerGroup& client,
                                                                const std::filesystem::path& directory,
                                                                std::string_view bytes) {
    if (!room->take(client, bytes.size())) return std::unexpected(std::string("no room on disk for the answer"));
    // From here the room is the file's: given back by its destructor.
    std::unique_ptr<Spill> spill(new Spill(room, client, sys::UniqueFd(), bytes.size()));
    spill->fd_ = sys::UniqueFd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!spill->fd_)
        return std::unexpected(
            fmt::format("could not make a file in {}: {}", directory.string(), sys::os_error_text(errno)));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n =
            ::pwrite(spill->fd_.get(), bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return std::unexpected(
                fmt::format("could not write to {}: {}", directory.string(), sys::os_error_text(errno)));
        written += static_cast<std::size_t>(n);
    }
    return spill;
}

std::expected<std::size_t, std::string> Spill::read(std::size_t offset, char* out, std::size_t n) const {
    if (offset >= size_) return 0;
    n = std::min(n, size_ - offset);
    while (true) {
        const auto got = ::pread(fd_.get(), out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(sys::os_error_text(errno));
        if (got == 0) return std::unexpected(std::string("the answer's file ended early"));
        return static_cast<std::size_t>(got);
    }
}

}  // namespace corvane::web::http
