#pragma once
// The loopback peers of the delivery tests, started once per run of the test
// binary: a test certificate authority (and a foreign one), an HTTPS
// stand-in for the Bot API and webhooks, and four aiosmtpd relays.

#include <map>
#include <string>
#include <vector>

#include "libs/json/value.hpp"
#include "src/notifications/tests/stand_ins.hpp"

namespace corvane::notifications::test_support {

struct Peers {
    std::string skip_reason;  // empty when everything is up
    std::string ca_file;
    std::string foreign_ca_file;
    int https_port = 0;
    std::map<std::string, int> smtp_ports;  // starttls, implicit, plain, noauth
    std::string https_log;
    std::string smtp_log;
};

const Peers& peers();

}  // namespace corvane::notifications::test_support
