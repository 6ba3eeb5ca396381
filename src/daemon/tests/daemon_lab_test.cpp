// The daemon through the real `corvane` binary inside network namespaces of
// the test's own: the daemon's namespace holds 198.51.100.1/24 on a veth
// whose other end sits in a host namespace at 198.51.100.20 with a fixed MAC.
// Also the route reader against a namespace's kernel tables.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "src/daemon/daemon.hpp"
#include "src/daemon/tests/lab_daemon.hpp"
#include "src/setup.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using test_support::host_mac;
using test_support::sqlite;

TEST(DefaultRoutesLab, KernelTablesOfANamespaceGiveExactlyItsDefaults) {
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    auto ns = corvane::test_support::Netns::create("routes");
    ASSERT_TRUE(ns) << ns.error();
    // The order matters: the kernel refuses IPv6 routes while IPv6 is disabled on the interface,
    // and it accepts the IPv4 gateway only once the address makes it reachable on d0. The IPv6
    // gateway is link-local, so its route has to name the device.
    auto setup = ns->sh(
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0 && "
        "ip link add d0 type veth peer name d1 && ip link set d1 up && ip link set d0 up && "
        "ip addr add 198.51.100.2/24 dev d0 && ip route add default via 198.51.100.1 dev d0 && "
        "ip -6 route add default via fe80::1 dev d0");
    ASSERT_TRUE(setup) << setup.error();
    // Declared outside the block so that the result outlives the NetnsScope and is compared after
    // the scope has ended.
    std::vector<topology::DefaultRouteObservation> routes;
    {
        corvane::test_support::NetnsScope inside(ns->name());
        ASSERT_TRUE(inside.ok()) << inside.error();
        // /proc/net follows the process; thread-self follows this thread's namespace.
        auto read =
            topology::read_linux_default_routes("/proc/thread-self/net/route", "/proc/thread-self/net/ipv6_route");
        ASSERT_TRUE(read) << read.error();
        routes = *read;
    }
    // Neither route was added with a metric: the kernel then lists 0 for IPv4 and its default of
    // 1024 for IPv6. Vector equality also fixes the order, IPv4 before IPv6.
    std::vector<topology::DefaultRouteObservation> want = {
        {4, "d0", "198.51.100.1", 0, topology::DefaultRouteSource::linux_proc_ipv4},
        {6, "d0", "fe80::1", 1024, topology::DefaultRouteSource::linux_proc_ipv6}};
    EXPECT_EQ(routes, want);
}

// All steps share one daemon and one database, so later checks count what earlier ones caused. The
// shutdown checks come last because they need the process to be gone.
TEST(DaemonLab, ServesCollectsOnRequestAndStopsCleanly) {
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    if (!corvane::test_support::program_installed("sqlite3")) GTEST_SKIP() << "SKIPPED: sqlite3 is not installed";
    auto wire = test_support::wire("dm");
    ASSERT_TRUE(wire) << wire.error();

    auto dir = corvane::test_support::TempDir::create("corvane-daemon-lab");
    ASSERT_TRUE(dir) << dir.error();
    const auto files = test_support::files_in(dir->path());
    // A long interval: after the first cycle only `scan run` collects.
    auto config = dir->write("corvane.toml", *commissioning::build_config(wire->interface, 3600).to_toml());
    ASSERT_TRUE(config) << config.error();
    const fs::path& db = files.database;
    const fs::path& socket = files.socket;
    pid_t pid = test_support::spawn_in(wire->daemon, files.daemon_args());
    ASSERT_GT(pid, 0);

    auto ready = test_support::wait_ready(socket);
    ASSERT_TRUE(ready) << ready.error();
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path would fail the socket check.
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // A second daemon on the same database is refused before it binds.
    auto second = corvane::test_support::run_program({corvane::test_support::corvane_program(), "daemon",
                                                      config->string(), "--database", db.string(), "--socket",
                                                      (dir->path() / "other.sock").string()});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->exit_status, 1);
    EXPECT_EQ(second->err.rfind("Error: database is in use by another process: ", 0), 0u) << second->err;
    EXPECT_FALSE(fs::exists(dir->path() / "other.sock"));

    // A Unix socket with a path is reached through the file system, so clients need not enter the
    // daemon's namespace.
    auto scan = corvane::test_support::run_program(
        {corvane::test_support::corvane_program(), "scan", "run", "--socket", socket.string(), "--json"});
    ASSERT_TRUE(scan && scan->exited_zero()) << (scan ? scan->describe() + scan->out : scan.error());
    EXPECT_NE(scan->out.find("\"published_runs\": 2"), std::string::npos) << scan->out;
    EXPECT_NE(scan->out.find("\"scan completed\""), std::string::npos) << scan->out;

    auto devices = corvane::test_support::run_program(
        {corvane::test_support::corvane_program(), "device", "list", "--socket", socket.string()});
    ASSERT_TRUE(devices && devices->exited_zero()) << (devices ? devices->describe() : devices.error());
    EXPECT_NE(devices->out.find(host_mac), std::string::npos) << devices->out;
    EXPECT_NE(devices->out.find("198.51.100.20"), std::string::npos) << devices->out;
    // The query has no filter: a second device would add a line and fail the comparison.
    EXPECT_EQ(sqlite(db, "SELECT mac_address FROM devices"), std::string(host_mac) + "\n");
    // The first cycle and the requested one: two runs each.
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM scan_runs"), "4\n");

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The wait must precede the file checks, which look at what the ended process left. A result
    // of 0 also rules out death by the signal, which would give -1.
    EXPECT_EQ(test_support::wait_exit(pid), 0);
    EXPECT_FALSE(fs::exists(socket));
    // SQLite removes these two files when the last connection closes in order. They are checked
    // before the next query because opening the database can create them again.
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    EXPECT_FALSE(fs::exists(db.string() + "-shm"));
    EXPECT_EQ(sqlite(db, "PRAGMA integrity_check"), "ok\n");
}

// The daemon ends by itself here, so the test runs it to completion and needs no namespace,
// privilege or signal.
TEST(DaemonLab, AnInvalidConfigurationEndsTheDaemonAfterTheSocketWasBound) {
    auto dir = corvane::test_support::TempDir::create("corvane-daemon-bad");
    ASSERT_TRUE(dir) << dir.error();
    auto config = dir->write("corvane.toml", "network_poll_interval_secs = 0\n");
    ASSERT_TRUE(config);
    const fs::path db = dir->path() / "var" / "corvane.db";
    const fs::path socket = dir->path() / "run" / "corvane.sock";
    auto r = corvane::test_support::run_program({corvane::test_support::corvane_program(), "daemon", config->string(),
                                                 "--database", db.string(), "--socket", socket.string()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_status, 1);
    EXPECT_EQ(r->err.rfind("Error: ", 0), 0u) << r->err;
    // Stopped in order: socket removed, database checkpointed.
    EXPECT_FALSE(fs::exists(socket));
    // The database file shows that the run got as far as the store before it failed.
    EXPECT_TRUE(fs::exists(db));
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
}

}  // namespace
}  // namespace corvane::daemon
