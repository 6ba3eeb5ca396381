#pragma once
// Pool time shared among the clients (clients.hpp: an address within its
// /64 and /48, each prefix counted once), a gate in front of the blocking
// pool's threads.
//
// At most `turns` jobs run at once. A job that finds them all taken waits in
// its client's line here, not on a thread, and is posted to the threads when
// a turn frees. Turns are served level by level: the site running fewest
// first, in it the net, in it the address; among equals at a level, one
// other than the prefix whose job has just let its turn go (turns go
// round), then the one whose waiting job came first. So a host gets a turn
// only when no client running fewer waits, however many addresses it
// speaks from, and a client alone may use every turn.
//
// Past the turns, up to as many again, a job starts only while its client
// is within its part of the turns at every level, its job counted
// (Tally::within): beside a client running more than its part, which
// cannot be taken back, its page does not wait for the other's long one to
// end (it only shares the cores with it). That grant grows with no count
// of prefixes: with as many sites running as there are turns no part is a
// whole turn, so a host that is many clients (an IPv4 address is its own
// site) gets none of it, and the turns past the taken ones are bounded for
// all clients together.
//
// A turn bounds the console's CPU work, not its jobs: a job gives its turn
// back while it waits on the daemon (JobAside, job_stop.hpp) and waits on
// its thread for it again, first among its client's jobs, before it goes
// on. A client has at most as many jobs waiting on the daemon as there are
// turns while another client has jobs here (a client alone has no such
// bound). A job starts only while a thread is left for it and its client
// is within its share of the jobs under way (in a turn or aside: the
// threads, at most four times the turns), divided level by level
// (Tally::within, no floor): a started job is not taken back, so a host
// cannot hold every thread while another client holds one. A client whose
// site has nothing under way may always start one when a turn and a thread
// are free: its share is below one only while as many sites hold one as
// the bound, and the threads bound those for all together.
//
// A job waits with its request's stop token: when the request is abandoned
// the job leaves its line at once, unrun (destroyed on the abandoning
// thread), and takes no turn.

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "web/http/clients.hpp"

namespace corvane::web::http {

namespace asio = boost::asio;

// The cores this process may run on (sched_getaffinity: taskset, cpusets),
// not all the machine's.
[[nodiscard]] unsigned usable_cores();

// How many jobs run at once unless told otherwise: twice the usable cores,
// at least 4. Turns bound the CPU work, not only the threads: every running
// job shares the cores with the others, so a newcomer's page slows by as
// many times as jobs run beside it per core (64 jobs on 2 cores made one
// thirty times slower). Two a core keep the cores busy through a job's
// short waits that keep its turn (a daemon request's answer being decoded,
// its memory counted) and keep a newcomer within a small factor of its
// time alone.
[[nodiscard]] std::size_t default_turns();

// Where a job stands on its way to a thread: waiting behind its own
// client's jobs of its kind (its client runs some, or has others in line
// before it), waiting only for turns other clients' jobs hold, or started.
enum class JobWait : std::uint8_t { own_line, others, started };

class FairPool {
public:
    using Job = std::move_only_function<void()>;
    // Told where a job stands, each time that changes: called with the
    // pool's lock held, in order, so it must only post.
    using WaitNote = std::move_only_function<void(JobWait)>;

    // Runs jobs on `threads`, `turns` at once (at least one; more than the
    // threads only queue there). `seats` is the threads' count: with 0 a
    // job keeps its turn through its waits. `below`, as many threads again,
    // runs the jobs that start while their client's site has others under
    // way, a few steps of niceness below every other thread of the process:
    // a client's first job and the connections' work go first, so that a
    // client with one page in hand is not slowed by another's many. None:
    // every job on `threads`, at its priority.
    FairPool(asio::thread_pool& threads, std::size_t turns, std::size_t seats = 0, asio::thread_pool* below = nullptr);
    // Jobs still in line are dropped unrun; running ones finish.
    ~FairPool();
    // As the destructor, before the threads stop: jobs waiting for their
    // turn again go on without one (no turn may come once the threads
    // stop), and no job starts from then on.
    void close();
    FairPool(const FairPool&) = delete;
    FairPool& operator=(const FairPool&) = delete;

    [[nodiscard]] asio::thread_pool& threads() { return threads_; }
    [[nodiscard]] std::size_t turns() const;
    // How many bulk jobs may run at once.
    [[nodiscard]] std::size_t bulk_places() const;

    // Puts `job` in `client`'s line; it runs on the threads in its turn. If
    // `abandoned` is stopped first (before this call, or while the job
    // waits), the job is destroyed unrun and takes no turn. A job that has
    // started runs to its end. True when the job waits in line (it neither
    // started at once nor was dropped). `noted`, when given, is told where
    // the job stands from here until it starts (started: the last call),
    // so that its owner stands as working on it only while the wait is the
    // pool's, not its own client's.
    // A bulk job (a disk's write) takes at most all but a quarter of the
    // places (twice the turns), and keeps its turn through its waits. The
    // other jobs (a reader's next piece) keep the rest: one starts in a
    // kept place whenever one is free, whatever the turns and its own
    // client's bulk jobs, running or waiting; it waits in line behind its
    // client's jobs of its own kind only, and is never told it waits on
    // its client for its client's bulk jobs (its wait on them is the
    // console's).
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
    // Shared with the jobs posted to the threads: a job the threads drop
    // unrun still gives its turn back.
    std::shared_ptr<Core> core_;
};

}  // namespace corvane::web::http
