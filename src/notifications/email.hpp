#pragma once
// The e-mail channel's own pieces, apart so that tests can reach them.

#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "libs/collector/config.hpp"

namespace corvane::notifications {

struct Mailbox {
    std::string display_name;  // may be empty
    std::string address;
    friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// A bare address or "Name <address>"; the failure names what is wrong and
// never repeats the text.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

// CRLF lines, at most 76 columns, "=XX" escapes, soft breaks.
std::string quoted_printable(std::string_view body);

// The whole message: Date, From, To, Subject, Message-ID, MIME headers and
// the quoted-printable body. No recipient fails.
std::expected<std::string, std::string> build_message(const Mailbox& from, const std::vector<Mailbox>& to,
                                                      std::string_view subject, std::string_view body, std::time_t now);

// "smtps://host:port" or "smtp://host:port" built by the URL parser, which
// refuses what is not a host (an unbracketed IPv6 literal, "host:port").
std::expected<std::string, std::string> smtp_url(const collector::EmailNotificationConfig& settings);

}  // namespace corvane::notifications
