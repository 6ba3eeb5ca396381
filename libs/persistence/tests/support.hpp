#pragma once
// Fixtures of the store tests: the sqlite3 command-line tool as an
// independent reader of the files, and a sqlite3 kept running to hold locks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/collector/scan_run.hpp"
#include "libs/persistence/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::persistence::test_support {

// A private scratch directory of the test support, made in the constructor
// (which throws when it cannot be made, failing the test).
class TempDir {
public:
    TempDir();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

private:
    corvane::test_support::TempDir dir_;
};

struct Output {
    int status = -1;  // exit status, or -1 when killed, timed out or not started
    std::string out;
};

// The test support's run_program with `input` on standard input and a time
// limit of `limit_secs`.
Output run_program(const std::vector<std::string>& argv, const std::string& input = "", int limit_secs = 60);

// sqlite3 FILE SQL, the output without trailing blanks; fails the test on a
// non-zero exit.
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

// A store in a scratch directory whose clock reads `now`, and the sqlite3
// tool on its file.
struct StoreFile {
    explicit StoreFile(std::optional<records::RetentionPolicy> policy = std::nullopt,
                       std::uint64_t start_ms = 1'700'000'000'000);
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;
    std::string sql(const std::string& query) const { return sqlite3_cli(path, query); }

    TempDir dir;
    std::filesystem::path path;
    std::uint64_t now;
    sqlite::SqliteStore store;
};

// Scan runs for the recording tests: an ARP sighting, and a run of
// `collector` on `interface` that finished at `finished_ms` (started 1 s
// earlier, or at 0).
collector::ArpObservation arp_sighting(const std::string& interface, const std::string& ipv4, const std::string& mac);
collector::ScanRun scan_run(const std::string& interface, std::uint64_t finished_ms,
                            std::vector<collector::Observation> observations,
                            std::vector<collector::CollectionIssue> issues = {},
                            collector::CollectorKind collector = collector::CollectorKind::arp);
// 02:00:00:xx:xx:xx with the index in the low bytes, and 10.x.y.z.
std::string test_mac(std::uint32_t index);
std::string test_ipv4(std::uint32_t index);

}  // namespace corvane::persistence::test_support
