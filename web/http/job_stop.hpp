#pragma once
// The stop token of the blocking job running on this thread (run_blocking
// sets it): it is stopped when the request awaiting the job is abandoned,
// its time limit answered first. Work that has not reached anyone outside
// yet, such as a daemon request still queued for a connection, gives up;
// work under way finishes as before. Dependency-free, so that code below the
// engine (the daemon requests) can ask without linking it.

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

// The memory a blocking job builds its answer with (a page from a daemon
// answer) is reserved for its request's client before it is spent: the job
// says how much once it knows (the daemon's answer in hand, before it is
// read into records and rendered). A pool thread never waits for it.
class JobMemory {
public:
    virtual ~JobMemory() = default;
    // `bytes` more, at once: false when there is no room now and the job
    // is to end (it is run again once its request's turn has brought the
    // room: shortfall() says how much it lacked).
    [[nodiscard]] virtual bool reserve(std::size_t bytes) = 0;
    // What the last refused reserve lacked, and forgets it; 0 when none was.
    [[nodiscard]] virtual std::size_t shortfall() = 0;
    // A job's run begins: what a run that gives its job back had reserved
    // is kept for the next run, which asks for it again.
    virtual void run_begins() = 0;
    // `bytes` more already in memory (a page as it is rendered), counted
    // whatever the room: from the reservation first.
    virtual void count(std::size_t bytes) = 0;
    // The request waits on the console (for a pool thread, for room) from
    // one call to the other; waits may overlap.
    virtual void wait_begins() = 0;
    virtual void wait_ends() = 0;
    // How long it has waited on the console so far, a wait under way
    // included: time that is not the request's own.
    [[nodiscard]] virtual std::chrono::steady_clock::duration waited() const = 0;
    // A job of the request is under way from its submission to its end
    // (run, or dropped unrun); it may outlive its request (stopped, or left
    // by a time limit), and what the jobs counted stays counted while one is.
    virtual void job_begins() {}
    virtual void job_ends() {}
    // A job of the request runs (its turn came): the request may have done
    // something by now.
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

// A blocking job's turn on the pool (fair_pool.hpp): a turn bounds the
// console's CPU work, so a job gives it back while it waits on something
// outside the console (the daemon's answer) and takes it again, in its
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

// The job's turn is given back from construction to end() (or the end of
// the scope). Outside a job that holds a turn it does nothing.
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
