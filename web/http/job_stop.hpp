#pragma once
// The stop token of the blocking job running on this thread (run_blocking
// sets it): it is stopped when the request awaiting the job is abandoned,
// its time limit answered first. Work that has not reached anyone outside
// yet, such as a daemon request still queued for a connection, gives up;
// work under way finishes as before. Dependency-free, so that code below the
// engine (the daemon requests) can ask without linking it.

#include <stop_token>
#include <utility>

namespace corvane::web::http {

namespace detail {
inline thread_local std::stop_token current_job_stop;
}  // namespace detail

// Outside a job, a token that is never stopped.
[[nodiscard]] inline std::stop_token job_stop_token() { return detail::current_job_stop; }

// Makes `token` this thread's job token for the scope's life.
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

}  // namespace corvane::web::http
