/*
 * Holds the device list in memory and answers filtered, sorted and paged selections from it.
 * Devices are added first, then their tags, then finish() packs the tags per device and ranks the
 * interned texts; the vendor and role sorts need that ranking. Searched texts lie lowered in one
 * shared byte buffer, while vendor, role and level are kept once each and referred to by number.
 * select() takes the kept order of the wanted sort, finds the cursor's place in it by binary
 * search and walks on from there, while the total covers matches on both sides of the cursor.
 */
#include "libs/persistence/read/device_index.hpp"

#include <algorithm>
#include <numeric>

#include "libs/text/utf8.hpp"

namespace corvane::persistence::sqlite::read {

namespace {

bool plain(std::string_view text) { return text.find('\0') == std::string_view::npos && text::is_valid_utf8(text); }

bool contains(std::string_view subject, std::string_view needle) {
    return subject.find(needle) != std::string_view::npos;
}

constexpr std::array<std::string_view, 5> infrastructure_roles = {"router", "switch", "access_point", "firewall",
                                                                  "server"};

}  // namespace

// The bytes EF BF open the encodings of U+FFC0 to U+FFFF, so the test refuses somewhat more than
// U+FFFD to U+FFFF: U+FFE5 (EF BF A5) is turned away too.
bool byte_testable(std::string_view text) { return plain(text) && text.find("\xEF\xBF") == std::string_view::npos; }

DeviceIndex::Text DeviceIndex::store(std::string_view text) {
    if (!plain(text)) searchable_ = false;
    // An offset rather than a view, because the buffer may move when it grows. It has to be taken
    // before the resize: with 10 bytes held, a 4-byte text gets offset 10 and size 4.
    Text t{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(text.size())};
    arena_.resize(arena_.size() + text.size());
    std::ranges::transform(text, arena_.begin() + t.offset,
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return t;
}

// Equal texts share one number. The text is kept as given, not lowered, so role and level are
// later compared with their case.
std::uint32_t DeviceIndex::intern(std::string_view text) {
    if (auto found = interned_ids_.find(text); found != interned_ids_.end()) return found->second;
    if (!plain(text)) searchable_ = false;
    const auto id = static_cast<std::uint32_t>(interned_.size());
    interned_.emplace_back(text);
    interned_ids_.emplace(std::string(text), id);
    return id;
}

void DeviceIndex::add(const IndexedDevice& device) {
    Entry e;
    e.id = device.id;
    e.last_seen_ms = device.last_seen_ms;
    e.reachable = device.reachable;
    e.named = device.named;
    e.display = store(device.display);
    e.mac = store(device.mac);
    e.address = store(device.address);
    e.interface = store(device.interface);
    e.vendor = intern(device.vendor);
    e.role = intern(device.role);
    e.level = intern(device.level);
    // The slot is the position the entry is about to take, so it is read before push_back; add_tag
    // finds the device through it.
    slot_of_.emplace(device.id, static_cast<std::uint32_t>(entries_.size()));
    entries_.push_back(e);

    ++totals_.total;
    // Adds the stored number itself, which counts devices as long as reachable is 0 or 1.
    totals_.online += static_cast<std::uint64_t>(device.reachable);
    if (device.level == "critical") ++totals_.critical;
    if (device.role == "unassigned") ++totals_.unassigned;
    if (std::ranges::find(infrastructure_roles, device.role) != infrastructure_roles.end()) ++totals_.infrastructure;
}

void DeviceIndex::add_tag(std::int64_t device_id, std::string_view tag) {
    // Tags of devices outside the list never match anything the list shows.
    const auto slot = slot_of_.find(device_id);
    if (slot == slot_of_.end()) return;
    pending_tags_.emplace_back(slot->second, store(tag));
}

void DeviceIndex::finish() {
    // Brings the tags of one device together, so that an entry needs only a begin and an end into
    // tags_. Slots 2, 0, 2 become 0, 2, 2: entry 0 gets the range 0 to 1, entry 2 gets 1 to 3, and
    // an untagged entry keeps 0 to 0.
    std::ranges::stable_sort(pending_tags_, {}, &std::pair<std::uint32_t, Text>::first);
    tags_.reserve(pending_tags_.size());
    for (std::size_t i = 0; i < pending_tags_.size(); ++i) {
        const std::uint32_t slot = pending_tags_[i].first;
        if (i == 0 || pending_tags_[i - 1].first != slot) entries_[slot].tags_begin = static_cast<std::uint32_t>(i);
        entries_[slot].tags_end = static_cast<std::uint32_t>(i + 1);
        tags_.push_back(pending_tags_[i].second);
    }
    pending_tags_.clear();
    pending_tags_.shrink_to_fit();
    // Kept for as long as the view lasts, so no slack.
    slot_of_ = {};
    entries_.shrink_to_fit();
    arena_.shrink_to_fit();

    std::vector<std::uint32_t> by_text(interned_.size());
    std::iota(by_text.begin(), by_text.end(), 0U);
    // Sorts the numbers by their text, then inverts the result. With "switch" as 0, "firewall" as
    // 1 and "router" as 2, by_text is 1, 2, 0 and rank_ becomes 2, 0, 1. Interned texts are
    // distinct, so no two share a rank.
    std::ranges::sort(by_text, [&](std::uint32_t a, std::uint32_t b) { return interned_[a] < interned_[b]; });
    rank_.assign(interned_.size(), 0);
    for (std::size_t i = 0; i < by_text.size(); ++i) rank_[by_text[i]] = static_cast<std::uint32_t>(i);
    interned_ids_ = {};
}

// Every filter given must hold, while a search holds as soon as one text contains it. The tag
// filter compares whole lowered texts: "core" does not match the tag "core-1".
bool DeviceIndex::matches(const Entry& e, const Query& q) const {
    if (q.reachable && e.reachable != *q.reachable) return false;
    if (q.level && interned_[e.level] != *q.level) return false;
    if (q.role && interned_[e.role] != *q.role) return false;
    if (q.vendor && !contains(interned_[e.vendor], *q.vendor)) return false;
    if (q.tag) {
        bool tagged = false;
        for (std::uint32_t t = e.tags_begin; t < e.tags_end && !tagged; ++t) tagged = view(tags_[t]) == *q.tag;
        if (!tagged) return false;
    }
    if (q.search) {
        const std::string_view needle = *q.search;
        if (contains(view(e.display), needle) || contains(view(e.mac), needle) || contains(view(e.address), needle) ||
            contains(view(e.interface), needle) || contains(interned_[e.vendor], needle))
            return true;
        for (std::uint32_t t = e.tags_begin; t < e.tags_end; ++t)
            if (contains(view(tags_[t]), needle)) return true;
        return false;
    }
    return true;
}

// Every sort orders by its key, then last seen descending, then id.
const std::vector<std::uint32_t>& DeviceIndex::order(records::DeviceSort sort) {
    const auto s = static_cast<std::size_t>(sort);
    auto& out = orders_[s];
    // An order is sorted on its first request and kept from then on, so the entries and ranks must
    // be final by then, that is, after finish().
    if (ordered_[s]) return out;
    out.resize(entries_.size());
    std::iota(out.begin(), out.end(), 0U);
    auto after_time = [](const Entry& a, const Entry& b) {
        if (a.last_seen_ms != b.last_seen_ms) return a.last_seen_ms > b.last_seen_ms;
        return a.id < b.id;
    };
    auto by = [&](auto less) {
        std::ranges::sort(out, [&](std::uint32_t x, std::uint32_t y) { return less(entries_[x], entries_[y]); });
    };
    switch (sort) {
        case records::DeviceSort::last_seen: by(after_time); break;
        case records::DeviceSort::name:
            by([&](const Entry& a, const Entry& b) {
                const int c = name_key(a).compare(name_key(b));
                return c != 0 ? c < 0 : after_time(a, b);
            });
            break;
        case records::DeviceSort::vendor:
            by([&](const Entry& a, const Entry& b) {
                // Different numbers mean different texts, so the ranks decide without comparing
                // strings.
                if (a.vendor != b.vendor) return rank_[a.vendor] < rank_[b.vendor];
                return after_time(a, b);
            });
            break;
        case records::DeviceSort::state:
            by([&](const Entry& a, const Entry& b) {
                if (a.reachable != b.reachable) return a.reachable > b.reachable;
                return after_time(a, b);
            });
            break;
        case records::DeviceSort::role:
            by([&](const Entry& a, const Entry& b) {
                if (a.role != b.role) return rank_[a.role] < rank_[b.role];
                return after_time(a, b);
            });
            break;
    }
    ordered_[s] = true;
    return out;
}

DeviceIndex::Result DeviceIndex::select(const Query& q) {
    Result result;
    const auto& rows = order(q.sort);
    const bool filtered = q.search || q.vendor || q.tag || q.reachable || q.level || q.role;

    // The rows strictly after the cursor are a suffix of the order.
    std::size_t start = 0;
    if (q.after) {
        const auto& c = *q.after;
        auto time_after = [&](const Entry& e) {
            return e.last_seen_ms < c.last_seen_ms || (e.last_seen_ms == c.last_seen_ms && e.id > c.id);
        };
        // Must mirror the comparisons in order(): the binary search needs all rows not after the
        // cursor to stand before those that are. State descends, so with number 1, time 500 and id
        // 7, a row with 0 is after the cursor, and a row with 1 only if seen before 500, or at 500
        // with an id above 7. Only values are compared, so the cursor's own device may be gone.
        auto after = [&](const Entry& e) {
            switch (q.sort) {
                case records::DeviceSort::last_seen: break;
                case records::DeviceSort::name: {
                    const int k = name_key(e).compare(c.key);
                    return k > 0 || (k == 0 && time_after(e));
                }
                case records::DeviceSort::vendor: {
                    const int k = interned_[e.vendor].compare(c.key);
                    return k > 0 || (k == 0 && time_after(e));
                }
                case records::DeviceSort::role: {
                    const int k = interned_[e.role].compare(c.key);
                    return k > 0 || (k == 0 && time_after(e));
                }
                case records::DeviceSort::state:
                    return e.reachable < c.number || (e.reachable == c.number && time_after(e));
            }
            return time_after(e);
        };
        start = static_cast<std::size_t>(
            std::ranges::partition_point(rows, [&](std::uint32_t i) { return !after(entries_[i]); }) - rows.begin());
    }

    auto take = [&](const Entry& e) { result.rows.push_back({e.id, std::string(name_key(e)), interned_[e.vendor]}); };
    if (!filtered) {
        result.total = entries_.size();
        for (std::size_t i = start; i < rows.size() && result.rows.size() < q.limit; ++i) take(entries_[rows[i]]);
        return result;
    }
    // Marked by entry position, not by place in the order: the total needs all entries tested,
    // wherever the cursor stands, and the walk below looks the marks up. A limit of 0 gives a
    // total without rows.
    std::vector<char> hit(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        hit[i] = matches(entries_[i], q) ? 1 : 0;
        result.total += static_cast<std::uint64_t>(hit[i]);
    }
    for (std::size_t i = start; i < rows.size() && result.rows.size() < q.limit; ++i)
        if (hit[rows[i]] != 0) take(entries_[rows[i]]);
    return result;
}

}  // namespace corvane::persistence::sqlite::read
