#pragma once
// The LLDP link between the lab's two switches, for lab tests that change
// it: who sees whom, and sw1's end of the cable.

#include <chrono>
#include <string>
#include <thread>

#include "lab/lab_fixture.hpp"

namespace corvane::lab {

// Whether switch `sw` (sw1, sw2) lists `other` among its LLDP neighbours.
inline bool lldp_sees(const LabDescription& d, const std::string& sw, const std::string& other) {
    const std::string key = sw == "sw1" ? "LAB_SW1" : "LAB_SW2";
    const auto out = run_command("ip netns exec " + shell_quote(d.at(key + "_NS")) + " lldpcli -u " +
                                 shell_quote(d.at(key + "_LLDP_SOCKET")) + " show neighbors");
    return out.output.find("SysName:") != std::string::npos && out.output.find(" " + other + "\n") != std::string::npos;
}

// Polls until both switches see each other (`linked`) or neither does;
// lldpd sends every second and holds a neighbour about 4 s. Up to a minute
// of polls, far past that on a loaded machine.
inline bool wait_for_lldp(const LabDescription& d, bool linked) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 240; ++i) {
        const bool one = lldp_sees(d, "sw1", "sw2");
        const bool two = lldp_sees(d, "sw2", "sw1");
        if (linked ? one && two : !one && !two) return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

// Sets sw1's cable end down or up, and up again when the test ends early.
class CableEnd {
public:
    explicit CableEnd(const LabDescription& d)
        : command_("ip -n " + shell_quote(d.at("LAB_SW1_NS")) + " link set " + shell_quote(d.at("LAB_SW1_LINK_IF")) +
                   " ") {}
    CableEnd(const CableEnd&) = delete;
    CableEnd& operator=(const CableEnd&) = delete;
    ~CableEnd() {
        if (down_) set(true);
    }
    bool set(bool up) {
        down_ = !up;
        return run_command(command_ + (up ? "up" : "down")).exit_code == 0;
    }

private:
    std::string command_;
    bool down_ = false;
};

}  // namespace corvane::lab
