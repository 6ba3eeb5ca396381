/*
 * Obtains the administrator's password and hands it to auth::initialize together with the path of
 * the credential file. initialize_admin picks the source: read_password_input takes the password
 * from a descriptor, while password_from_terminal calls prompt_hidden twice and compares the
 * answers. Either way the result is the text or a message for the user. A prompt depends on order:
 * the signal handlers go in before the echo goes off and come out after it is back.
 */
#include "web/identity/admin_init.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/utf8.hpp"
#include "web/core/auth.hpp"

namespace corvane::web {
namespace {

constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";
// A terminal line longer than this is cut; the writer refuses it as too long.
constexpr std::size_t terminal_line_limit = 4'096;

// Overwrites a secret before its memory is given back.
void wipe(std::string& s) {
    // Writes through a volatile pointer count as observable, so the optimizer may not drop them
    // although the string is about to be freed. The loop must come before clear(), which sets the
    // size to 0.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// Holds a secret for one scope and wipes it on every return from there. Copying is deleted because
// a copy would be a second secret to look after.
struct Wiped {
    std::string value;
    Wiped() = default;
    explicit Wiped(std::string v) : value(std::move(v)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe(value); }
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    // One write may take only part of the bytes: if 10 of the 24 in the first prompt go out, the
    // next round sends the remaining 14.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sys::last_os_error_text());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The number of the last signal caught during a prompt, 0 for none. Being one global, it serves
// one prompt at a time.
volatile std::sig_atomic_t prompt_signal = 0;

extern "C" void note_prompt_signal(int signal) { prompt_signal = signal; }

// While a prompt has the echo off, a Ctrl-C (or a hang-up or kill) only ends
// the read: the echo is put back first and the signal raised again, so the
// shell is not left typing blind.
class PromptSignals {
public:
    PromptSignals() {
        prompt_signal = 0;
        struct sigaction note {};
        note.sa_handler = note_prompt_signal;
        sigemptyset(&note.sa_mask);
        note.sa_flags = 0;  // no SA_RESTART: the read must return
        for (std::size_t i = 0; i < signals_.size(); ++i) {
            ::sigaction(signals_[i], nullptr, &saved_[i]);
            // An ignored signal stays ignored.
            installed_[i] = saved_[i].sa_handler != SIG_IGN && ::sigaction(signals_[i], &note, nullptr) == 0;
        }
    }
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;
    ~PromptSignals() { restore(); }

    // Each flag is cleared as its handler is put back, so the destructor has nothing left to do
    // after an explicit call.
    void restore() {
        for (std::size_t i = 0; i < signals_.size(); ++i)
            if (std::exchange(installed_[i], false)) ::sigaction(signals_[i], &saved_[i], nullptr);
    }

private:
    // The three arrays share an index: saved_[i] and installed_[i] belong to signals_[i].
    static constexpr std::array<int, 4> signals_{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    std::array<struct sigaction, 4> saved_{};
    std::array<bool, 4> installed_{};
};

// One line from the terminal with its echo switched off; the echo comes back
// on every way out.
std::expected<std::string, std::string> prompt_hidden(int tty, std::string_view prompt) {
    if (auto w = write_all(tty, prompt); !w) return std::unexpected(w.error());
    termios saved{};
    if (::tcgetattr(tty, &saved) != 0) return std::unexpected(sys::last_os_error_text());
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The user's Enter is still echoed, so the next output starts on a new line.
    quiet.c_lflag |= ECHONL;
    // Must come before the echo goes off; otherwise a Ctrl-C in between would end the program with
    // the terminal still silent.
    PromptSignals signals;
    // TCSAFLUSH also discards input not yet read, so keys typed ahead of a prompt do not become
    // part of its answer.
    if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) return std::unexpected(sys::last_os_error_text());
    std::string line;
    std::optional<std::string> failure;
    while (true) {
        char c = 0;
        const ssize_t n = ::read(tty, &c, 1);
        if (n < 0) {
            // A signal other than the four noted ones can interrupt the read too; then the prompt
            // simply goes on.
            if (errno == EINTR && prompt_signal == 0) continue;
            failure = errno == EINTR ? std::string("interrupted") : sys::last_os_error_text();
            break;
        }
        if (n == 0 || c == '\n') break;
        // Characters past the limit are still read up to the newline but dropped, so they do not
        // spill into the next answer.
        if (line.size() < terminal_line_limit) line.push_back(c);
    }
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    if (const int caught = prompt_signal; caught != 0) {
        wipe(line);
        // The earlier handlers must be back before raise, or the signal would only be noted again.
        // The return below is reached when the signal does not end the process.
        signals.restore();
        ::raise(caught);
        return std::unexpected(std::string("interrupted"));
    }
    if (failure) {
        wipe(line);
        return std::unexpected(*failure);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::is_valid_utf8(line)) {
        wipe(line);
        return std::unexpected(std::string(not_utf8));
    }
    return line;
}

std::expected<std::string, std::string> password_from_terminal(const char* terminal) {
    sys::UniqueFd tty(::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) return std::unexpected(sys::last_os_error_text());
    auto first = prompt_hidden(tty.get(), "Administrator password: ");
    if (!first) return std::unexpected(first.error());
    Wiped password(std::move(*first));
    auto second = prompt_hidden(tty.get(), "Confirm administrator password: ");
    if (!second) return std::unexpected(second.error());
    Wiped confirmation(std::move(*second));
    if (password.value != confirmation.value) return std::unexpected("password confirmation does not match");
    return std::exchange(password.value, std::string());
}

}  // namespace

std::expected<std::string, std::string> read_password_input(int fd) {
    // Allocated at full size once, so the reads fill one buffer that never has to grow.
    std::string bytes(password_stdin_limit, '\0');
    std::size_t got = 0;
    // Bytes past the limit stay unread.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string why = sys::last_os_error_text();
            wipe(bytes);
            return std::unexpected(fmt::format("could not read administrator password: {}", why));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (!text::is_valid_utf8(bytes)) {
        wipe(bytes);
        return std::unexpected(fmt::format("could not read administrator password: {}", not_utf8));
    }
    // "secret\r\n" and "secret\n" both give "secret". A CR without an LF after it is kept here and
    // refused by the check below, as is the first LF of "secret\n\n".
    if (bytes.ends_with('\n')) {
        bytes.pop_back();
        if (bytes.ends_with('\r')) bytes.pop_back();
    }
    if (bytes.find_first_of("\r\n") != std::string::npos) {
        wipe(bytes);
        return std::unexpected("administrator password input must contain exactly one line");
    }
    return bytes;
}

std::expected<void, std::string> initialize_admin(const std::filesystem::path& auth_file, std::string_view username,
                                                  bool force, bool password_stdin, const AdminInitIo& io) {
    auto password = password_stdin ? read_password_input(io.input) : password_from_terminal(io.terminal);
    if (!password) return std::unexpected(password.error());
    Wiped secret(std::move(*password));
    if (auto r = auth::initialize(auth_file, username, secret.value, force); !r) return std::unexpected(r.error());
    fmt::print(io.out, "Initialized administrator credentials at {}\n", text::lossy_utf8(auth_file.native()));
    std::fflush(io.out);
    return {};
}

}  // namespace corvane::web
