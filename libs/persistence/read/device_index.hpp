#pragma once
// The device list's keys and searched texts held in memory for one reader
// connection, so that a page, a list or a count is one pass over compact
// entries (or a binary search in a kept order) instead of a scan of three
// joined tables with a sort. The index lowers the texts as SQLite's lower()
// does (ASCII letters, byte by byte) and then only compares bytes: contains
// for LIKE '%text%' (valid UTF-8 on both sides), equality for NOCASE tags,
// and byte order for BINARY keys.

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/records/requests.hpp"

namespace corvane::persistence::sqlite::read {

// What one device row of the list gives, as stored (NULL texts empty).
struct IndexedDevice {
    std::int64_t id = 0;
    std::int64_t last_seen_ms = 0;
    std::int64_t reachable = 0;
    bool named = false;  // display_name is not NULL
    std::string_view display;
    std::string_view mac;
    std::string_view address;    // of the current address
    std::string_view interface;  // of the current address
    std::string_view vendor;     // the vendor key, already lower-cased
    std::string_view role;
    std::string_view level;  // monitoring_level
};

class DeviceIndex {
public:
    void add(const IndexedDevice& device);
    // A tag of a device added before.
    void add_tag(std::int64_t device_id, std::string_view tag);
    void finish();

    // Every text is valid UTF-8 without NUL: byte tests then answer as
    // LIKE and NOCASE do.
    bool searchable() const { return searchable_; }
    std::size_t size() const { return entries_.size(); }

    struct Query {
        records::DeviceSort sort = records::DeviceSort::last_seen;
        // Already ASCII-lowered, as the LIKE patterns hold them.
        std::optional<std::string> search;
        std::optional<std::string> vendor;
        std::optional<std::string> tag;
        std::optional<std::int64_t> reachable;
        std::optional<std::string_view> level;
        std::optional<std::string_view> role;
        // Rows strictly after this position of the order: the key (text
        // sorts), the number (state) and the last-seen time and id.
        struct After {
            std::string key;
            std::int64_t number = 0;
            std::int64_t last_seen_ms = 0;
            std::int64_t id = 0;
        };
        std::optional<After> after;
        std::size_t limit = 0;
    };
    struct Selected {
        std::int64_t id = 0;
        std::string name_key;
        std::string vendor_key;
    };
    struct Result {
        std::vector<Selected> rows;
        // Matches of the filter, the cursor left aside.
        std::uint64_t total = 0;
    };
    Result select(const Query& query);

    // The inventory totals over every device.
    struct Totals {
        std::uint64_t total = 0;
        std::uint64_t online = 0;
        std::uint64_t critical = 0;
        std::uint64_t unassigned = 0;
        std::uint64_t infrastructure = 0;
    };
    const Totals& totals() const { return totals_; }

private:
    struct Text {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    struct Entry {
        std::int64_t id = 0;
        std::int64_t last_seen_ms = 0;
        std::int64_t reachable = 0;
        Text display;
        Text mac;
        Text address;
        Text interface;
        std::uint32_t vendor = 0;
        std::uint32_t role = 0;
        std::uint32_t level = 0;
        std::uint32_t tags_begin = 0;
        std::uint32_t tags_end = 0;
        bool named = false;
    };

    // Kept as lower() gives it.
    Text store(std::string_view text);
    std::string_view view(Text text) const { return {arena_.data() + text.offset, text.size}; }
    std::uint32_t intern(std::string_view text);
    std::string_view name_key(const Entry& e) const { return view(e.named ? e.display : e.mac); }
    bool matches(const Entry& e, const Query& query) const;
    const std::vector<std::uint32_t>& order(records::DeviceSort sort);

    std::string arena_;
    std::vector<Entry> entries_;
    std::unordered_map<std::int64_t, std::uint32_t> slot_of_;
    std::vector<std::pair<std::uint32_t, Text>> pending_tags_;
    std::vector<Text> tags_;
    std::vector<std::string> interned_;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> interned_ids_;
    // Byte-order rank of every interned text.
    std::vector<std::uint32_t> rank_;
    std::array<std::vector<std::uint32_t>, 5> orders_;
    std::array<bool, 5> ordered_{};
    Totals totals_;
    bool searchable_ = true;
};

// Whether a filter text can be tested by bytes (see DeviceIndex): valid
// UTF-8 without NUL, and none of U+FFFD to U+FFFF, which SQLite reads alike.
bool byte_testable(std::string_view text);

}  // namespace corvane::persistence::sqlite::read
