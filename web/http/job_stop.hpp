#pragma once
// The stop token of the blocking job on this thread (run_blocking sets it),
// stopped when the request awaiting the job is abandoned, its time limit answered
// first. Work not yet seen outside (a daemon request still queued) gives up; work
// under way finishes. Dependency-free, so code below the engine can ask it.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <utility>

namespace corvane::web::http {

namespace detail {
inline thread_local std::stop_token current_job_stop;
}  // namespace detail

// Outside a job, a token that is never stopped.
[[nodiscard]] inline std::stop_token job_stop_token() { return detail::current_job_stop; }

class JobStopScope {
public:
    explicit JobStopScope(std::stop_token token)
        : previous_(std::exchange(detail::current_job_stop, std::move(token))) {}
    ~JobStopScope() { detail::current_job_stop = std::move(previous_); }
    JobStopScope(const JobStopScope&) = delete;
    JobStopScope& operator=(const JobStopScope&) = delete;

private:
    std::stop_token previous_;
};

// The memory a blocking job builds its answer with, reserved for its client before
// it is spent, once the job knows how much. A pool thread never waits for it.
class JobMemory {
public:
    virtual ~JobMemory() = default;
    // False when there is no room now: the job is to end, and runs again once
    // its request's turn has brought the room.
    [[nodiscard]] virtual bool reserve(std::size_t bytes) = 0;
    // What the last refused reserve lacked, forgotten once said.
    [[nodiscard]] virtual std::size_t shortfall() = 0;
    // What a run that gave its job back had reserved is kept for the next, which asks again.
    virtual void run_begins() = 0;
    // Bytes already in memory, counted whatever the room, the reservation first.
    virtual void count(std::size_t bytes) = 0;
    // The request waits on the console (a pool thread, room); waits may overlap.
    virtual void wait_begins() = 0;
    virtual void wait_ends() = 0;
    // Its time waiting on the console so far, not the request's own.
    [[nodiscard]] virtual std::chrono::steady_clock::duration waited() const = 0;
    // A job is under way from submission to its end (run, or dropped unrun); it
    // may outlive its request, and what the jobs counted stays counted meanwhile.
    virtual void job_begins() {}
    virtual void job_ends() {}
    // A job runs: the request may have done something by now.
    virtual void job_starts() {}
};

namespace detail {
inline thread_local JobMemory* current_job_memory = nullptr;
}  // namespace detail

// True outside a job whose memory is counted.
[[nodiscard]] inline bool job_reserve(std::size_t bytes) {
    auto* memory = detail::current_job_memory;
    return memory == nullptr || memory->reserve(bytes);
}

class JobMemoryScope {
public:
    explicit JobMemoryScope(JobMemory* memory) : previous_(std::exchange(detail::current_job_memory, memory)) {}
    ~JobMemoryScope() { detail::current_job_memory = previous_; }
    JobMemoryScope(const JobMemoryScope&) = delete;
    JobMemoryScope& operator=(const JobMemoryScope&) = delete;

private:
    JobMemory* previous_;
};

// A blocking job's turn on the pool bounds the console's CPU work: a job gives
// it back while it waits outside (on the daemon) and takes it again, in its
// client's turn, before it goes on.
class JobTurn {
public:
    virtual ~JobTurn() = default;
    // False when the turn is kept (a pool that does not know its threads).
    [[nodiscard]] virtual bool step_aside() = 0;
    // Blocks until the job's turn comes again.
    virtual void step_back() = 0;
};

namespace detail {
inline thread_local JobTurn* current_job_turn = nullptr;
}  // namespace detail

class JobTurnScope {
public:
    explicit JobTurnScope(JobTurn* turn) : previous_(std::exchange(detail::current_job_turn, turn)) {}
    ~JobTurnScope() { detail::current_job_turn = previous_; }
    JobTurnScope(const JobTurnScope&) = delete;
    JobTurnScope& operator=(const JobTurnScope&) = delete;

private:
    JobTurn* previous_;
};

// Gives the job's turn back from construction to end(); outside a job with a turn, nothing.
class JobAside {
public:
    JobAside() : turn_(detail::current_job_turn) {
        if (turn_ && !turn_->step_aside()) turn_ = nullptr;
    }
    ~JobAside() { end(); }
    JobAside(const JobAside&) = delete;
    JobAside& operator=(const JobAside&) = delete;
    void end() {
        if (auto* turn = std::exchange(turn_, nullptr)) turn->step_back();
    }

private:
    JobTurn* turn_;
};

}  // namespace corvane::web::http
