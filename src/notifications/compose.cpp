// The three event messages and the small text helpers behind them.
#include <fmt/format.h>

#include "libs/json/record.hpp"
#include "libs/json/writer.hpp"
#include "src/notifications/channels.hpp"
#include "src/notifications/detail.hpp"

namespace corvane::notifications {
namespace {

// Deliveries never carry device labels, whatever the record holds.
records::EventRecord without_labels(const records::EventRecord& event) {
    // Works on a copy, so the caller's record keeps its labels. email_body and webhook_body
    // serialise the whole record and therefore go through here; telegram_text picks its fields one
    // by one.
    records::EventRecord copy = event;
    copy.device_name.reset();
    copy.device_mac_address.reset();
    return copy;
}

// Changes a to z without asking the locale: "warning" becomes "WARNING", and the bytes of
// multi-byte characters stay as they are.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

namespace detail {

std::size_t utf8_scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx and are skipped, so a character counts once,
        // at its first byte: "é" is C3 A9 and counts 1.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace detail

std::string email_subject(const records::EventRecord& event) {
    return fmt::format("Corvane {} event: {}", event.severity, event.kind);
}

std::string email_body(const records::EventRecord& event) { return json::to_pretty(without_labels(event)); }

std::string webhook_body(const records::EventRecord& event) {
    // Doubled braces are fmt's escape for literal ones. The event is already JSON and goes in
    // unquoted.
    return fmt::format("{{\"version\":1,\"event\":{}}}", json::to_compact(without_labels(event)));
}

std::string telegram_text(const records::EventRecord& event) {
    const std::string device = event.device_id ? std::to_string(*event.device_id) : std::string("-");
    std::string text = fmt::format("Corvane {} event\n\nKind: {}\nDevice: {}\nOccurred at: {} ms\nDetails: {}",
                                   upper_ascii(event.severity), event.kind, device, event.occurred_at_ms,
                                   json::to_compact(event.details));
    return fit_telegram_text(std::move(text));
}

std::string fit_telegram_text(std::string text) {
    if (detail::utf8_scalar_count(text) <= telegram_text_limit) return text;
    constexpr std::string_view marker = "\n\u2026 truncated";
    // The marker has 12 characters (line break, ellipsis, space, nine letters), so keep is 4096 -
    // 12 = 4084 and a cut text ends exactly at the limit.
    const std::size_t keep = telegram_text_limit - detail::utf8_scalar_count(marker);
    std::size_t scalars = 0;
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            // Stops at the first byte of character 4085, so character 4084 keeps its continuation
            // bytes and the cut falls between characters.
            if (scalars == keep) break;
            ++scalars;
        }
    }
    text.resize(at);
    text += marker;
    return text;
}

}  // namespace corvane::notifications
