#pragma once

// One real peer shared by the tests of a suite: started before the suite's
// first test and stopped after its last. A test is skipped when the peer's
// program is not installed and fails when the program is there but the peer
// did not start.
//
//   class SnmpdTest : public test_support::PeerSuite<SnmpdTest, test_support::SnmpdPeer> {
//    public:
//     static std::expected<test_support::SnmpdPeer, std::string> start_peer() { ... }
//   };

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "libs/snmp/tests/peers.hpp"

namespace corvane::snmp::test_support {

// `Suite` is the fixture deriving from this; it provides a public static
// start_peer(). `Peer::program` names the program for the skip message.
template <class Suite, class Peer>
class PeerSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        auto started = Suite::start_peer();
        if (started) {
            peer_.emplace(std::move(*started));
        } else {
            start_error_ = std::move(started.error());
        }
    }

    static void TearDownTestSuite() {
        peer_.reset();
        start_error_.clear();
    }

protected:
    void SetUp() override {
        if (!peer_) {
            if (!find_program(Peer::program)) {
                GTEST_SKIP() << "SKIPPED: " << Peer::program << " is not installed (scripts/install-deps installs it)";
            }
            FAIL() << Peer::program << " did not start: " << start_error_;
        }
    }

    static Peer& peer() { return *peer_; }

private:
    static inline std::optional<Peer> peer_;
    static inline std::string start_error_;
};

}  // namespace corvane::snmp::test_support
