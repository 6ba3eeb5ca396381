#pragma once
// A registry download that runs until the test releases it with a result.
// Its state is shared with the download thread, which may outlive the test.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "src/oui_updates/coordinator.hpp"

namespace corvane::oui_updates::test_support {

class HeldDownload {
public:
    DownloadFunction function() {
        return [state = state_] {
            std::unique_lock lock(state->m);
            ++state->calls;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->result.has_value(); });
            return *state->result;
        };
    }
    void release(DownloadResult result) {
        std::lock_guard lock(state_->m);
        state_->result = std::move(result);
        state_->changed.notify_all();
    }
    // Whether the download began within ten seconds.
    bool wait_called() {
        std::unique_lock lock(state_->m);
        return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->calls > 0; });
    }
    int calls() {
        std::lock_guard lock(state_->m);
        return state_->calls;
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable changed;
        std::optional<DownloadResult> result;
        int calls = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvane::oui_updates::test_support
