// Answers moved to disk: written and read back whole, their file and bytes
// taken before any byte and given back with them, shared among clients,
// leaving their filesystem its margin, and never written to memory.

#include "web/http/spill.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/sys/os_error.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::web::http {
namespace {

using namespace std::chrono_literals;

ClientKey spill_client(const char* address) { return client_of(boost::asio::ip::make_address(address)); }

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// A filesystem as the test says it is, whatever the real one.
DiskProbe disk_of(sys::DiskSpace space) {
    return [space](const std::filesystem::path&) -> std::expected<sys::DiskSpace, std::string> { return space; };
}

// Disk threads for a room, their turns shared per client; closed and
// joined before what they post to goes.
class DiskThreads {
public:
    DiskThreads(const std::shared_ptr<SpillRoom>& room, boost::asio::thread_pool& threads, std::size_t turns)
        : threads_(threads), turns_(std::make_shared<FairPool>(threads, turns)) {
        room->set_disk(turns_);
    }
    ~DiskThreads() {
        turns_->close();
        threads_.join();
    }
    DiskThreads(const DiskThreads&) = delete;
    DiskThreads& operator=(const DiskThreads&) = delete;

private:
    boost::asio::thread_pool& threads_;
    std::shared_ptr<FairPool> turns_;
};

std::shared_ptr<SpillRoom> room_of(const std::filesystem::path& dir, std::size_t bytes, std::size_t files,
                                   sys::DiskSpace space = {100 * gib, 50 * gib, false}) {
    SpillRoom::Limits limits;
    limits.directory = dir;
    limits.bytes = bytes;
    limits.files = files;
    return std::make_shared<SpillRoom>(limits, disk_of(space));
}

TEST(Spill, WrittenAndReadBackWhole) {
    auto dir = corvane::test_support::TempDir::create("web-spill");
    ASSERT_TRUE(dir);
    auto room = room_of(dir->path(), 1u << 20, 4);
    std::string bytes(300'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    const auto a = spill_client("198.51.100.1");
    {
        auto spill = Spill::write(room, a, bytes);
        ASSERT_TRUE(spill) << spill.error();
        EXPECT_EQ(room->held_by(a), bytes.size());
        EXPECT_EQ(room->files_by(a), 1u);
        // Read back in odd pieces, to the end.
        std::string back;
        std::vector<char> piece(4099);
        while (true) {
            const auto got = (*spill)->read(back.size(), piece.data(), piece.size());
            ASSERT_TRUE(got) << got.error();
            if (*got == 0) break;
            back.append(piece.data(), *got);
        }
        EXPECT_EQ(back, bytes);
        // The file has no name: nothing is left in the directory.
        EXPECT_TRUE(std::filesystem::is_empty(dir->path()));
    }
    EXPECT_EQ(room->held(), 0u);
    EXPECT_EQ(room->files(), 0u);
}

// The room is taken before any byte: an answer it has no room for is never
// written (here the directory does not even exist), and takes nothing.
TEST(Spill, TheBoundsRefuseBeforeAnyByte) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::size_t files;
        std::vector<std::pair<const char*, std::size_t>> held;  // spilled first, and kept
        const char* asker;
        std::size_t asked;
        std::optional<std::string> refused;  // why, or written
        sys::DiskSpace disk = {100 * gib, 50 * gib, false};
    };
    const std::string no_room = "no room on disk for the answer";
    const std::string share = "the client holds its share of the answer files";
    const std::string no_file = "no descriptor left for answer files";
    const std::vector<Case> cases = {
        {"past the whole bound", 1000, 8, {}, "198.51.100.1", 1001, no_room},
        {"a client alone keeps half for the next", 1000, 8, {}, "198.51.100.1", 501, share},
        {"a client alone takes half", 1000, 8, {}, "198.51.100.1", 500, std::nullopt},
        {"what others spilled is not taken back",
         1000,
         8,
         {{"198.51.100.2", 450}, {"198.51.100.3", 300}},
         "198.51.100.1",
         300,
         no_room},
        {"within the asker's share", 1000, 8, {{"198.51.100.2", 400}}, "198.51.100.1", 500, std::nullopt},
        // A host counts once however many addresses it speaks from: its
        // addresses share its /64's part, its /64s its /48's (alone, half).
        {"each address of a /64 has its own share", 1000, 8, {{"2001:db8::1", 200}}, "2001:db8::2", 200, std::nullopt},
        {"a /64's addresses together hold its share",
         1000,
         8,
         {{"2001:db8::1", 125}, {"2001:db8::3", 125}, {"2001:db8:0:1::1", 50}},
         "2001:db8::2",
         100,
         "the client's /64 holds its share of the answer files"},
        {"a /48's /64s together hold its share",
         1000,
         8,
         {{"2001:db8::1", 250}, {"2001:db8:0:1::1", 250}},
         "2001:db8:0:2::1",
         100,
         "the client's /48 holds its share of the answer files"},
        {"a /64's files are shared as its bytes", 1000, 4, {{"2001:db8::1", 1}}, "2001:db8::2", 1, std::nullopt},
        {"a /64 spread over addresses holds its share of the files",
         1000,
         16,
         {{"2001:db8::1", 1}, {"2001:db8::3", 1}, {"2001:db8::4", 1}, {"2001:db8::5", 1}, {"2001:db8:0:1::1", 1}},
         "2001:db8::2",
         1,
         "the client's /64 holds its share of the answer files"},
        // Descriptors: the files are bounded and shared as the bytes are.
        {"every file taken", 1000, 2, {{"198.51.100.2", 1}, {"198.51.100.3", 1}}, "198.51.100.1", 1, no_file},
        {"a client alone keeps half the files", 1000, 2, {{"198.51.100.1", 1}}, "198.51.100.1", 1, share},
        {"files within the share",
         1000,
         4,
         {{"198.51.100.1", 1}, {"198.51.100.2", 1}},
         "198.51.100.1",
         1,
         std::nullopt},
        // The filesystem keeps a tenth free (at least 64 MiB), with what is
        // being written counted.
        {"a full filesystem keeps its margin",
         1u << 30,
         8,
         {},
         "198.51.100.1",
         1u << 20,
         "/keeps its free space for the rest of the system",
         sys::DiskSpace{10 * gib, gib, false}},
        {"a small filesystem keeps 64 MiB",
         1u << 30,
         8,
         {},
         "198.51.100.1",
         1u << 20,
         "/keeps its free space for the rest of the system",
         sys::DiskSpace{100u << 20, 64u << 20, false}},
        {"room beside the margin",
         1u << 30,
         8,
         {},
         "198.51.100.1",
         1u << 20,
         std::nullopt,
         sys::DiskSpace{10 * gib, gib + (2u << 20), false}},
        {"memory is never a disk",
         1u << 30,
         8,
         {},
         "198.51.100.1",
         1,
         "/is held in memory (tmpfs), not on disk",
         sys::DiskSpace{100 * gib, 50 * gib, true}},
    };
    auto dir = corvane::test_support::TempDir::create("web-spill-bound");
    ASSERT_TRUE(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto room = room_of(dir->path(), c.limit, c.files, c.disk);
        std::vector<std::unique_ptr<Spill>> kept;
        for (const auto& [who, n] : c.held) {
            auto spill = Spill::write(room, spill_client(who), std::string(n, 'k'));
            ASSERT_TRUE(spill) << spill.error();
            kept.push_back(std::move(*spill));
        }
        const auto before = room->held();
        const auto files = room->files();
        auto spill = Spill::write(room, spill_client(c.asker), std::string(c.asked, 'a'));
        EXPECT_EQ(spill.has_value(), !c.refused) << (spill ? "" : spill.error());
        if (c.refused && !spill) {
            // A text that starts with '/' names the directory first.
            if (c.refused->front() == '/')
                EXPECT_EQ(spill.error(), dir->path().string() + " " + c.refused->substr(1));
            else
                EXPECT_EQ(spill.error(), *c.refused);
            EXPECT_EQ(room->held(), before);
            EXPECT_EQ(room->files(), files);
        }
        spill = std::unexpected(std::string());
        kept.clear();
        EXPECT_EQ(room->held(), 0u);
        EXPECT_EQ(room->files(), 0u);
    }
}

// A host spreading what it spills over the addresses of its /64 does not
// shrink another client's share: it counts once. The host asks for 100
// answers of 7.5 MiB (750 MiB of a 1 GiB room) from 1, 8 and 100 addresses
// of one /64, and keeps what it is given; an IPv4 client's 16 MiB answer is
// spilled in every row. (Over 100 addresses, each address's share was the
// room divided among the holding addresses: the host held 750 MiB and the
// client was refused with 274 MiB free.)
TEST(Spill, AHostSpreadOverItsAddressesLeavesOthersTheirShare) {
    constexpr std::size_t mib = 1u << 20;
    SpillRoom::Limits limits;
    limits.directory = "/spread";
    limits.bytes = 1024 * mib;
    limits.files = 1024;
    for (const int addresses : {1, 8, 100}) {
        SCOPED_TRACE(fmt::format("the host over {} addresses", addresses));
        SpillRoom room(limits, disk_of({100 * gib, 50 * gib, false}));
        std::vector<ClientKey> host;
        for (int i = 0; i < addresses; ++i)
            host.push_back(spill_client(fmt::format("2001:db8:7::{:x}", i + 1).c_str()));
        std::vector<std::pair<ClientKey, std::size_t>> kept;
        for (int k = 0; k < 100; ++k) {
            const auto& who = host[static_cast<std::size_t>(k % addresses)];
            if (room.take(who, 15 * mib / 2)) kept.emplace_back(who, 15 * mib / 2);
        }
        EXPECT_LE(room.held(), limits.bytes / 2) << "the host alone took more than half the room";
        const auto victim = spill_client("198.51.100.7");
        const auto taken = room.take(victim, 16 * mib);
        EXPECT_TRUE(taken) << taken.error() << "; the host holds " << room.held() / mib << " MiB";
        if (taken) kept.emplace_back(victim, 16 * mib);
        room.written(room.held());
        for (const auto& [who, n] : kept) room.give(who, n);
        EXPECT_EQ(room.held(), 0u);
        EXPECT_EQ(room.files(), 0u);
    }
}

// What is being written counts against the margin before the filesystem
// sees it: two spills under way together cannot both pass a margin that
// has room for one.
TEST(Spill, WritesUnderWayCountAgainstTheMargin) {
    auto dir = corvane::test_support::TempDir::create("web-spill-margin");
    ASSERT_TRUE(dir);
    // Room for 3 MiB beside the 64 MiB margin; the probe never sees writes.
    auto room = room_of(dir->path(), 1u << 30, 8, sys::DiskSpace{200u << 20, 67u << 20, false});
    const auto a = spill_client("198.51.100.1");
    const auto b = spill_client("198.51.100.2");
    ASSERT_TRUE(room->take(a, 2u << 20));
    EXPECT_FALSE(room->take(b, 2u << 20)) << "the first is still being written";
    room->written(2u << 20);
    // Written now: the real filesystem would show it; this probe does not,
    // so the take passes, as statfs would have it.
    EXPECT_TRUE(room->take(b, 2u << 20));
    room->written(2u << 20);
    room->give(a, 2u << 20);
    room->give(b, 2u << 20);
    EXPECT_EQ(room->held(), 0u);
}

// The real filesystem's kind: a tmpfs is memory, so nothing spills there.
TEST(Spill, AMemoryFilesystemIsRefused) {
    struct statfs fs {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994)
        GTEST_SKIP() << "SKIPPED: /dev/shm is not a tmpfs on this machine";
    const auto probed = sys::probe_disk("/dev/shm");
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_TRUE(probed->memory);
    SpillRoom::Limits limits;
    limits.directory = "/dev/shm";
    limits.bytes = 1u << 20;
    limits.files = 4;
    auto room = std::make_shared<SpillRoom>(limits);
    auto spill = Spill::write(room, spill_client("198.51.100.1"), "bytes");
    ASSERT_FALSE(spill);
    EXPECT_EQ(spill.error(), "/dev/shm is held in memory (tmpfs), not on disk");
    EXPECT_EQ(room->files(), 0u);
    auto here = corvane::test_support::TempDir::create("web-spill-kind");
    ASSERT_TRUE(here);
    const auto disk = sys::probe_disk(here->path());
    ASSERT_TRUE(disk) << disk.error();
    EXPECT_GT(disk->size, 0u);
}

// A job its answer gave up before it ran writes nothing and takes nothing;
// the work runs on the disk threads and its value comes back on the
// caller's executor.
TEST(Spill, AnAbandonedJobWritesNothing) {
    auto dir = corvane::test_support::TempDir::create("web-spill-job");
    ASSERT_TRUE(dir);
    auto room = room_of(dir->path(), 1u << 20, 4);
    // The io_context outlives the disk threads that post to it.
    boost::asio::io_context io;
    auto busy = boost::asio::make_work_guard(io);
    boost::asio::thread_pool threads(1);
    const DiskThreads disk(room, threads, 1);
    const auto a = spill_client("198.51.100.1");
    auto text = std::make_shared<const std::string>(std::string(10'000, 'x'));
    auto kept = std::make_shared<SpillJob>(text, 1000);
    auto dropped = std::make_shared<SpillJob>(text, 0);
    dropped->abandon();
    std::vector<std::expected<std::unique_ptr<Spill>, std::string>> got;
    std::thread::id ran_on;
    for (const auto& job : {kept, dropped})
        run_on_disk(
            *room, a, io.get_executor(), [job, room, a] { return job->run(room, a); },
            [&](std::expected<std::unique_ptr<Spill>, std::string> r) {
                ran_on = std::this_thread::get_id();
                got.push_back(std::move(r));
            });
    while (got.size() < 2) io.run_one();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    ASSERT_TRUE(got[0]) << got[0].error();
    EXPECT_EQ((*got[0])->size(), 9000u);
    ASSERT_FALSE(got[1]);
    EXPECT_EQ(got[1].error(), "the answer was given up");
    EXPECT_EQ(room->files(), 1u);
    got.clear();
    // The file is closed on the disk threads.
    EXPECT_TRUE(corvane::test_support::poll_until([&] { return room->files() == 0; }, 10s, 1ms));
}

// A job on the disk threads that holds its thread until released: a hung
// disk. Released however the test ends, so that the threads can be joined;
// what the job waits on outlives this.
class HungDisk {
public:
    HungDisk(FairPool& disk, const ClientKey& client) : state_(std::make_shared<State>()) {
        disk.submit(client, {}, [state = state_] {
            std::unique_lock lock(state->mutex);
            state->held = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->held; });
    }
    ~HungDisk() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    HungDisk(const HungDisk&) = delete;
    HungDisk& operator=(const HungDisk&) = delete;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

// A spill file is closed off the thread that lets it go (a connection's
// thread, here the test's), on the closer's own threads: a close can wait
// on the journal, and a connection's thread serves every connection on it.
// Nor does a close hold a disk turn or wait for one: with every disk
// thread held, it still goes through. Its file and bytes go back to the
// room once it is closed.
TEST(Spill, AFileIsClosedOffTheThreadThatLetsItGo) {
    auto dir = corvane::test_support::TempDir::create("web-spill-close");
    ASSERT_TRUE(dir);
    auto room = room_of(dir->path(), 1u << 20, 4);
    const auto a = spill_client("198.51.100.1");
    auto spill = Spill::write(room, a, std::string(5000, 's'));
    ASSERT_TRUE(spill) << spill.error();
    boost::asio::thread_pool threads(1);
    auto turns = std::make_shared<FairPool>(threads, 1);
    room->set_disk(turns);
    // The closer's thread waits until the test lets it close.
    std::mutex mutex;
    std::condition_variable changed;
    bool may_close = false;
    auto closer = std::make_shared<FileCloser>(1, [&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return may_close; });
    });
    room->set_closer(closer);
    {
        // The one disk thread is held by another client's work.
        HungDisk hung(*turns, spill_client("198.51.100.2"));
        spill->reset();
        EXPECT_EQ(room->files(), 1u) << "the file was closed on the thread that let it go";
        EXPECT_EQ(room->held(), 5000u);
        {
            std::lock_guard lock(mutex);
            may_close = true;
        }
        changed.notify_all();
        EXPECT_TRUE(
            corvane::test_support::poll_until([&] { return room->files() == 0 && room->held() == 0; }, 10s, 1ms))
            << "the close waited for the disk";
    }
    closer->stop();
    turns->close();
    threads.join();
}

// Closes are shared per client as the disk's turns are: one client's many
// closes in line do not hold up another's, which goes next.
TEST(Spill, ClosesAreSharedPerClient) {
    auto dir = corvane::test_support::TempDir::create("web-spill-closes");
    ASSERT_TRUE(dir);
    auto room = room_of(dir->path(), 1u << 20, 32);
    const auto a = spill_client("198.51.100.1");
    const auto b = spill_client("198.51.100.2");
    const auto c = spill_client("198.51.100.3");
    std::vector<std::unique_ptr<Spill>> spills;
    for (const auto& who : {c, c, a, a, a, b}) {
        auto spill = Spill::write(room, who, std::string(1000, 'x'));
        ASSERT_TRUE(spill) << spill.error();
        spills.push_back(std::move(*spill));
    }
    // Two closer threads, which close only as many as the test allows.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t allowed = 0;
    std::size_t begun = 0;
    auto closer = std::make_shared<FileCloser>(2, [&] {
        std::unique_lock lock(mutex);
        const auto mine = ++begun;
        changed.notify_all();
        changed.wait(lock, [&] { return mine <= allowed; });
    });
    room->set_closer(closer);
    const auto allow = [&](std::size_t n) {
        std::lock_guard lock(mutex);
        allowed = n;
        changed.notify_all();
    };
    const auto begun_at_least = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return begun >= n; });
    };
    // C's two hold both threads while A's three, then B's, are let go.
    spills[0].reset();
    spills[1].reset();
    ASSERT_TRUE(begun_at_least(2));
    spills.clear();
    // C's end: the threads take A's first, and then B's, not A's second.
    allow(2);
    ASSERT_TRUE(begun_at_least(4));
    allow(4);
    EXPECT_TRUE(corvane::test_support::poll_until([&] { return room->files() == 2; }, 10s, 1ms));
    EXPECT_EQ(room->files_by(b), 0u) << "B's close waited behind A's";
    EXPECT_EQ(room->files_by(a), 2u);
    allow(6);
    EXPECT_TRUE(corvane::test_support::poll_until([&] { return room->files() == 0; }, 10s, 1ms));
    closer->stop();
}

// The disk threads serve clients in turn, as the pool does: one client's
// queued writes do not hold up another client's read, which goes next.
TEST(Spill, DiskTurnsAreSharedPerClient) {
    auto dir = corvane::test_support::TempDir::create("web-spill-turns");
    ASSERT_TRUE(dir);
    auto room = room_of(dir->path(), 64u << 20, 16);
    boost::asio::io_context io;
    auto busy = boost::asio::make_work_guard(io);
    boost::asio::thread_pool threads(1);
    auto turns = std::make_shared<FairPool>(threads, 1);
    room->set_disk(turns);
    const auto writer = spill_client("198.51.100.1");
    const auto reader = spill_client("198.51.100.2");
    auto kept = Spill::write(room, reader, std::string(5000, 'r'));
    ASSERT_TRUE(kept) << kept.error();
    const std::shared_ptr<Spill> spill = std::move(*kept);
    std::mutex mutex;
    std::vector<std::string> served;
    std::size_t done = 0;
    {
        // Everything below queues behind the writer's first job.
        HungDisk hung(*turns, writer);
        auto text = std::make_shared<const std::string>(std::string(1u << 20, 'w'));
        for (int i = 0; i < 3; ++i) {
            auto job = std::make_shared<SpillJob>(text, 0);
            run_on_disk(
                *room, writer, io.get_executor(),
                [&, job, i] {
                    std::lock_guard lock(mutex);
                    served.push_back(fmt::format("write {}", i));
                    return job->run(room, writer);
                },
                [&](std::expected<std::unique_ptr<Spill>, std::string>) { ++done; });
        }
        run_on_disk(
            *room, reader, io.get_executor(),
            [&]() -> std::expected<std::size_t, std::string> {
                std::lock_guard lock(mutex);
                served.push_back("read");
                char piece[100];
                return spill->read(0, piece, sizeof piece);
            },
            [&](std::expected<std::size_t, std::string>) { ++done; });
    }
    while (done < 4) io.run_one();
    ASSERT_EQ(served.size(), 4u);
    EXPECT_EQ(served.front(), "read") << fmt::format("served in order: {}", fmt::join(served, ", "));
    turns->close();
    threads.join();
}

// The same on a real overlay over a tmpfs, where this machine allows one:
// mounted in a mount namespace of the test's own (its binary run again
// inside one, under unshare), and nothing spilled into it. So too with an
// upper layer whose name has a comma (escaped by its mounter, and again by
// the mount table); and one named relatively is refused, though the
// directory it is looked at from holds a folder of that name on the disk.
TEST(Spill, AnOverlayOverATmpfsIsMemory) {
    if (const char* inside = std::getenv("CORVANE_SPILL_OVERLAY"); inside != nullptr && *inside != '\0') {
        const std::filesystem::path disk(inside);
        const auto root = disk / "memory";
        std::filesystem::create_directory(root);
        if (::mount("none", root.c_str(), "tmpfs", 0, "size=16m") != 0)
            GTEST_SKIP() << "SKIPPED: cannot mount a tmpfs here: " << sys::os_error_text(errno);
        for (const char* d : {"lower", "upper", "work", "merged", "up,per", "work-comma", "merged-comma", "upper-here",
                              "work-here", "merged-here"})
            std::filesystem::create_directory(root / d);
        std::filesystem::create_directory(disk / "upper-here");
        const auto merged = root / "merged";
        const auto options = fmt::format("lowerdir={},upperdir={},workdir={}", (root / "lower").string(),
                                         (root / "upper").string(), (root / "work").string());
        if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
            GTEST_SKIP() << "SKIPPED: cannot mount an overlay here: " << sys::os_error_text(errno);
        const auto probed = sys::probe_disk(merged);
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_TRUE(probed->memory);
        SpillRoom::Limits limits;
        limits.directory = merged;
        limits.bytes = 1u << 20;
        limits.files = 4;
        auto room = std::make_shared<SpillRoom>(limits);
        const auto spill = Spill::write(room, spill_client("198.51.100.1"), "bytes");
        ASSERT_FALSE(spill);
        EXPECT_EQ(spill.error(), merged.string() + " is held in memory (tmpfs), not on disk");
        EXPECT_TRUE(std::filesystem::is_empty(root / "upper"));

        const auto comma = root / "merged-comma";
        const auto comma_options = fmt::format("lowerdir={},upperdir={},workdir={}", (root / "lower").string(),
                                               (root / "up\\,per").string(), (root / "work-comma").string());
        ASSERT_EQ(::mount("overlay", comma.c_str(), "overlay", 0, comma_options.c_str()), 0)
            << comma_options << ": " << sys::os_error_text(errno);
        const auto comma_probed = sys::probe_disk(comma);
        EXPECT_TRUE(comma_probed && comma_probed->memory) << (comma_probed ? "a disk" : comma_probed.error());

        const auto here = root / "merged-here";
        ASSERT_EQ(::chdir(root.c_str()), 0);
        const int relative =
            ::mount("overlay", here.c_str(), "overlay", 0, "lowerdir=lower,upperdir=upper-here,workdir=work-here");
        const int relative_error = errno;
        ASSERT_EQ(::chdir(disk.c_str()), 0);
        ASSERT_EQ(relative, 0) << sys::os_error_text(relative_error);
        const auto here_probed = sys::probe_disk(here);
        ASSERT_FALSE(here_probed) << "memory: " << here_probed->memory;
        EXPECT_EQ(here_probed.error(), fmt::format("the overlay over {} names its upper layer relatively (upper-here): "
                                                   "where it lies cannot be told",
                                                   here.string()));
        return;
    }
    auto dir = corvane::test_support::TempDir::create("web-spill-overlay");
    ASSERT_TRUE(dir);
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private"};
    if (::geteuid() != 0) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=Spill.AnOverlayOverATmpfsIsMemory");
    corvane::test_support::RunOptions options;
    // The one case runs whole, whichever shard of the suite this process is.
    options.environment = {
        {"CORVANE_SPILL_OVERLAY", dir->path().string()}, {"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}};
    const auto run = corvane::test_support::run_program(argv, options);
    if (!run) GTEST_SKIP() << "SKIPPED: cannot run unshare: " << run.error();
    if (!run->exited_zero() && run->err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "SKIPPED: no mount namespace of our own here: " << run->err;
    if (const auto at = run->out.find("SKIPPED: "); at != std::string::npos)
        GTEST_SKIP() << run->out.substr(at, run->out.find('\n', at) - at);
    EXPECT_TRUE(run->exited_zero()) << run->describe() << run->out;
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

// Two takes that look at the filesystem at once cannot both pass a margin
// with room for one: the second's decision counts what the first took
// since its look began, as its look could not show it, even once written.
TEST(Spill, TakesThatLookAtOnceShareTheMargin) {
    std::mutex mutex;
    std::condition_variable changed;
    int looking = 0;
    int done = 0;
    SpillRoom::Limits limits;
    limits.directory = "/at-once";
    limits.bytes = 1u << 30;
    limits.files = 8;
    // Room for 3 MiB beside the 64 MiB margin. Both look before either
    // decides; the second decides once the first has taken and written (its
    // bytes landed after the second looked). Bounded, should that never come.
    auto room = std::make_shared<SpillRoom>(
        limits, [&](const std::filesystem::path&) -> std::expected<sys::DiskSpace, std::string> {
            std::unique_lock lock(mutex);
            const int mine = ++looking;
            changed.notify_all();
            changed.wait_for(lock, 30s, [&] { return looking >= 2 && (mine == 1 || done >= 1); });
            return sys::DiskSpace{200u << 20, 67u << 20, false};
        });
    std::atomic<int> passed = 0;
    {
        std::vector<std::jthread> takes;
        for (const char* who : {"198.51.100.1", "198.51.100.2"})
            takes.emplace_back([&, who] {
                if (room->take(spill_client(who), 2u << 20)) {
                    ++passed;
                    room->written(2u << 20);
                }
                std::lock_guard lock(mutex);
                ++done;
                changed.notify_all();
            });
    }
    EXPECT_EQ(looking, 2);
    EXPECT_EQ(passed.load(), 1) << "held " << room->held() << " bytes beside a margin with room for 3 MiB";
}

// A spill whose file's object cannot be made (memory ran out once its room
// was taken) gives its room back: the file, the bytes and the bytes counted
// as being written. Here the filesystem has the margin and the client its
// share for one file exactly, so anything kept would refuse the next.
TEST(Spill, AFailedMakingGivesItsRoomBack) {
    auto dir = corvane::test_support::TempDir::create("web-spill-fail");
    ASSERT_TRUE(dir);
    const std::string bytes(10'000, 'x');
    auto room = room_of(dir->path(), 1u << 20, 2, sys::DiskSpace{100u << 20, (64u << 20) + bytes.size(), false});
    const auto a = spill_client("198.51.100.1");
    fail_next_spills(1);
    EXPECT_THROW((void)Spill::write(room, a, bytes), std::bad_alloc);
    EXPECT_EQ(room->held(), 0u);
    EXPECT_EQ(room->files(), 0u);
    auto spill = Spill::write(room, a, bytes);
    ASSERT_TRUE(spill) << spill.error();
    EXPECT_EQ(room->files_by(a), 1u);
    spill->reset();
    EXPECT_EQ(room->files(), 0u);
}

// The spill room's rules held by a seeded model, as the shares' are
// (shares_model_test.cpp): clients take and give files at random against
// a filesystem whose free space comes and goes; after every step each
// take's verdict and every sum are checked against the model, and all is
// zero at the end. A failure names its seed: run it alone with
// CORVANE_SHARES_SEED=n, or more seeds with CORVANE_SHARES_RUNS=n.
std::vector<std::uint64_t> model_seeds(std::uint64_t runs) {
    if (const char* one = std::getenv("CORVANE_SHARES_SEED"); one != nullptr && *one != '\0')
        return {std::strtoull(one, nullptr, 10)};
    if (const char* more = std::getenv("CORVANE_SHARES_RUNS"); more != nullptr && *more != '\0')
        runs = std::strtoull(more, nullptr, 10);
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = 1; s <= runs; ++s) out.push_back(s);
    return out;
}

// Whether `n` more of `asker` stay within its share of `limit` at every
// level, from what each client holds (`held`, by address) as a reader of
// the rule counts it: the limit divided among the sites holding any (the
// asker's counted, and at least two), a site's share among its nets, a
// net's among its addresses.
bool within_every_share(const std::map<std::string, std::pair<ClientKey, std::size_t>>& held, const ClientKey& asker,
                        std::size_t n, std::size_t limit) {
    std::size_t share = limit;
    for (const auto level : {Level::site, Level::net, Level::address}) {
        const auto wider = level == Level::site ? level : static_cast<Level>(static_cast<int>(level) - 1);
        std::set<std::string> holders{to_string(asker.at(level))};
        std::size_t mine = 0;
        for (const auto& [address, entry] : held) {
            const auto& [key, amount] = entry;
            if (amount == 0 || (level != Level::site && !(key.at(wider) == asker.at(wider)))) continue;
            holders.insert(to_string(key.at(level)));
            if (key.at(level) == asker.at(level)) mine += amount;
        }
        share /= std::max<std::size_t>(holders.size(), level == Level::site ? 2 : 1);
        if (mine + n > share) return false;
    }
    return true;
}

TEST(SpillModel, EveryTakeKeepsTheBoundsSharesAndMargin) {
    // The IPv6 ones are three addresses of one /64, one of another /64 of
    // the same /48 and one of another /48.
    const std::vector<const char*> addresses = {"198.51.100.1", "198.51.100.2",    "2001:db8::1",   "2001:db8::2",
                                                "2001:db8::3",  "2001:db8:0:1::1", "2001:db8:1::1", "198.51.100.3"};
    for (const auto seed : model_seeds(300)) {
        SCOPED_TRACE(fmt::format("CORVANE_SHARES_SEED={}", seed));
        std::mt19937_64 random(seed);
        const auto draw = [&](std::uint64_t n) { return random() % n; };
        const std::size_t bytes = 1000 + draw(4000);
        const std::size_t files = 1 + draw(12);
        auto space = std::make_shared<sys::DiskSpace>(sys::DiskSpace{100u << 20, 80u << 20, false});
        SpillRoom::Limits limits;
        limits.directory = "/model";
        limits.bytes = bytes;
        limits.files = files;
        limits.keep_free_min = 64u << 20;
        SpillRoom room(limits, [space](const std::filesystem::path&) -> std::expected<sys::DiskSpace, std::string> {
            return *space;
        });
        struct Held {
            ClientKey client;
            std::size_t n;
        };
        std::vector<Held> held;
        std::map<std::string, std::pair<std::size_t, std::size_t>> mine;  // bytes, files by client
        std::map<std::string, ClientKey> keys;
        std::size_t writing = 0;
        for (int step = 0; step < 400 && !HasFailure(); ++step) {
            SCOPED_TRACE(fmt::format("step {}", step));
            const auto what = draw(10);
            if (what < 5) {
                const auto client = client_of(boost::asio::ip::make_address(addresses[draw(addresses.size())]));
                const std::size_t n = 1 + draw(bytes / 2);
                const auto key = to_string(client);
                keys[key] = client;
                std::size_t total_bytes = 0;
                std::size_t total_files = 0;
                std::map<std::string, std::pair<ClientKey, std::size_t>> held_bytes;
                std::map<std::string, std::pair<ClientKey, std::size_t>> held_files;
                for (const auto& [k, v] : mine) {
                    total_bytes += v.first;
                    total_files += v.second;
                    held_bytes[k] = {keys[k], v.first};
                    held_files[k] = {keys[k], v.second};
                }
                const std::uint64_t keep = std::max<std::uint64_t>(space->size / 10, limits.keep_free_min);
                const bool fits = total_files + 1 <= files && total_bytes + n <= bytes &&
                                  space->free >= keep + writing + n &&
                                  within_every_share(held_files, client, 1, files) &&
                                  within_every_share(held_bytes, client, n, bytes);
                const bool took = room.take(client, n).has_value();
                ASSERT_EQ(took, fits) << key << " asked " << n;
                if (took) {
                    held.push_back({client, n});
                    mine[key].first += n;
                    mine[key].second += 1;
                    writing += n;
                }
            } else if (what < 7 && writing > 0) {
                const std::size_t n = 1 + draw(writing);
                room.written(n);
                writing -= n;
            } else if (what < 9 && !held.empty()) {
                const auto at = draw(held.size());
                const auto gone = held[at];
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
                room.give(gone.client, gone.n);
                mine[to_string(gone.client)].first -= gone.n;
                mine[to_string(gone.client)].second -= 1;
            } else {
                // The rest of the system writes and frees.
                space->free = (64u << 20) + draw(16u << 10);
            }
            std::size_t sum_bytes = 0;
            std::size_t sum_files = 0;
            for (const auto& h : held) {
                sum_bytes += h.n;
                ++sum_files;
            }
            ASSERT_EQ(room.held(), sum_bytes);
            ASSERT_EQ(room.files(), sum_files);
            ASSERT_LE(room.held(), bytes);
            ASSERT_LE(room.files(), files);
        }
        room.written(writing);
        for (const auto& h : held) room.give(h.client, h.n);
        EXPECT_EQ(room.held(), 0u);
        EXPECT_EQ(room.files(), 0u);
    }
}

}  // namespace
}  // namespace corvane::web::http
