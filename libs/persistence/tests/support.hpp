#pragma once
// Small fixtures for the store tests: a private temporary directory and the
// sqlite3 command-line tool as an independent reader of the files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::persistence::testing {

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct Output {
    int status = -1;  // exit status, or -1 when killed or not started
    std::string out;
};

// Runs `argv` with stdin from `input`, waits at most `limit_secs` (killing it
// then) and returns its exit status and standard output.
Output run_program(const std::vector<std::string>& argv, const std::string& input = "", int limit_secs = 60);

// sqlite3 FILE SQL, the trimmed output; fails the test on a non-zero exit.
std::string sqlite3_cli(const std::filesystem::path& file, const std::string& sql);

// A background program whose standard input stays open until stop().
class Background {
public:
    explicit Background(const std::vector<std::string>& argv);
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background();
    // Writes to its standard input.
    void send(const std::string& text);
    // Closes its standard input and waits for it.
    void stop();
    // Reads standard output until `marker` shows up (false at end of output).
    bool wait_for(const std::string& marker);

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string seen_;
};

std::uint32_t file_mode(const std::filesystem::path& path);

}  // namespace corvane::persistence::testing
