// Backup set figures for databases of 128 and 512 MiB (or the sizes given in
// MiB as arguments) while a sqlite3 process commits one row per transaction:
// online copy, hashing, MIB library copy, verification, whole creation, and
// the offline restore. Works under $TMPDIR (or /tmp); needs sqlite3.
//
//   backup_set_bench [MiB ...]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/backup/create.hpp"
#include "libs/backup/restore/restore.hpp"
#include "libs/backup/verify.hpp"
#include "libs/persistence/backup.hpp"
#include "libs/persistence/store.hpp"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// For each size, main makes a fresh directory, and run builds a database and a library in it and
// then times the backup steps in a fixed order. Later steps read what earlier ones left: the hash
// reads the copied file, verification and restore read the finished set. The sqlite3 tool, started
// through sh and Writer, fills the database and keeps changing it, and its process must be gone
// before the database is checkpointed and restored. A failed step ends the program with status 1.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string quoted(const fs::path& p) {
    std::string out = "'";
    // A quote in the path closes the quoted string, adds an escaped quote and opens the string
    // again, so a'b becomes 'a'\''b' and the shell still sees one word.
    for (char c : p.native()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

template <class F>
double seconds(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "backup_set_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class R>
void check(const R& r, const char* what) {
    if (!r) fail(fmt::format("{}: {}", what, r.error().message()));
}

// A library of 16 bundles of 8 sources of 64 KiB.
void make_library(const fs::path& library) {
    fs::create_directories(library / "sha256");
    for (int b = 0; b < 16; ++b) {
        // One hex digit repeated 64 times gives each bundle a distinct name in the form of a
        // SHA-256; it is not the hash of any content here.
        std::string digest(64, "0123456789abcdef"[b]);
        fs::path dir = library / "sha256" / digest;
        fs::create_directories(dir / "sources");
        std::ofstream(dir / "manifest.json") << fmt::format("{{\"version\":1,\"bundle_sha256\":\"{}\"}}\n", digest);
        for (int s = 0; s < 8; ++s) std::ofstream(dir / "sources" / fmt::format("{:04}", s)) << std::string(65536, 'm');
    }
    // The iterator visits what lies below library but not library itself, which is why its own
    // mode is set separately.
    for (const auto& e : fs::recursive_directory_iterator(library))
        fs::permissions(e.path(), e.is_directory() ? fs::perms(0700) : fs::perms(0600));
    fs::permissions(library, fs::perms(0700));
}

class Writer {
public:
    Writer(const fs::path& db, const fs::path& script) {
        {
            std::ofstream out(script);
            // With -bail the first error ends the writer, so it waits up to 10 seconds for a lock
            // instead of failing at once.
            out << ".timeout 10000\n";
            for (int i = 0; i < 1'000'000; ++i)
                out << "BEGIN IMMEDIATE; INSERT INTO bench_rows(payload) VALUES(randomblob(1000)); COMMIT;\n";
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            int in = ::open(script.c_str(), O_RDONLY);
            ::dup2(in, 0);
            ::execlp("sqlite3", "sqlite3", "-bail", db.c_str(), nullptr);
            ::_exit(127);
        }
    }
    // The child is killed wherever it is in the script; SQLite rolls back an unfinished
    // transaction at the next open. Waiting for it ensures that it no longer holds the database.
    ~Writer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

void run(const fs::path& work, unsigned mib) {
    fs::path var = work / "var";
    fs::create_directories(var);
    fs::permissions(var, fs::perms(0700));
    fs::path db = var / "corvane.db";
    {
        auto store = persistence::sqlite::SqliteStore::open_internal(db);
        check(store, "open store");
    }
    // Fill to the size with 4000-byte blobs, then the table the writer uses.
    if (!sh(fmt::format("sqlite3 {} 'CREATE TABLE bench_fill(b BLOB); CREATE TABLE bench_rows(payload BLOB);"
                        " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})"
                        " INSERT INTO bench_fill SELECT randomblob(4000) FROM n;' >/dev/null",
                        quoted(db), static_cast<unsigned long long>(mib) * 1024 * 1024 / 4100)))
        fail("filling the database");
    make_library(var / "mibs");

    double copy = 0, hash = 0, mib_copy = 0, verify = 0, create = 0;
    fs::path set = work / "backups" / "set";
    {
        // The writer lives until the end of this block, so all five steps timed inside compete
        // with its commits.
        Writer writer(db, work / "writer.sql");
        ::usleep(200'000);
        auto reader = persistence::sqlite::SqliteReader::open(db);
        check(reader, "open reader");
        fs::create_directories(work / "scratch");
        copy = seconds([&] {
            check(persistence::sqlite::backup_connection(reader->connection(), work / "scratch" / "copy.db"),
                  "online copy");
        });
        hash = seconds(
            [&] { check(backup::inspect_file(work / "scratch", "copy.db", backup::database_byte_limit), "hash"); });
        fs::create_directories(work / "scratch" / "pending");
        mib_copy =
            seconds([&] { check(backup::copy_mib_library(var / "mibs", work / "scratch" / "pending"), "MIB copy"); });
        auto own_reader = persistence::sqlite::SqliteReader::open(db);
        check(own_reader, "open reader");
        create =
            seconds([&] { check(backup::create_backup_set(std::move(*own_reader), var / "mibs", set), "create"); });
        verify = seconds([&] { check(backup::verify_backup_set(set), "verify"); });
    }
    // The restore needs the daemon's database closed and checkpointed.
    if (!sh(fmt::format("sqlite3 {} 'PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;' >/dev/null",
                        quoted(db))))
        fail("checkpoint");
    // The restore below names this same path as its library target, which therefore does not exist
    // when it starts.
    fs::remove_all(var / "mibs");
    backup::RestoreRequest request{set, db, var / "mibs", var / "corvane.db.rollback", work / "no.sock"};
    double restore = seconds([&] { check(backup::restore::restore_backup_set(request), "restore"); });

    // The size in brackets is that of the set's database, while the hash rate uses the earlier
    // scratch copy that was hashed; the writer may have added rows between the two.
    std::printf(
        "database %4u MiB (copy %.0f MiB): online copy %.2f s, hash %.2f s (%.0f MiB/s), MIB copy (128 files, 8 MiB) "
        "%.3f s,"
        " create %.2f s, verify %.2f s, restore %.2f s\n",
        mib, static_cast<double>(fs::file_size(set / "corvane.db")) / 1048576.0, copy, hash,
        static_cast<double>(fs::file_size(work / "scratch" / "copy.db")) / 1048576.0 / hash, mib_copy, create, verify,
        restore);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<unsigned>(std::stoul(argv[i])));
    if (sizes.empty()) sizes = {128, 512};
    const char* tmp = std::getenv("TMPDIR");
    for (unsigned mib : sizes) {
        // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X characters in
        // place, so pattern must be writable and afterwards holds the directory's path.
        std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-backup-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
        run(pattern, mib);
        fs::remove_all(pattern);
    }
    return 0;
}
