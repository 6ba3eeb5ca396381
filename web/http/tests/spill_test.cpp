// Answers moved to disk: written and read back whole, their room taken
// before any byte and given back with them, and shared among clients.

#include "web/http/spill.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace corvane::web::http {
namespace {

PeerGroup spill_client(const char* address) { return client_of(boost::asio::ip::make_address(address)); }

TEST(Spill, WrittenAndReadBackWhole) {
    auto dir = corvane::test_support::TempDir::create("web-spill");
    ASSERT_TRUE(dir);
    auto room = std::make_shared<SpillRoom>(1u << 20);
    std::string bytes(300'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    const auto a = spill_client("198.51.100.1");
    {
        auto spill = Spill::write(room, a, dir->path(), bytes);
        ASSERT_TRUE(spill) << spill.error();
        EXPECT_EQ(room->held_by(a), bytes.size());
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
}

// The room is taken before any byte: an answer it has no room for is never
// written (here the directory does not even exist), and takes nothing.
TEST(Spill, TheBoundRefusesBeforeAnyByte) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<std::pair<const char*, std::size_t>> held;  // spilled first, and kept
        const char* asker;
        std::size_t asked;
        bool written;
    };
    const std::vector<Case> cases = {
        {"past the whole bound", 1000, {}, "198.51.100.1", 1001, false},
        {"a client alone may take it all", 1000, {}, "198.51.100.1", 1000, true},
        {"another client over its share is not passed", 1000, {{"198.51.100.2", 600}}, "198.51.100.1", 500, false},
        {"within the asker's share", 1000, {{"198.51.100.2", 400}}, "198.51.100.1", 500, true},
        {"a /64 is one client", 1000, {{"2001:db8::1", 600}}, "2001:db8::2", 600, false},
    };
    auto dir = corvane::test_support::TempDir::create("web-spill-bound");
    ASSERT_TRUE(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto room = std::make_shared<SpillRoom>(c.limit);
        std::vector<std::unique_ptr<Spill>> kept;
        for (const auto& [who, n] : c.held) {
            auto spill = Spill::write(room, spill_client(who), dir->path(), std::string(n, 'k'));
            ASSERT_TRUE(spill) << spill.error();
            kept.push_back(std::move(*spill));
        }
        const auto before = room->held();
        auto spill = Spill::write(room, spill_client(c.asker), dir->path() / (c.written ? "" : "missing"),
                                  std::string(c.asked, 'a'));
        EXPECT_EQ(spill.has_value(), c.written) << (spill ? "" : spill.error());
        if (!c.written) {
            EXPECT_EQ(spill.error(), "no room on disk for the answer");
            EXPECT_EQ(room->held(), before);
        }
        spill = std::unexpected(std::string());
        kept.clear();
        EXPECT_EQ(room->held(), 0u);
    }
}

}  // namespace
}  // namespace corvane::web::http
