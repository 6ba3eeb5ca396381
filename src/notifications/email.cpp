// E-mail over SMTP: our own message text (CRLF lines, quoted-printable
// UTF-8), sent through libcurl with TLS from the start or STARTTLS required.
#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <memory>

#include "libs/collector/scan_run.hpp"
#include "libs/curl/easy.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/hex.hpp"
#include "libs/text/whitespace.hpp"
#include "src/notifications/channels.hpp"
#include "src/notifications/detail.hpp"
#include "src/notifications/email.hpp"

namespace corvane::notifications {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Text handed out by the URL API belongs to libcurl and has to be released with curl_free.
struct CurlText {
    void operator()(char* text) const { curl_free(text); }
};

// Control characters count as not plain, so a subject with a line break is base64-encoded by
// header_text and cannot start a new header line. Empty text is plain.
bool plain_ascii(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) return false;
    }
    return true;
}

// Three bytes make 24 bits, written as four letters of 6 bits each: "Man" becomes "TWFu". The
// casts to unsigned char keep bytes from 0x80 up from being sign-extended into their neighbours'
// bits.
std::string base64(std::string_view bytes) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left over gives two letters and two pads ("M" becomes "TQ=="); two bytes give three
    // letters and one pad ("Ma" becomes "TWE=").
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// A header word: as it is when plain ASCII, else one encoded word.
std::string header_text(std::string_view text) {
    // For example "é", bytes C3 A9, becomes =?UTF-8?B?w6k=?=.
    if (plain_ascii(text)) return std::string(text);
    return fmt::format("=?UTF-8?B?{}?=", base64(text));
}

// A plain name is put in quotes even when it looks harmless, because a comma in it would otherwise
// split the address list. An encoded word must stay outside quotes, where readers would not decode
// it, so that case is handled first.
std::string mailbox_header(const Mailbox& box) {
    if (box.display_name.empty()) return box.address;
    if (!plain_ascii(box.display_name)) return fmt::format("{} <{}>", header_text(box.display_name), box.address);
    std::string quoted = "\"";
    for (const char c : box.display_name) {
        // Quotes and backslashes need a backslash inside a quoted string: a"b is written as
        // "a\"b".
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return fmt::format("{} <{}>", quoted, box.address);
}

// Uses fixed English names, since strftime would follow the locale. tm_wday counts from Sunday and
// tm_mon from January, both from 0, matching the tables; time 0 gives "Thu, 01 Jan 1970 00:00:00
// +0000".
std::string rfc5322_date(std::time_t now) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[static_cast<std::size_t>(tm.tm_wday)],
                       tm.tm_mday, months[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string message_id(std::string_view sender_address) {
    std::array<unsigned char, 16> random{};
    std::string id;
    // Sixteen random bytes give 32 hex digits. If the generator fails, the time in milliseconds
    // stands in, so that the mail still goes out with an id.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) == 1) {
        for (const unsigned char b : random) {
            id += text::lower_hex_digit(b >> 4);
            id += text::lower_hex_digit(b);
        }
    } else {
        id = std::to_string(collector::unix_time_ms());
    }
    // The domain is what follows the last @. Without one, npos + 1 wraps to 0 and the whole text
    // is used.
    const auto at = sender_address.rfind('@');
    return fmt::format("<{}@{}>", id, sender_address.substr(at + 1));
}

// The part of the message not yet given to libcurl. It is a view, so the message must outlive the
// transfer.
struct Upload {
    std::string_view rest;
};

// libcurl calls this until it returns 0, which marks the end of the message. With 100,000 bytes to
// send and room for 65,536 per call, it returns 65,536, then 34,464, then 0.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& upload = *static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload.rest.size());
    std::copy_n(upload.rest.data(), n, buffer);
    upload.rest.remove_prefix(n);
    return n;
}

// Watches the relay's answers: with a user name to log in, the capability
// list that follows TLS must offer AUTH, since the client would otherwise
// send the mail without logging in.
struct AuthWatch {
    // Set when a user name is configured and cleared once AUTH has been found, after which
    // on_reply lets every line pass.
    bool need_auth = false;
    int greetings_before_tls = 1;  // "220" answers before the session is under TLS
    int greetings = 0;
    // Belongs to the current capability list; each new greeting resets it, so an offer made before
    // TLS does not count.
    bool offered = false;
    // Tells deliver_email_message that the transfer was broken off here on purpose.
    bool missing = false;
};

// Receives the relay's reply lines. Returning the full length lets the transfer go on; returning
// less makes libcurl abort it.
std::size_t on_reply(char* data, std::size_t size, std::size_t count, void* user) {
    auto& w = *static_cast<AuthWatch*>(user);
    const std::size_t length = size * count;
    const std::string_view line = text::trim_ascii(std::string_view(data, length), "\r\n");
    if (!w.need_auth) return length;
    if (line.starts_with("220")) {
        // A multi-line greeting counts once, at its last line.
        if (line.size() > 3 && line[3] == '-') return length;
        // With STARTTLS the first 220 is the relay's banner and the second its consent to start
        // TLS; with TLS from the start there is the banner alone.
        ++w.greetings;
        w.offered = false;
        return length;
    }
    // Skips capability lists sent before TLS. The length test also covers the reads of line[3] and
    // substr(4) below.
    if (w.greetings < w.greetings_before_tls || !line.starts_with("250") || line.size() < 4) return length;
    const std::string_view capability = line.substr(4);
    if (capability.size() >= 4) {
        std::string word(capability.substr(0, 4));
        for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        // The word must end after four letters, so "AUTH PLAIN" and "AUTH=LOGIN" match while
        // "AUTHX" does not.
        if (word == "AUTH" && (capability.size() == 4 || capability[4] == ' ' || capability[4] == '=')) {
            w.offered = true;
        }
    }
    // In a multi-line reply "250-" announces more lines and "250 " marks the last, so the absence
    // of AUTH is certain only here.
    if (line[3] == ' ' && !w.offered) {
        // The last line of the capability list after TLS, without AUTH.
        w.missing = true;
        return 0;
    }
    if (line[3] == ' ') w.need_auth = false;  // checked; later answers are none of ours
    return length;
}

// Adds what is known to libcurl's general text: the system error if one is set, and the relay's
// last reply code if it is a refusal. Codes below 400, such as 250 or 354, are left out because
// they do not explain a failure.
std::string smtp_failure(CURL* curl, CURLcode rc) {
    std::string text = curl_easy_strerror(rc);
    long os_error = 0;
    if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error > 0) {
        text += fmt::format(": {}", sys::os_error_text(static_cast<int>(os_error)));
    }
    long reply = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply) == CURLE_OK && reply >= 400) {
        text += fmt::format(" (relay replied {})", reply);
    }
    return text;
}

}  // namespace

// Accepts a bare address or a name followed by an address in angle brackets. The result has a
// non-empty, checked address; the display name may be empty.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    Mailbox box;
    std::string_view address = trimmed;
    // The last "<" is taken, so one inside the display name does not start the address.
    const auto open = trimmed.rfind('<');
    if (trimmed.ends_with('>') || open != std::string_view::npos) {
        // Either bracket calls for the other, and ">" must be the last character; text after it is
        // refused.
        if (open == std::string_view::npos || !trimmed.ends_with('>')) {
            return std::unexpected(std::string("unbalanced angle brackets"));
        }
        // The 2 stands for the brackets: in "Ops <abc>" the size is 9 and open is 4, so 9 - 4 - 2
        // = 3 characters are taken.
        address = trimmed.substr(open + 1, trimmed.size() - open - 2);
        std::string_view name = text::trim(trimmed.substr(0, open));
        // The outer quotes are syntax, not part of the name; mailbox_header puts them back.
        if (name.size() >= 2 && name.starts_with('"') && name.ends_with('"')) name = name.substr(1, name.size() - 2);
        if (text::contains_control(name))
            return std::unexpected(std::string("display name contains control characters"));
        box.display_name = std::string(name);
    }
    if (address.empty()) return std::unexpected(std::string("empty address"));
    // These characters would break the bracketed form that the headers and the SMTP envelope put
    // around the address.
    if (address.find_first_of("<>\"") != std::string_view::npos) {
        return std::unexpected(std::string("address contains a reserved character"));
    }
    if (!collector::valid_email_address(address)) return std::unexpected(std::string("malformed address"));
    box.address = std::string(address);
    return box;
}

// Turns any bytes into short ASCII lines with CRLF ends. Line breaks in the body remain real
// breaks; the soft breaks added by put vanish when the mail is decoded.
std::string quoted_printable(std::string_view body) {
    std::string out;
    std::size_t column = 0;
    const auto put = [&](std::string_view piece) {
        // A line may have 76 characters, and 75 leaves room for the "=" of a soft break. At column
        // 74 an escape would reach 77, so it moves to the next line whole.
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // LF and CRLF both become CRLF. A CR on its own is no line break and is written as =0D.
        if (c == '\n' || (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) {
            if (c == '\r') ++i;
            out += "\r\n";
            column = 0;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        // White space at the end of a line may be stripped on the way, so it is escaped there: "a
        // " before a line break becomes "a=20".
        const bool line_end = i + 1 == body.size() || body[i + 1] == '\n' || body[i + 1] == '\r';
        const bool literal = (u >= 33 && u <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end);
        if (literal) {
            put(std::string_view(&body[i], 1));
        } else {
            // Given to put as one piece, so a soft break cannot split the three characters.
            const std::array<char, 3> escaped{'=', text::upper_hex_digit(u >> 4), text::upper_hex_digit(u)};
            put(std::string_view(escaped.data(), escaped.size()));
        }
    }
    return out;
}

std::expected<std::string, std::string> build_message(const Mailbox& from, const std::vector<Mailbox>& to,
                                                      std::string_view subject, std::string_view body,
                                                      std::time_t now) {
    if (to.empty()) return std::unexpected(std::string("no recipients"));
    std::string recipients;
    for (const auto& box : to) {
        // Recipients after the first go on a line of their own; the leading space marks it as a
        // continuation of the To header.
        if (!recipients.empty()) recipients += ",\r\n ";
        recipients += mailbox_header(box);
    }
    std::string message;
    message += fmt::format("Date: {}\r\n", rfc5322_date(now));
    message += fmt::format("From: {}\r\n", mailbox_header(from));
    message += fmt::format("To: {}\r\n", recipients);
    message += fmt::format("Subject: {}\r\n", header_text(subject));
    message += fmt::format("Message-ID: {}\r\n", message_id(from.address));
    message += "MIME-Version: 1.0\r\n";
    message += "Content-Type: text/plain; charset=utf-8\r\n";
    message += "Content-Transfer-Encoding: quoted-printable\r\n";
    // The empty line ends the headers; without it the body would be read as more headers.
    message += "\r\n";
    message += quoted_printable(body);
    // Closes a body that lacks a final line break. With an empty body the message already ends in
    // CRLF and nothing is added.
    if (!message.ends_with("\r\n")) message += "\r\n";
    return message;
}

// Builds the URL through libcurl's URL API, so that a malformed host name is refused with
// libcurl's reason instead of being pasted into a string.
std::expected<std::string, std::string> smtp_url(const collector::EmailNotificationConfig& settings) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::unexpected(std::string("out of memory"));
    if (settings.smtp_server.empty()) return std::unexpected(std::string("empty host name"));
    // smtps starts TLS with the connection. smtp starts in plain text, and CURLOPT_USE_SSL in
    // deliver_email_message then insists on STARTTLS.
    const char* scheme = settings.tls == collector::SmtpTlsMode::implicit ? "smtps" : "smtp";
    if (curl_url_set(url.get(), CURLUPART_SCHEME, scheme, 0) != CURLUE_OK) {
        return std::unexpected(std::string("unsupported scheme"));
    }
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_HOST, settings.smtp_server.c_str(), 0);
        rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    const std::string port = std::to_string(settings.smtp_port);
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    char* text = nullptr;
    if (const CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    // Takes ownership before the copy is made, so the text is freed even if the copy throws.
    std::unique_ptr<char, CurlText> owned(text);
    return std::string(text);
}

// Parses the addresses and builds the whole message before connecting, so one bad recipient fails
// the delivery with nothing sent to the others. The transfer itself blocks until it ends or a
// timeout strikes.
Outcome deliver_email_message(const collector::EmailNotificationConfig& settings, std::string_view subject,
                              std::string_view body, const DeliveryOptions& options) {
    auto from = parse_mailbox(settings.from);
    if (!from) return std::unexpected(fmt::format("invalid sender address: {}", from.error()));
    std::vector<Mailbox> to;
    for (const auto& entry : settings.to) {
        auto box = parse_mailbox(entry);
        if (!box) return std::unexpected(fmt::format("invalid recipient address: {}", box.error()));
        to.push_back(std::move(*box));
    }
    auto message = build_message(*from, to, subject, body, std::time(nullptr));
    if (!message) return std::unexpected(fmt::format("could not build email: {}", message.error()));

    curl::global_init_once();
    auto url = smtp_url(settings);
    if (!url) return std::unexpected(fmt::format("invalid SMTP relay: {}", url.error()));
    curl::Easy curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("invalid SMTP relay: out of memory"));

    curl::List recipients;
    for (const auto& box : to) {
        // The envelope takes bare addresses in brackets, without display names. libcurl does not
        // copy this list, so it must live until the transfer is over.
        if (!curl::append(recipients, fmt::format("<{}>", box.address)))
            return std::unexpected(std::string("could not build email: out of memory"));
    }
    const std::string sender = fmt::format("<{}>", from->address);
    Upload upload{*message};
    AuthWatch watch;
    watch.need_auth = !settings.username.empty();
    // The number of 220 replies on_reply waits for before it trusts a capability list: the banner,
    // plus the answer to STARTTLS in that mode.
    watch.greetings_before_tls = settings.tls == collector::SmtpTlsMode::implicit ? 1 : 2;
    curl::TrustAnchors trust(options.ca_file);

    CURLcode rc = CURLE_OK;
    // Keeps the first error and skips the options after it, so a single check before the transfer
    // covers them all. The value's type is passed on unchanged, which is why numbers are written
    // as long.
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl.get(), option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, url->c_str());
    set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (rc == CURLE_OK) rc = trust.apply(curl.get());
    set(CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    set(CURLOPT_SERVER_RESPONSE_TIMEOUT, 10L);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, 10L);
    // Without a user name no login is set up, and on_reply lets all replies pass.
    if (!settings.username.empty()) {
        set(CURLOPT_USERNAME, settings.username.c_str());
        set(CURLOPT_PASSWORD, settings.password.c_str());
    }
    set(CURLOPT_MAIL_FROM, sender.c_str());
    set(CURLOPT_MAIL_RCPT, recipients.get());
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message->size()));
    set(CURLOPT_READFUNCTION, &on_read);
    set(CURLOPT_READDATA, &upload);
    set(CURLOPT_HEADERFUNCTION, &on_reply);
    set(CURLOPT_HEADERDATA, &watch);
    if (rc != CURLE_OK) return std::unexpected(fmt::format("invalid SMTP relay: {}", curl_easy_strerror(rc)));

    rc = curl_easy_perform(curl.get());
    // Checked before rc, because the abort from on_reply also shows up there, as a write error
    // that would hide the real reason.
    if (watch.missing) {
        return std::unexpected(std::string("SMTP delivery failed: the relay offered no authentication"));
    }
    if (rc != CURLE_OK) return std::unexpected(fmt::format("SMTP delivery failed: {}", smtp_failure(curl.get(), rc)));
    return {};
}

}  // namespace corvane::notifications
