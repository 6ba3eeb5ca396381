/*
 * Moves answer bytes into unnamed files on disk within shared limits, and returns the room when
 * the files are closed. A file's life starts with take() on the room, goes through the pieces
 * written by write_at(), then written(), and ends in ~Spill, which hands the descriptor to a
 * FileCloser thread or closes it in place. The room's tallies are charged before a file is opened
 * and credited after its descriptor is closed, so they never run below what is really in use.
 * SpillJob spreads the writing over separate steps and lets another thread give the answer up
 * between or during them.
 */
#include "web/http/spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <new>
#include <thread>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libs/sys/os_error.hpp"

namespace corvane::web::http {

SpillRoom::SpillRoom(Limits limits, DiskProbe probe) : limits_(std::move(limits)), probe_(std::move(probe)) {}

std::size_t SpillRoom::held() const {
    std::lock_guard lock(mutex_);
    return bytes_.held();
}

std::size_t SpillRoom::files() const {
    std::lock_guard lock(mutex_);
    return files_.held();
}

std::size_t SpillRoom::held_by(const ClientKey& client) const {
    std::lock_guard lock(mutex_);
    return bytes_.held(client);
}

std::size_t SpillRoom::files_by(const ClientKey& client) const {
    std::lock_guard lock(mutex_);
    return files_.held(client);
}

namespace {

// The widest level at which `n` more would pass `client`'s share of `limit`
// (Tally::past). A spill is not taken back while its client takes it, so a client
// alone keeps half the limit for whoever comes next.
std::optional<Level> over_share(const Tally& tally, const ClientKey& client, std::size_t n, std::size_t limit) {
    // True when no other site holds anything, whether or not this client does. With a limit of 100
    // and no one else in the tally, the client is measured against 50; once a second site holds
    // something, against 100.
    const bool alone = tally.holders(Level::site) == (tally.held(client, Level::site) > 0 ? 1u : 0u);
    return tally.past(client, n, alone ? limit / 2 : limit);
}

// As the refusal names it: an IPv4 address is its own prefix at every level.
std::string_view whose(const ClientKey& client, Level level) {
    if (client.at(level) == client.address()) return "the client";
    return level == Level::site ? "the client's /48" : "the client's /64";
}

}  // namespace

std::expected<void, std::string> SpillRoom::take(const ClientKey& client, std::size_t n) {
    // The probe may not see what was being written as it began, nor what is taken
    // until the decision. It runs outside the lock: statfs may wait on the filesystem.
    std::uint64_t unseen_before = 0;
    std::uint64_t taken_before = 0;
    {
        std::lock_guard lock(mutex_);
        // Both counters are read before the probe starts. Read after it, they would miss bytes
        // that were written or taken while statfs ran.
        unseen_before = writing_;
        taken_before = taken_;
    }
    const auto space = probe_(limits_.directory);
    if (!space)
        return std::unexpected(fmt::format("could not look at {}: {}", limits_.directory.string(), space.error()));
    if (space->memory)
        return std::unexpected(fmt::format("{} is held in memory (tmpfs), not on disk", limits_.directory.string()));
    // Dividing before multiplying keeps the product from overflowing and loses under 100 bytes of
    // the size. At the default 10 percent and 64 MiB, the minimum decides on filesystems smaller
    // than about 640 MiB.
    const std::uint64_t keep =
        std::max<std::uint64_t>(space->size / 100 * limits_.keep_free_percent, limits_.keep_free_min);
    // The checks and the adding below share one hold of the lock, so two takes cannot both pass on
    // the same remaining room.
    std::lock_guard lock(mutex_);
    if (files_.held() + 1 > limits_.files) return std::unexpected(std::string("no descriptor left for answer files"));
    if (bytes_.held() + n > limits_.bytes) return std::unexpected(std::string("no room on disk for the answer"));
    // With 30 bytes being written as the probe began and taken_ gone from 100 to 120 since, 50
    // bytes count as unseen. taken_ never goes down, so a take already written or given back
    // meanwhile still counts: the estimate errs towards refusing.
    const std::uint64_t unseen = unseen_before + (taken_ - taken_before);
    if (space->free < keep + unseen + n)
        return std::unexpected(
            fmt::format("{} keeps its free space for the rest of the system", limits_.directory.string()));
    auto over = over_share(files_, client, 1, limits_.files);
    if (!over) over = over_share(bytes_, client, n, limits_.bytes);
    if (over) return std::unexpected(fmt::format("{} holds its share of the answer files", whose(client, *over)));
    files_.add(client, 1);
    bytes_.add(client, n);
    writing_ += n;
    taken_ += n;
    return {};
}

void SpillRoom::written(std::size_t n) {
    std::lock_guard lock(mutex_);
    // Capped because writing_ is unsigned: subtracting more than it holds would wrap to a huge
    // number, and the margin check would refuse every later take.
    writing_ -= std::min(n, writing_);
}

// Leaves writing_ alone, so each take needs written() as well as give(); ~Spill and the guard in
// make() call both.
void SpillRoom::give(const ClientKey& client, std::size_t n) {
    std::lock_guard lock(mutex_);
    bytes_.remove(client, n);
    files_.remove(client, 1);
}

namespace {
std::atomic<unsigned> spills_to_fail{0};
std::atomic<std::int64_t> slow_writes_ms{0};
struct WritesHold {
    std::mutex mutex;
    std::condition_variable changed;
    // Atomic so that write_at() can look without the mutex when nothing is held; it is changed
    // under the mutex so that a waiter cannot miss the wakeup.
    std::atomic<bool> held = false;
    std::size_t waiting = 0;
};
WritesHold& writes_hold() {
    static WritesHold hold;
    return hold;
}
}  // namespace

void fail_next_spills(unsigned count) { spills_to_fail = count; }

void slow_spill_writes(std::chrono::milliseconds each) { slow_writes_ms = each.count(); }

void hold_spill_writes(bool held) {
    auto& hold = writes_hold();
    std::lock_guard lock(hold.mutex);
    hold.held = held;
    hold.changed.notify_all();
}

std::size_t spill_writes_held() {
    auto& hold = writes_hold();
    std::lock_guard lock(hold.mutex);
    return hold.waiting;
}

Spill::Spill(std::shared_ptr<SpillRoom> room, ClientKey client, std::size_t size)
    : room_(std::move(room)), client_(client), size_(size), close_(std::make_unique<FileClose>()) {
    // Throws only after winning the decrement, so a count of 2 fails exactly two constructions
    // even when several threads make spills at once. A lost exchange reloads `left` and tries
    // again.
    auto left = spills_to_fail.load();
    while (left > 0)
        if (spills_to_fail.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
}

FileClose::~FileClose() {
    // No room means ~Spill never filled this in, as when the constructor threw: nothing is owed
    // from here.
    if (!room) return;
    // The descriptor is closed before its count is given back; the other way round, another client
    // could be granted a descriptor still in use.
    fd = sys::UniqueFd();
    room->give(client, size);
}

Spill::~Spill() {
    // Must come before room_ is moved away, since it calls into the room. It does nothing if the
    // writer has already reported the bytes.
    written();
    auto close = std::move(close_);
    close->room = std::move(room_);
    close->fd = std::move(fd_);
    close->client = client_;
    close->size = size_;
    // An empty file is given back here: there is nothing to wait on.
    if (auto* const closer = close->room->closer(); closer != nullptr && close->fd) closer->queue(std::move(close));
}

void Spill::written() {
    // The room subtracts the whole size at each call, so a second one would take away bytes other
    // spills are still writing.
    if (written_) return;
    written_ = true;
    room_->written(size_);
}

std::expected<std::unique_ptr<Spill>, std::string> Spill::make(const std::shared_ptr<SpillRoom>& room,
                                                               const ClientKey& client, std::size_t size) {
    if (auto taken = room->take(client, size); !taken) return std::unexpected(std::move(taken.error()));
    // The file and bytes taken go back here until the file's object holds
    // them (its making may throw); from then on its destructor gives them.
    struct Taken {
        SpillRoom* room;
        const ClientKey& client;
        std::size_t n;
        ~Taken() {
            if (room) {
                room->written(n);
                room->give(client, n);
            }
        }
    } taken{room.get(), client, size};
    std::unique_ptr<Spill> spill(new Spill(room, client, size));
    // From here ~Spill returns the room, also when the open below fails. Clearing the guard any
    // later would risk giving the same file and bytes back twice.
    taken.room = nullptr;
    const auto& directory = room->limits().directory;
    spill->fd_ = sys::UniqueFd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!spill->fd_)
        return std::unexpected(
            fmt::format("could not make a file in {}: {}", directory.string(), sys::os_error_text(errno)));
    return spill;
}

std::expected<void, std::string> Spill::write_at(std::size_t offset, std::string_view bytes) {
    if (const auto slow = slow_writes_ms.load(); slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    // The flag is tested again under the mutex by the wait, so a release between this look and the
    // lock does not leave the writer asleep.
    if (auto& hold = writes_hold(); hold.held) {
        std::unique_lock lock(hold.mutex);
        ++hold.waiting;
        hold.changed.wait(lock, [&] { return !hold.held; });
        --hold.waiting;
    }
    std::size_t done = 0;
    // pwrite may accept less than asked. If a 262144-byte piece at offset 262144 gets 100000
    // through, the next call writes the other 162144 at 362144.
    while (done < bytes.size()) {
        const auto n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return std::unexpected(fmt::format("could not write to {}: {}", room_->limits().directory.string(),
                                               sys::os_error_text(errno)));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::unique_ptr<Spill>, std::string> Spill::write(const std::shared_ptr<SpillRoom>& room,
                                                                const ClientKey& client, std::string_view bytes) {
    auto spill = make(room, client, bytes.size());
    if (!spill) return spill;
    // An answer of 614400 bytes goes out at 0, 262144 and 524288, the last piece being 90112 long.
    // On a failure the spill is destroyed on return, which gives its room back.
    for (std::size_t at = 0; at < bytes.size(); at += spill_write_piece)
        if (auto wrote = (*spill)->write_at(at, bytes.substr(at, spill_write_piece)); !wrote)
            return std::unexpected(std::move(wrote.error()));
    (*spill)->written();
    return spill;
}

FileCloser::FileCloser(std::size_t threads, std::function<void()> before_each) : before_each_(std::move(before_each)) {
    threads_.reserve(threads);
    // At least one thread runs even when 0 is asked for, or queued closes would wait forever.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

FileCloser::~FileCloser() { stop(); }

void FileCloser::stop() {
    {
        std::lock_guard lock(mutex_);
        // A second call, such as the destructor's after an explicit stop(), returns here: joining
        // a thread twice would throw.
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    // Returns once the line is drained, since run() leaves only when it is empty. Never call
    // stop() from a closer thread, which would be joining itself.
    for (auto& thread : threads_) thread.join();
}

void FileCloser::queue(std::unique_ptr<FileClose> close) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            // The line owns its nodes through raw pointers from here until run() puts one back
            // into a unique_ptr.
            auto* const node = close.release();
            node->next = nullptr;
            (tail_ != nullptr ? tail_->next : head_) = node;
            tail_ = node;
            ++queued_;
        }
    }
    if (close) return;  // stopping: closed here, as it goes
    changed_.notify_one();
}

// Includes closes under way: run() lowers the count only after the file is closed.
std::size_t FileCloser::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void FileCloser::run() {
    while (true) {
        std::unique_ptr<FileClose> close;
        // Copied out because the close, and the client in it, is gone by the time the count is
        // lowered.
        ClientKey client;
        bool counted = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return head_ != nullptr || stopping_; });
            if (head_ == nullptr) return;
            // The first of the client with the fewest closes under way.
            FileClose* before = nullptr;
            FileClose* best_before = nullptr;
            FileClose* best = nullptr;
            std::size_t fewest = 0;
            // Ties go to the earlier node, and a client with nothing under way ends the search.
            // With A, A, B in line and one close of A running, B is taken.
            for (auto* at = head_; at != nullptr; before = at, at = at->next) {
                const auto it = running_.find(at->client);
                const std::size_t under_way = it == running_.end() ? 0 : it->second;
                if (best == nullptr || under_way < fewest) {
                    best = at;
                    best_before = before;
                    fewest = under_way;
                    if (under_way == 0) break;
                }
            }
            (best_before != nullptr ? best_before->next : head_) = best->next;
            // When the last node is taken the tail steps back, to null if it was the only one.
            // Otherwise queue() would link the next close onto a freed node.
            if (tail_ == best) tail_ = best_before;
            close.reset(best);
            client = best->client;
            try {
                ++running_[client];
                counted = true;
            } catch (...) {
                // Closed all the same, uncounted.
            }
        }
        try {
            if (before_each_) before_each_();
        } catch (...) {}
        // Done without the lock, since a close can block for long and queue() must stay quick for
        // the destructors calling it.
        close.reset();
        std::lock_guard lock(mutex_);
        --queued_;
        // An uncounted close must not lower the count of the client's others. Entries are erased
        // at zero, so the map does not grow with every client seen.
        if (const auto it = running_.find(client); counted && it != running_.end() && --it->second == 0)
            running_.erase(it);
    }
}

std::expected<bool, std::string> SpillJob::step(const std::shared_ptr<SpillRoom>& room, const ClientKey& client) {
    // The file is this step's while it writes: an abandon meanwhile finds
    // none, and the file goes when the step ends.
    std::shared_ptr<const std::string> text;
    std::unique_ptr<Spill> spill;
    std::size_t done = 0;
    {
        std::lock_guard lock(mutex_);
        text = text_;
        spill = std::move(spill_);
        done = done_;
    }
    if (!text) return std::unexpected(std::string("the answer was given up"));
    // Capped because substr throws when it starts past the end; a `from_` beyond the text gives an
    // empty file instead.
    const auto bytes = std::string_view(*text).substr(std::min(from_, text->size()));
    if (!spill) {
        auto made = Spill::make(room, client, bytes.size());
        if (!made) return std::unexpected(std::move(made.error()));
        spill = std::move(*made);
    }
    const auto piece = bytes.substr(done, spill_write_piece);
    // A failed write destroys the file with this step, so run() and spill_on_disk both stop at the
    // first error.
    if (auto wrote = spill->write_at(done, piece); !wrote) return std::unexpected(std::move(wrote.error()));
    done += piece.size();
    // Worked out before the text is let go, as `bytes` only points into it. An empty answer is
    // complete after its first step.
    const bool all = done >= bytes.size();
    if (all) spill->written();
    text.reset();
    std::lock_guard lock(mutex_);
    // Given up during the write: the file is not put back. It was declared before the lock, so it
    // is destroyed after the mutex is released.
    if (!text_) return std::unexpected(std::string("the answer was given up"));
    spill_ = std::move(spill);
    done_ = done;
    return all;
}

std::unique_ptr<Spill> SpillJob::take() {
    // Leaves the job without a file. The result is null if abandon() came after the last step.
    std::lock_guard lock(mutex_);
    return std::move(spill_);
}

std::expected<std::unique_ptr<Spill>, std::string> SpillJob::run(const std::shared_ptr<SpillRoom>& room,
                                                                 const ClientKey& client) {
    while (true) {
        const auto step = this->step(room, client);
        if (!step) return std::unexpected(step.error());
        if (*step) return take();
    }
}

void SpillJob::abandon() {
    // Declared before the lock so that they are destroyed after it is released: freeing the text
    // and letting the file go do not hold up a step. A step under way keeps its own reference to
    // the text until its piece is written.
    std::shared_ptr<const std::string> text;
    std::unique_ptr<Spill> spill;
    std::lock_guard lock(mutex_);
    text.swap(text_);
    spill.swap(spill_);
}

std::expected<std::size_t, std::string> Spill::read(std::size_t offset, char* out, std::size_t n) const {
    if (offset >= size_) return 0;
    // For a file of 1000 bytes, a read of 256 at 900 asks for 100. Fewer may come back, and the
    // caller goes on from where they end.
    n = std::min(n, size_ - offset);
    while (true) {
        const auto got = ::pread(fd_.get(), out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(sys::os_error_text(errno));
        // The offset is below size_, so nothing read means the file is shorter than promised, as
        // before all its pieces are written. `n` must be above zero, or an empty read would be
        // taken for this.
        if (got == 0) return std::unexpected(std::string("the answer's file ended early"));
        return static_cast<std::size_t>(got);
    }
}

}  // namespace corvane::web::http
