#pragma once
// `corvane-web init-admin`: the administrator's password, typed twice on the
// controlling terminal without echo or given as one line on standard input,
// handed to the credential writer.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::web {

inline constexpr std::size_t password_stdin_limit = 1'026;  // 1,024 bytes and a CR LF

struct AdminInitIo {
    int input = 0;                      // read with --password-stdin
    std::FILE* out = stdout;            // the success line
    const char* terminal = "/dev/tty";  // the prompts otherwise
};

// The password from at most 1,026 bytes of `fd`: one trailing LF (and a CR
// before it) removed, any other line break refused.
[[nodiscard]] std::expected<std::string, std::string> read_password_input(int fd);

// The whole command; the error is the message the program prints.
[[nodiscard]] std::expected<void, std::string> initialize_admin(const std::filesystem::path& auth_file,
                                                                std::string_view username, bool force,
                                                                bool password_stdin, const AdminInitIo& io = {});

}  // namespace corvane::web
