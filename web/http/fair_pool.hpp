#pragma once
// Pool time shared among the clients (clients.hpp), a gate before the blocking
// pool's threads. At most `turns` jobs run at once; one that finds them taken waits
// in its client's line here, not on a thread. Turns go level by level: the site
// running fewest, in it the net, then the address; among equals, one other than
// the prefix that just let a turn go, then the earliest job. So a host gets nothing
// for its many addresses, and a client alone may use every turn. Past the turns,
// up to as many again, a job starts only within its client's part at every level
// (Tally::within): with as many sites running as turns no part is a whole turn, so
// that grant does not grow with the count of prefixes. A turn bounds CPU, not jobs:
// a job gives it back while it waits on the daemon (JobAside, job_stop.hpp) and
// takes it again first among its client's. A job starts only while a thread is
// left and its client is within its share of the jobs under way (a started job is
// not taken back); a site with none under way may start one whenever a turn and a
// thread are free. An abandoned job leaves its line at once, unrun.

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "web/http/clients.hpp"

namespace corvane::web::http {

namespace asio = boost::asio;

// The cores this process may run on (sched_getaffinity), not all the machine's.
[[nodiscard]] unsigned usable_cores();

// Twice the usable cores, at least 4: every running job shares the cores, so a
// newcomer's page slows by as many times as jobs run beside it per core. Two a core
// keep the cores busy through the short waits a job keeps its turn for.
[[nodiscard]] std::size_t default_turns();

// Where a job stands on its way to a thread: behind its own client's jobs of its
// kind, waiting only for turns other clients' jobs hold, or started.
enum class JobWait : std::uint8_t { own_line, others, started };

class FairPool {
public:
    using Job = std::move_only_function<void()>;
    // Called at each change, in order, with the pool's lock held: it must only post.
    using WaitNote = std::move_only_function<void(JobWait)>;

    // `turns` at once (at least one); `seats` is the threads' count (0: a job keeps
    // its turn through its waits). `below`, as many threads again, runs the jobs
    // that start while their client's site has others under way at a lower
    // priority, so a client with one page in hand is not slowed by another's many.
    FairPool(asio::thread_pool& threads, std::size_t turns, std::size_t seats = 0, asio::thread_pool* below = nullptr);
    // Jobs still in line are dropped unrun; running ones finish.
    ~FairPool();
    // Before the threads stop: jobs waiting for their turn again go on without one
    // (none may come once the threads stop), and no job starts from then on.
    void close();
    FairPool(const FairPool&) = delete;
    FairPool& operator=(const FairPool&) = delete;

    [[nodiscard]] asio::thread_pool& threads() { return threads_; }
    [[nodiscard]] std::size_t turns() const;
    // How many bulk jobs may run at once.
    [[nodiscard]] std::size_t bulk_places() const;

    // Stopping `abandoned` before the job starts destroys it unrun, taking no turn;
    // a started job runs to its end. True when it waits in line. `noted` is told
    // where it stands until it starts, so its owner stands as working only while the
    // wait is the pool's. A bulk job (a disk's write) takes at most all but a quarter
    // of the places (twice the turns) and keeps its turn through its waits; the
    // others (a reader's next piece) start in a kept place whenever one is free,
    // wait behind their client's own kind only, and never count its bulk jobs as
    // their client's wait (that wait is the console's).
    enum class Kind : std::uint8_t { any, bulk };
    bool submit(const ClientKey& client, std::stop_token abandoned, Job job, WaitNote noted = {},
                Kind kind = Kind::any);

    // What runs and waits now, in all and for one client.
    [[nodiscard]] std::size_t running() const;
    [[nodiscard]] std::size_t queued() const;
    [[nodiscard]] std::size_t running(const ClientKey& client) const;
    [[nodiscard]] std::size_t queued(const ClientKey& client) const;

    struct Core;

private:
    asio::thread_pool& threads_;
    // Shared with posted jobs: one the threads drop unrun still gives its turn back.
    std::shared_ptr<Core> core_;
};

}  // namespace corvane::web::http
