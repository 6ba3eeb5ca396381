/*
 * Builds the databases, MIB libraries and backup sets that the backup tests work on, and observes
 * the results. Programs are run through one function that captures output and exit state; the
 * SQLite and hashing helpers use it to call sqlite3 and sha256sum, so those checks do not lean on
 * the code under test. make_set is the exception: it creates the files with the plain helpers,
 * then uses the backup library's own functions to describe them and to write the manifest and
 * checksums. Modes are set explicitly throughout, so the umask does not affect them.
 */
#include "libs/backup/tests/support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "libs/backup/primitives.hpp"

namespace corvane::backup::test_support {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so it needs
// the string's own writable buffer, and path_ is set only once the directory exists.
Scratch::Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvane-backup-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Scratch::~Scratch() {
    if (path_.empty()) return;
    // Errors are discarded, since a destructor must not throw and a failed cleanup should not hide
    // a test's result.
    std::error_code ignored;
    // Chmod first so a test's 0000 directory cannot keep its tree.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms(0700), ignored);
    fs::remove_all(path_, ignored);
}

std::string RunResult::describe() const {
    return (signal != 0 ? fmt::format("signal {}", signal) : fmt::format("exit status {}", exit_status)) + ": " + err;
}

// Runs a program found through PATH, without a shell, and collects both output streams until they
// close. A program that cannot be started shows up as exit status 127, not as an exception.
RunResult run(const std::vector<std::string>& argv) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes on
    // 1 and 2 lack that flag and stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // Standard input reads as empty, so a program that asks for input cannot hang the test.
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp requires the array to end with a null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult r;
    // Both pipes are watched together. Reading one to its end first could deadlock: the child
    // would block on the other once its buffer was full.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe arrives as a hang-up in revents even without POLLIN; the read below
            // then returns 0 and retires it.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores entries with a negative descriptor, so the other pipe can go on
                // alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    // Reaps the child after its output has ended, trying again if a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

RunResult run_shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }

// Wraps the text in single quotes and writes each inner quote as '\'', so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool installed(const std::string& program) { return run_shell("command -v " + shell_quote(program)).ok(); }

// Some tests read a database while another process commits to it: sqlite3
// waits for the writer's lock as the store's connections do (5 s) instead of
// failing with "database is locked".
std::string sqlite(const fs::path& database, const std::string& sql) {
    auto r = run({"sqlite3", "-cmd", ".timeout 5000", "-batch", database.native(), sql});
    // A failure is recorded but does not stop the caller, which still gets whatever was printed.
    // sqlite3 ends each row with a newline, hence expected values such as "ok\n".
    EXPECT_TRUE(r.ok()) << r.describe();
    return r.out;
}

// The path must not hold such a database yet, since CREATE TABLE would fail. The label tells
// databases apart, both by query and by hash; mode 0600 is what the restore demands of a live
// database.
void make_database(const fs::path& path, const std::string& label, int version) {
    sqlite(path,
           fmt::format("CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL);"
                       "INSERT INTO schema_migrations VALUES({}, 1);"
                       "CREATE TABLE note(label TEXT NOT NULL); INSERT INTO note VALUES('{}');",
                       version, label));
    fs::permissions(path, fs::perms(0600));
}

std::string sha256_of(const fs::path& path) {
    auto r = run({"sha256sum", path.native()});
    if (!r.ok()) throw std::runtime_error("sha256sum failed: " + r.describe());
    // sha256sum prints the 64 hex digits followed by the file name, which is cut off here.
    return r.out.substr(0, 64);
}

// The inner block closes the stream, and so writes out its buffer, before the mode is changed.
void write_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + path.native());
    }
    fs::permissions(path, mode);
}

// Creates one level only, so parents must come first. A directory that already exists is kept and
// just gets the mode.
void make_dir(const fs::path& path, fs::perms mode) {
    fs::create_directory(path);
    fs::permissions(path, mode);
}

// A file that cannot be opened yields an empty string, not an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string bundle_manifest_text(const std::string& digest) {
    return fmt::format("{{\"version\":1,\"bundle_sha256\":\"{}\",\"files\":[]}}\n", digest);
}

std::string digest_of_letter(char c) { return std::string(64, c); }

// Lays out sha256/<digest>/manifest.json beside sources/0000, sources/0001 and so on, numbered in
// the order given. The same layout serves for the installed library and for the one inside a set.
void make_library(const fs::path& library, const std::vector<BundleSpec>& bundles) {
    make_dir(library);
    make_dir(library / "sha256");
    for (const auto& b : bundles) {
        fs::path dir = library / "sha256" / b.digest;
        make_dir(dir);
        write_file(dir / "manifest.json", bundle_manifest_text(b.digest));
        make_dir(dir / "sources");
        for (std::size_t i = 0; i < b.sources.size(); ++i)
            write_file(dir / "sources" / fmt::format("{:04}", i), b.sources[i]);
    }
}

// The files must be in place before inspect_file describes them, and the manifest returned is the
// same one that is written to the set, so tests can compare results with it.
BackupManifest make_set(const fs::path& set, const fs::path& database, const std::vector<BundleSpec>& bundles) {
    make_dir(set);
    fs::copy_file(database, set / "corvane.db");
    fs::permissions(set / "corvane.db", fs::perms(0600));
    BackupManifest m;
    m.created_at_ms = 1'700'000'000'000;
    m.database = *inspect_file(set, "corvane.db", database_byte_limit);
    std::vector<BundleSpec> sorted = bundles;
    // Puts the manifest's bundles in digest order whatever order the caller used; tests index them
    // on that basis.
    std::ranges::sort(sorted, {}, &BundleSpec::digest);
    // Without bundles the set gets no mibs directory at all.
    if (!sorted.empty()) {
        make_library(set / "mibs", sorted);
        for (const auto& b : sorted) {
            BackupBundle bundle{b.digest, {}};
            std::string base = "mibs/sha256/" + b.digest;
            // The bundle's manifest is always files[0], followed by the sources by number, with
            // paths relative to the set.
            bundle.files.push_back(*inspect_file(set, base + "/manifest.json", small_file_byte_limit));
            for (std::size_t i = 0; i < b.sources.size(); ++i)
                bundle.files.push_back(
                    *inspect_file(set, fmt::format("{}/sources/{:04}", base, i), small_file_byte_limit));
            m.mib_bundles.push_back(std::move(bundle));
        }
    }
    if (auto w = write_json_file(set / "backup-manifest.json", m); !w) throw std::runtime_error(w.error().message());
    if (auto w = write_checksums(set, m); !w) throw std::runtime_error(w.error().message());
    return m;
}

// Describes a tree as sorted text for comparison, for example "sources/0000 600 0:0 6" for path,
// octal mode, owner and size. Contents are not part of it. A name in skip is left out at any
// depth, though the entries below a skipped directory are still listed.
std::string listing(const fs::path& root, const std::vector<std::string>& skip) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), root).native();
        if (std::ranges::find(skip, it->path().filename().native()) != skip.end()) continue;
        // lstat describes a symbolic link itself and not its target; whatever is not a regular
        // file shows "-" for its size.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        lines.push_back(fmt::format("{} {:o} {}:{} {}", relative, st.st_mode & 07777, st.st_uid, st.st_gid,
                                    S_ISREG(st.st_mode) ? std::to_string(st.st_size) : "-"));
    }
    // Directory iteration has no fixed order, so unsorted listings of the same tree could differ.
    std::ranges::sort(lines);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace corvane::backup::test_support
