/*
 * Records how a notification delivery went in notification_deliveries and turns raw failure text
 * into something short enough to store. Both outcome functions check the channel before touching
 * the database, then update the row of that event and channel unless it is already delivered; if
 * no row matches, they return an error. A failure also has its text filtered word by word and
 * bounded, and its next attempt time derived from the attempts counted so far.
 */
#include "libs/persistence/write/notifications.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "libs/sys/expected.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::persistence::sqlite {

namespace {

constexpr std::size_t max_error_bytes = 512;
constexpr std::string_view not_pending = "notification delivery was not pending";

// Length of the longest prefix of at most `limit` bytes that does not end
// inside a UTF-8 sequence.
std::size_t boundary_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[limit] exists because the text is longer than the limit. The loop tests the first byte
    // left out: a continuation byte there means the cut splits a character. With a three-byte
    // character at offsets 511 to 513 and a limit of 512, it steps back once and returns 511.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A word that can only be prose: letters (any script), or a plain number
// such as a status code, with trailing punctuation.
bool plain_word(std::string_view word) {
    // Stripping works on a local view, so the caller still stores the word as written:
    // "(refused)," is judged as "refused".
    while (!word.empty() &&
           (word.back() == ',' || word.back() == '.' || word.back() == ':' || word.back() == ';' || word.back() == ')'))
        word.remove_suffix(1);
    while (!word.empty() && word.front() == '(') word.remove_prefix(1);
    if (word.empty()) return true;
    // Bytes from 0x80 up belong to UTF-8 characters outside ASCII, so words in other scripts pass
    // undecoded. A slash, "@" or "=" inside the word fails both this test and the number test.
    bool letters = std::all_of(word.begin(), word.end(), [](char c) {
        return ascii_letter(c) || c == '-' || c == '\'' || static_cast<unsigned char>(c) >= 0x80;
    });
    bool number = word.size() <= 6 && std::all_of(word.begin(), word.end(), ascii_digit);
    // Long letter runs are as likely a token as a word.
    return (letters && word.size() <= 24) || number;
}

// Words after which the next word is a credential or an address.
bool secret_key(std::string_view word) {
    std::string w = lower(word);
    while (!w.empty() && (w.back() == ':' || w.back() == '=')) w.pop_back();
    // The whole word has to match: "Token:" is reduced to "token" and counts, "tokens" does not.
    for (std::string_view key : {"bearer", "basic", "token", "password", "passwd", "secret", "authorization", "key",
                                 "apikey", "community", "cookie"})
        if (w == key) return true;
    return false;
}

}  // namespace

StoreResult<void> validate_notification_channel(std::string_view channel) {
    if (channel == "email" || channel == "telegram" || channel == "webhook") return {};
    return std::unexpected(store_error("unsupported notification channel"));
}

std::string bounded_error(std::string_view text) {
    std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) return "notification delivery failed";
    return std::string(trimmed.substr(0, boundary_prefix(trimmed, max_error_bytes)));
}

std::string stored_delivery_error(std::string_view text) {
    std::string out;
    bool skip_next = false;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text::is_white_space(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !text::is_white_space(static_cast<unsigned char>(text[i]))) ++i;
        std::string_view word = text.substr(start, i - start);
        if (word.empty()) break;
        // In the example below, the first word sets the flag, "Bearer" is dropped and keeps it
        // set, and X is dropped and clears it.
        if (skip_next) {
            // "Authorization: Bearer X": the scheme is followed by the secret.
            skip_next = secret_key(word);
            continue;
        }
        // A header line ("Name: value") carries its value in the rest.
        if (!plain_word(word)) continue;
        // A header name ("X-Api-Key:") or a known key: its value goes too.
        bool header_name = word.size() > 1 && word.back() == ':' && word.find('-') != std::string_view::npos;
        if (header_name || secret_key(word)) {
            skip_next = true;
            continue;
        }
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
    // "POST /hook returned 500" becomes "POST returned 500". If no word survives, bounded_error
    // supplies its fixed text.
    return bounded_error(out);
}

std::uint64_t retry_delay_ms(std::int64_t attempts_before) {
    // The clamp keeps the shift between 0 and 8 whatever count is stored: 0 gives 60,000 ms, 3
    // gives 480,000, and 8 or more gives 15,360,000.
    std::int64_t exponent = std::clamp<std::int64_t>(attempts_before, 0, 8);
    return 60'000ull << exponent;
}

StoreResult<void> mark_notification_delivered(Connection& db, std::int64_t event_id, std::string_view channel,
                                              std::uint64_t now_ms) {
    CORVANE_TRY_VOID(validate_notification_channel(channel));
    CORVANE_TRY(std::int64_t now, to_i64(now_ms));
    // A failed row still qualifies. A repeated report changes no row, so the attempts and delivery
    // time first recorded stay as they are.
    CORVANE_TRY_VOID(execute(db,
                             "UPDATE notification_deliveries SET status = 'delivered', attempts = attempts + 1,"
                             " delivered_at_ms = ?3, last_error = NULL"
                             " WHERE event_id = ?1 AND channel = ?2 AND status != 'delivered'",
                             event_id, channel, now));
    if (db.changes() == 0) return std::unexpected(store_error(std::string(not_pending)));
    return {};
}

StoreResult<void> mark_notification_failed(Connection& db, std::int64_t event_id, std::string_view channel,
                                           std::uint64_t now_ms, std::string_view error) {
    CORVANE_TRY_VOID(validate_notification_channel(channel));
    std::string stored = stored_delivery_error(error);
    // Read before the update raises the count, so a first failure computes its delay from 0 and
    // waits 60,000 ms.
    CORVANE_TRY(auto attempts, query_optional(
                                   db,
                                   "SELECT attempts FROM notification_deliveries"
                                   " WHERE event_id = ?1 AND channel = ?2 AND status != 'delivered'",
                                   [](Columns& row) { return row.i64("notification attempts"); }, event_id, channel));
    if (!attempts) return std::unexpected(store_error(std::string(not_pending)));
    std::uint64_t delay = retry_delay_ms(*attempts);
    // Comparing with the maximum minus the delay detects overflow before adding; a wrapped sum
    // would give a time far in the past.
    std::uint64_t next = now_ms > std::numeric_limits<std::uint64_t>::max() - delay
                             ? std::numeric_limits<std::uint64_t>::max()
                             : now_ms + delay;
    CORVANE_TRY(std::int64_t next_signed, to_i64(next));
    CORVANE_TRY_VOID(execute(db,
                             "UPDATE notification_deliveries SET status = 'failed', attempts = attempts + 1,"
                             " next_attempt_at_ms = ?3, last_error = ?4"
                             " WHERE event_id = ?1 AND channel = ?2 AND status != 'delivered'",
                             event_id, channel, next_signed, stored));
    // The read and the update are separate statements, so the update tests the status again and
    // its change count decides the result.
    if (db.changes() == 0) return std::unexpected(store_error(std::string(not_pending)));
    return {};
}

}  // namespace corvane::persistence::sqlite
