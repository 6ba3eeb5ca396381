#pragma once
// The notification delivery queue: the deliveries due now and the outcomes
// the dispatcher reports back, with their retry schedule.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite {

// "email", "telegram" or "webhook"; else "unsupported notification channel".
StoreResult<void> validate_notification_channel(std::string_view channel);

// Trimmed, at most 512 bytes cut at a character boundary;
// "notification delivery failed" when nothing is left.
std::string bounded_error(std::string_view text);

// The text of a failure as it is stored: its words, without anything that
// can carry an address or a credential (URLs, paths, header values, tokens,
// e-mail addresses, the word after "bearer", "token", "password" and the
// like; "host unreachable" stays), then bounded.
std::string stored_delivery_error(std::string_view text);

// 60,000 ms doubled per earlier attempt, at most 2^8 times.
std::uint64_t retry_delay_ms(std::int64_t attempts_before);

StoreResult<void> mark_notification_delivered(Connection& db, std::int64_t event_id, std::string_view channel,
                                              std::uint64_t now_ms);
StoreResult<void> mark_notification_failed(Connection& db, std::int64_t event_id, std::string_view channel,
                                           std::uint64_t now_ms, std::string_view error);

}  // namespace corvane::persistence::sqlite
