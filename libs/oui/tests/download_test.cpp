// Downloads from a local HTTPS server (python3, with a certificate authority
// made here) that serves the Debian ieee-data files and misbehaves on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libs/oui/download.hpp"
#include "libs/oui/registry.hpp"
#include "libs/oui/tests/support.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/tls.hpp"

// Handed to posix_spawnp, so the server runs with the environment of the test process.
extern char** environ;

namespace corvane::oui {
namespace {

namespace fs = std::filesystem;
using test_support::ieee_data_dir;
using test_support::read_file;

// The server process; stopped and reaped when this goes.
class ServerProcess {
public:
    ServerProcess() = default;
    // A copy would hold the same process id, and both destructors would signal and wait for it.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { stop(); }

    // Starts the server and waits for the port it prints; 0 if it did not come up.
    int start(const std::vector<std::string>& args, const std::string& log) {
        int out[2];
        // Close-on-exec keeps the pipe's own descriptors out of the server; the copy that dup2
        // makes on its standard output does not carry the flag and stays open.
        if (pipe2(out, O_CLOEXEC) != 0) return 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        // The spawn call wants pointers to non-const characters but does not write through them.
        // They point into `args`, which outlives the call.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // While this process held the write end, a server that died early would never show as end
        // of file, and the loop below would wait out its time limit.
        close(out[1]);
        if (rc != 0) {
            // The id is not specified after a failed spawn, so it is reset to the value that
            // stop() ignores.
            pid_ = -1;
            close(out[0]);
            return 0;
        }
        std::string line;
        // Guards against a server that never comes up; not a measure of anything.
        pollfd pfd{out[0], POLLIN, 0};
        // The port may arrive in pieces, so reading goes on until a line break. Each wait is at
        // most 30 seconds; a time-out, end of file or an error ends the loop with what has come so
        // far.
        while (line.find('\n') == std::string::npos && poll(&pfd, 1, 30000) == 1) {
            char buf[64];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        // No output, or output that does not begin with a number, gives 0, which callers take as
        // not started.
        return std::atoi(line.c_str());
    }

    void stop() {
        // The guard matters beyond saving work: kill with 0 or -1 would signal a whole group of
        // processes. It also makes a second call do nothing.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        // Waits for the server to exit, so no zombie is left and its files are no longer in use on
        // return.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// One server and one temporary directory serve all the tests, held in static members. Whatever
// cannot be set up leaves a reason in skip_reason_, and each test is then skipped, not failed.
class DownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(fs::path(ieee_data_dir) / "oui.csv")) {
            skip_reason_ = "ieee-data is not installed";
            return;
        }
        char pattern[] = "/tmp/corvane-oui-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            skip_reason_ = "cannot create a temporary directory";
            return;
        }
        // Set as soon as the directory exists, so that the teardown removes it even when a later
        // step fails.
        dir_ = pattern;
        const bool made = corvane::test_support::make_test_certificates(dir_, "DNS:localhost").has_value();
        if (!made) {
            skip_reason_ = "openssl could not make the test certificates";
            return;
        }
        server_ = new ServerProcess();
        port_ = server_->start({"python3", corvane::test_support::source_dir() + "/libs/oui/tests/registry_server.py",
                                "--cert", dir_ + "/server.pem", "--key", dir_ + "/server.key", "--root", ieee_data_dir},
                               dir_ + "/server.log");
        if (port_ <= 0) skip_reason_ = "the python3 HTTPS server did not start";
        // Loopback requests must not go to a proxy from the environment.
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    }

    static void TearDownTestSuite() {
        // The server goes first because its certificate, key and log are in the directory removed
        // below. The pointer is null if setup stopped early, which delete accepts.
        delete server_;
        server_ = nullptr;
        if (!dir_.empty()) {
            std::error_code ec;
            // With the error code, a failed removal is ignored and does not throw out of the
            // teardown.
            fs::remove_all(dir_, ec);
        }
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << "SKIPPED: " << skip_reason_;
    }

    static DownloadOptions options(const std::string& scenario) {
        DownloadOptions o;
        // The scenario is the first part of the path, and the registry's path follows it: "good"
        // makes the first request go to /good/oui/oui.csv.
        o.registry_base = "https://127.0.0.1:" + std::to_string(port_) + "/" + scenario;
        o.ca_file = dir_ + "/ca.pem";
        return o;
    }

    static std::string error_of(const DownloadOptions& o) {
        const auto result = download_ieee_snapshot(o);
        // An unexpected success becomes a text that no expected message equals, so the comparison
        // in the test fails and shows it.
        if (result) return "no error";
        return result.error().message();
    }

    static inline std::string dir_;
    static inline std::string skip_reason_;
    static inline ServerProcess* server_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(DownloadTest, GoodDownloadMatchesTheFilesAndSha256sum) {
    // Taken just before and just after the download; the snapshot's own time must lie between the
    // two, both ends included.
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto snapshot = download_ieee_snapshot(options("good"));
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    const std::string oui = read_file(std::string(ieee_data_dir) + "/oui.csv");
    const std::string mam = read_file(std::string(ieee_data_dir) + "/mam.csv");
    const std::string oui36 = read_file(std::string(ieee_data_dir) + "/oui36.csv");
    const std::array<RegistryFile, 3> files = {
        {{AssignmentRegistry::ma_l, oui}, {AssignmentRegistry::ma_m, mam}, {AssignmentRegistry::ma_s, oui36}}};
    // The same files parsed straight from disk with the minimums applied, as in a download, so a
    // difference below comes from the transfer or from the order of the files.
    const auto local = snapshot_from_csvs(snapshot->retrieved_at_ms, files, true);
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_EQ(snapshot->assignments, local->assignments);
    EXPECT_EQ(snapshot->ma_l_count, local->ma_l_count);
    EXPECT_EQ(snapshot->ma_m_count, local->ma_m_count);
    EXPECT_EQ(snapshot->ma_s_count, local->ma_s_count);
    EXPECT_EQ(snapshot->conflicting_rows, local->conflicting_rows);
    EXPECT_EQ(snapshot->duplicate_rows, local->duplicate_rows);
    EXPECT_GE(snapshot->retrieved_at_ms, static_cast<std::uint64_t>(before));
    EXPECT_LE(snapshot->retrieved_at_ms, static_cast<std::uint64_t>(after));

    const std::string d = ieee_data_dir;
    // The digest is checked against the helper's result for the same files, given in the order
    // MA-L, MA-M, MA-S that the digest depends on.
    const std::string expected =
        test_support::sha256sum_of_registries(d + "/oui.csv", d + "/mam.csv", d + "/oui36.csv");
    // Stops here if the helper did not return a full digest, so that its failure is not taken for
    // a wrong digest.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(snapshot->sha256, expected);
}

TEST_F(DownloadTest, RedirectOnTheSameHostIsFollowed) {
    const auto snapshot = download_ieee_snapshot(options("same-host-redirect"));
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    // A count this high shows that the redirect led to the real file and not to an empty answer.
    EXPECT_GE(snapshot->ma_l_count, 10000u);
}

TEST_F(DownloadTest, RefusedResponses) {
    struct Case {
        std::string scenario;
        std::string message;
    };
    // Whole messages are compared, so these cases also fix which check speaks first. In
    // "missing-mam" the error names MA-M, which shows that MA-L was fetched before it. The sizes
    // are one byte over the default limit of 67108864.
    const std::vector<Case> cases = {
        // The other host serves the file fine; only its address is wrong.
        {"other-host-redirect", "IEEE registry download failed: MA-L redirected to an untrusted location"},
        {"declared-too-large", "IEEE registry CSV is 67108865 bytes; limit is 67108864"},
        {"chunked-67108865", "IEEE registry CSV is 67108865 bytes; limit is 67108864"},
        {"not-there", "IEEE registry download failed: MA-L: The requested URL returned error: 404"},
        {"missing-mam", "IEEE registry download failed: MA-M: The requested URL returned error: 404"},
        {"redirect-loop", "IEEE registry download failed: MA-L: Maximum (5) redirects followed"},
        // An error status is the client's failure, before the address and length checks.
        {"error-declared-too-large", "IEEE registry download failed: MA-L: The requested URL returned error: 404"},
        {"other-host-missing", "IEEE registry download failed: MA-L: The requested URL returned error: 404"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(options(c.scenario)), c.message) << c.scenario;
    }
}

TEST_F(DownloadTest, LimitIsAParameter) {
    // Declared length over the limit.
    auto o = options("good");
    o.max_file_bytes = 1000;
    // The file is far longer than 1001 bytes, since MA-L needs 10000 rows; the message gives the
    // limit plus one, not the declared length.
    EXPECT_EQ(error_of(o), "IEEE registry CSV is 1001 bytes; limit is 1000");
    // No declared length: counted on the bytes read.
    o = options("chunked-5000001");
    o.max_file_bytes = 5000000;
    EXPECT_EQ(error_of(o), "IEEE registry CSV is 5000001 bytes; limit is 5000000");
}

// The other side of the boundary from "chunked-67108865" above: the limit is inclusive, and the
// error now comes from the parser instead of the size check.
TEST_F(DownloadTest, BodyOfExactlyTheLimitIsRead) {
    // It reaches the parser, which finds no header row it knows.
    EXPECT_EQ(error_of(options("chunked-67108864")), "IEEE registry CSV is missing the \"Registry\" column");
}

TEST_F(DownloadTest, RedirectToPlainHttpIsNotFollowed) {
    const std::string message = error_of(options("http-redirect"));
    EXPECT_TRUE(message.starts_with("IEEE registry download failed: MA-L: ")) << message;
    // The refusal has to come from the client itself, not from the check that words its error as
    // an untrusted location, so only the prefix and the absence of that phrase are tested.
    EXPECT_EQ(message.find("untrusted location"), std::string::npos) << message;
}

TEST_F(DownloadTest, CertificateFromAnotherAuthorityIsRefused) {
    auto o = options("good");
    o.ca_file = dir_ + "/other-ca.pem";
    const std::string message = error_of(o);
    EXPECT_TRUE(message.starts_with("IEEE registry download failed: MA-L: ")) << message;
    // The rest of the client's wording is left open; the word "certificate" is enough to tell this
    // from an ordinary connection failure.
    EXPECT_NE(message.find("certificate"), std::string::npos) << message;
}

// The client's text keeps its words; the operating-system error in it reads
// as in every other message.
TEST_F(DownloadTest, ConnectionResetShowsTheOsError) {
    const std::string message = error_of(options("reset"));
    EXPECT_TRUE(message.starts_with("IEEE registry download failed: MA-L: ")) << message;
    // 104 is ECONNRESET on Linux, so this text is tied to that platform.
    EXPECT_TRUE(message.ends_with("Connection reset by peer (os error 104)")) << message;
    EXPECT_EQ(message.find("errno"), std::string::npos) << message;
}

TEST_F(DownloadTest, StalledTransferTimesOut) {
    auto o = options("stall");
    // One second instead of the default 20 keeps the test short.
    o.stall_timeout = std::chrono::seconds(1);
    const std::string message = error_of(o);
    EXPECT_TRUE(message.starts_with("IEEE registry download failed: MA-L: Operation too slow")) << message;
}

TEST_F(DownloadTest, HttpsOnlyBaseAddress) {
    auto o = options("good");
    // Same host, port and scenario as a good download; only the scheme differs.
    o.registry_base = "http://127.0.0.1:" + std::to_string(port_) + "/good";
    const std::string message = error_of(o);
    EXPECT_TRUE(message.starts_with("IEEE registry download failed: MA-L: ")) << message;
}

}  // namespace
}  // namespace corvane::oui
