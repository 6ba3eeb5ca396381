/*
 * Checks the one-line JSON form of a scan run, the sink that writes such lines to a file
 * descriptor, and the clock that supplies times in milliseconds. The golden cases compare whole
 * lines, so a change of key order, spacing or escaping fails them. The sink is driven through real
 * pipes, first with the output collected once the sink is gone, then with the reading end closed
 * so that the write must fail.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "libs/collector/scan_run_json.hpp"
#include "libs/collector/sink.hpp"

namespace corvane::collector {
namespace {

// Stops at end of file, which a pipe reports only when no write end is open any more; with a
// writer still open in this process it would block.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(ScanRunJson, GoldenLines) {
    // Without issues the key is left out altogether, while an empty observation list is still
    // written as [].
    ScanRun arp{"eth0", CollectorKind::arp, 10, 20, {}, {}};
    EXPECT_EQ(
        scan_run_json(arp),
        R"({"interface":"eth0","collector":"arp","started_at_unix_ms":10,"finished_at_unix_ms":20,"observations":[]})");

    arp.observations.push_back(ArpObservation{"eth0", "198.51.100.2", "aa:bb:cc:dd:ee:ff", 3, false});
    // The quotes and the tab come out escaped, the two UTF-8 bytes of the accented letter
    // unchanged.
    arp.issues.push_back(CollectionIssue{std::nullopt, "say \"hi\"\t\xc3\xa9"});
    EXPECT_EQ(scan_run_json(arp),
              R"({"interface":"eth0","collector":"arp","started_at_unix_ms":10,"finished_at_unix_ms":20,)"
              R"("observations":[{"kind":"arp","interface":"eth0","ipv4_address":"198.51.100.2",)"
              R"("mac_address":"aa:bb:cc:dd:ee:ff","rtt_ms":3,"snmp_available":false}],)"
              R"("issues":[{"target":null,"message":"say \"hi\"\t)"
              "\xc3\xa9"
              R"("}]})");

    SnmpObservation s;
    s.interface = "eth0";
    s.ipv4_address = "198.51.100.5";
    s.mac_address = "aa:bb:cc:dd:ee:01";
    s.rtt_ms = 7;
    // Keys come out in text order, not numeric order: the one ending in 2.10 precedes the one
    // ending in 2.2, since '1' sorts before '2'.
    s.values["1.3.6.1.2.1.2.2.1.2.2"] = "b";
    s.values["1.3.6.1.2.1.2.2.1.2.10"] = "a";
    ScanRun snmp{"eth0", CollectorKind::snmp, 11, 21, {s}, {}};
    EXPECT_EQ(scan_run_json(snmp),
              R"({"interface":"eth0","collector":"snmp","started_at_unix_ms":11,"finished_at_unix_ms":21,)"
              R"("observations":[{"kind":"snmp","interface":"eth0","ipv4_address":"198.51.100.5",)"
              R"("mac_address":"aa:bb:cc:dd:ee:01","rtt_ms":7,)"
              R"("values":{"1.3.6.1.2.1.2.2.1.2.10":"a","1.3.6.1.2.1.2.2.1.2.2":"b"}}]})");

    s.values.clear();
    s.vendor_profile = VendorProfileSnapshot{"p",
                                             std::string(64, 'a'),
                                             "1.3.6.1.4.1.9.1",
                                             "1.3.6.1.4.1.9",
                                             true,
                                             {{"M", "s", mib::SelectorMode::scalar, "l", "1.3.6.1.4.1.9.2.0", "v"}}};
    snmp.observations = {s};
    auto line = scan_run_json(snmp);
    EXPECT_NE(line.find(R"("values":{},"vendor_profile":{"profile_name":"p")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("mode":"scalar")"), std::string::npos) << line;
}

TEST(JsonLinesSink, WritesOneLineEachAndReportsAClosedPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // The sink owns the write end, and leaving this block closes it; read_all below depends on
        // that.
        JsonLinesSink sink(sys::UniqueFd{fds[1]});
        ASSERT_TRUE(sink.publish(ScanRun{"a", CollectorKind::arp, 1, 2, {}, {}}).has_value());
        ASSERT_TRUE(sink.publish(ScanRun{"a", CollectorKind::snmp, 1, 2, {}, {}}).has_value());
    }
    std::string text = read_all(fds[0]);
    ::close(fds[0]);
    EXPECT_EQ(text,
              "{\"interface\":\"a\",\"collector\":\"arp\",\"started_at_unix_ms\":1,\"finished_at_unix_ms\":2,"
              "\"observations\":[]}\n"
              "{\"interface\":\"a\",\"collector\":\"snmp\",\"started_at_unix_ms\":1,\"finished_at_unix_ms\":2,"
              "\"observations\":[]}\n");

    // With the reading end gone (and SIGPIPE ignored, as the programs do) the
    // write fails and the sink says so.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    JsonLinesSink sink(sys::UniqueFd{fds[1]});
    auto r = sink.publish(ScanRun{"a", CollectorKind::arp, 1, 2, {}, {}});
    // Restored before the assertions, because a failing ASSERT returns from the test at once.
    std::signal(SIGPIPE, previous);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "observation sink error: Broken pipe (os error 32)");
}

TEST(ScanRunClock, IsMilliseconds) {
    auto now = unix_time_ms();
    EXPECT_GT(now, 1'600'000'000'000u);  // after 2020: milliseconds, not seconds
    // The upper bound rules out microseconds, which would be above 10^15 today.
    EXPECT_LT(now, 10'000'000'000'000u);
}

}  // namespace
}  // namespace corvane::collector
