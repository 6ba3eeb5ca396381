#include "web/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>

#include <fmt/format.h>

#include "libs/sys/fd.hpp"
#include "libs/sys/neighbours.hpp"
#include "libs/sys/os_error.hpp"
#include "web/http/closes.hpp"
#include "web/http/connection.hpp"
#include "web/http/spill.hpp"
#include "web/http/tls.hpp"

namespace corvane::web::http {

using boost::system::error_code;

namespace {

// Under a descriptor limit below the table, the spilled files and the reserve
// (1,024 is common), accepts would fail before the table is full and the daemon's
// sockets could not open. So the limit is raised as far as the hard limit allows;
// short of that, the reserve is kept whole and the rest shared in proportion.
struct DescriptorBudget {
    std::size_t connections = 0;
    std::size_t files = 0;
    rlim_t limit = RLIM_INFINITY;
};

DescriptorBudget plan_descriptors(std::size_t connections, std::size_t files, std::size_t reserved) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {connections, files, RLIM_INFINITY};
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections + files + reserved));
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const rlim_t have = limit.rlim_cur;
    if (have == RLIM_INFINITY || have >= static_cast<rlim_t>(connections + files + reserved))
        return {connections, files, have};
    // A very small limit keeps half for the reserve and serves a few.
    const auto rest = static_cast<std::size_t>(have > 2 * reserved ? have - reserved : std::max<rlim_t>(have / 2, 1));
    const std::size_t asked = std::max<std::size_t>(connections + files, 1);
    const std::size_t table = std::max<std::size_t>(rest * connections / asked, 1);
    return {table, rest - std::min(rest, table), have};
}

std::chrono::nanoseconds process_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// How often the server looks whether a flood has ended, to give its memory back.
constexpr std::chrono::milliseconds trim_period{500};

}  // namespace

// More workers than cores only take turns (usable_cores: fair_pool.hpp).
Runtime::Runtime(unsigned workers, std::size_t blocking, std::size_t turns)
    : workers_(workers > 0 ? workers : usable_cores()),
      io_(static_cast<int>(workers_)),
      blocking_(blocking),
      below_(blocking),
      turns_(blocking_, std::min(turns > 0 ? turns : default_turns(), std::max<std::size_t>(blocking, 1)), blocking,
             &below_),
      closer_(std::make_shared<FileCloser>(disk_->turns())) {}

Runtime::~Runtime() {
    disk_->close();
    disk_threads_.stop();
    disk_threads_.join();
    closer_->stop();
    turns_.close();
    blocking_.stop();
    below_.stop();
    blocking_.join();
    below_.join();
}

void Runtime::run() {
    std::vector<std::thread> threads;
    threads.reserve(workers_ - 1);
    for (unsigned i = 1; i < workers_; ++i) threads.emplace_back([this] { io_.run(); });
    io_.run();
    for (auto& t : threads) t.join();
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(Runtime& runtime, ServerOptions options)
        : runtime(runtime),
          options(std::move(options)),
          control(asio::make_strand(runtime.io())),
          acceptor(control),
          signals(control),
          grace(control),
          stopper(control) {}

    Runtime& runtime;
    ServerOptions options;
    asio::strand<asio::io_context::executor_type> control;  // acceptor, signals, drain timer
    asio::ip::tcp::acceptor acceptor;
    asio::signal_set signals;
    asio::steady_timer grace;
    asio::steady_timer stopper;
    std::shared_ptr<detail::Shared> shared;
    std::size_t table = 0;  // the connection table's size
    std::size_t files = 0;  // the spilled answers' descriptors
    asio::steady_timer trim{control};
    asio::steady_timer turn_timer{control};
    asio::steady_timer accept_pause{control};  // the listener's, after a failed turn
    // The timer of watch_handshakes, run only when a rate was measured.
    asio::steady_timer handshake_watch{control};
    double half_cores = 0;
    double measured_rate = 0;  // from a handshake's key exchange alone
    double cost = 0;           // the console's CPU seconds a handshake, as learnt
    double all_rate = 0;
    std::chrono::nanoseconds last_cpu{};
    std::uint64_t last_granted = 0;
    bool turn_alarm_set = false;
    std::chrono::steady_clock::time_point turn_alarm_at{};
    std::size_t peak_held = 0;
    std::size_t peak_connections = 0;

    std::mutex mutex;  // guards the registry below
    std::unordered_map<std::uint64_t, std::weak_ptr<detail::Connection>> connections;
    std::uint64_t next_id = 0;
    bool draining = false;
    bool done = false;
    std::atomic<bool> was_cut{false};
    std::atomic<std::uint64_t> accept_failures{0};
    // The hosts of peers on the console's own links (their keys: clients.hpp).
    sys::Neighbours neighbours;

    // Close-on-exec from the start, which Asio's accept cannot ask for: a child such
    // as the validator must not inherit a client's connection.
    std::expected<asio::ip::tcp::socket, int> accept_one() {
        if (const int refused = detail::accept_refused()) return std::unexpected(refused);
        sys::UniqueFd fd(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return std::unexpected(errno);
        detail::accepted_socket();
        asio::ip::tcp::socket socket(asio::make_strand(runtime.io()));
        error_code ec;
        socket.assign(options.listen.protocol(), fd.get(), ec);
        if (ec) return std::unexpected(ec.value());
        (void)fd.release();
        return socket;
    }

    // Whatever throws in a turn, its owner gives back what it took, a line says so once
    // an episode, and the loop goes on after a pause: the listener ends only with its acceptor.
    asio::awaitable<void> accept_loop() {
        bool refusing = false;  // an episode of failed accepts is under way
        bool failing = false;   // an episode of failed turns is under way
        while (true) {
            // Copied, not formatted: memory may be what ran out.
            std::array<char, 128> what{};
            try {
                if (!co_await accept_turn(refusing, failing)) co_return;
                continue;
            } catch (const std::exception& e) {
                std::strncpy(what.data(), e.what(), what.size() - 1);
            } catch (...) {
                std::strncpy(what.data(), "an unknown error", what.size() - 1);
            }
            try {
                if (!failing)
                    detail::warn(fmt::format("accepting failed ({}): the listener goes on in 50 ms", what.data()));
                failing = true;
                accept_pause.expires_after(std::chrono::milliseconds(50));
                co_await accept_pause.async_wait(asio::as_tuple(asio::use_awaitable));
            } catch (...) {
                // Nothing more can be said of it; the next turn waits for the listener.
            }
        }
    }

    // One connection, or one failed try: false once the listener has closed.
    asio::awaitable<bool> accept_turn(bool& refusing, bool& failing) {
        auto [wait_error] =
            co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (!acceptor.is_open()) co_return false;
        std::expected<asio::ip::tcp::socket, int> accepted =
            wait_error ? std::expected<asio::ip::tcp::socket, int>(std::unexpected(wait_error.value())) : accept_one();
        // One connection per wakeup (the reactor reports the rest again): taking all
        // at once raised a TLS burst's peak memory by half, for no more handshakes.
        if (!accepted) {
            // Gone before we took it: wait for the next.
            const int error = accepted.error();
            if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR) co_return true;
            // Out of descriptors and the like: pause, not spin; counted once an episode.
            if (!refusing)
                detail::listener_closed_by(
                    CloseRule::descriptors,
                    fmt::format("the listener cannot accept ({}): the connection waits in its backlog, tried "
                                "again every 50 ms",
                                sys::os_error_text(error)));
            refusing = true;
            ++accept_failures;
            accept_pause.expires_after(std::chrono::milliseconds(50));
            co_await accept_pause.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return true;
        }
        refusing = false;
        failing = false;
        // One connection's failure is its own: what it took goes back, and accepting goes on.
        Accepting accepting{std::move(*accepted), std::nullopt, nullptr, 0};
        try {
            const auto host = co_await lan_host(accepting.socket);
            accept_connection(accepting, host);
        } catch (const std::exception& e) {
            failed_accept(accepting, e.what());
        } catch (...) {
            failed_accept(accepting, "an unknown error");
        }
        co_return true;
    }

    // What an accepted connection holds until it is served.
    struct Accepting {
        asio::ip::tcp::socket socket;
        std::optional<ClientKey> turn_of;  // whose handshake turn it took
        std::shared_ptr<Tenant> tenant;    // its slot
        std::uint64_t id = 0;              // its entry in the registry
    };

    void failed_accept(Accepting& accepting, const char* what) noexcept {
        try {
            if (accepting.turn_of)
                shared->handshake_turns->give_back(*accepting.turn_of, std::chrono::steady_clock::now());
            if (accepting.tenant) shared->shares->leave(*accepting.tenant);
            if (accepting.id != 0) ended(accepting.id);
            error_code ignored;
            accepting.socket.close(ignored);
            detail::warn(fmt::format("a connection could not be set up: {}", what));
        } catch (...) {
            // Nothing more can be said of it.
        }
    }

    // The host of a peer on the console's links, which its key names instead of its address.
    asio::awaitable<std::optional<LinkHost>> lan_host(const asio::ip::tcp::socket& socket) {
        error_code peer_error;
        const auto peer = socket.remote_endpoint(peer_error);
        if (peer_error) co_return std::nullopt;
        const auto link = neighbours.on_link(peer.address());
        if (!link) co_return std::nullopt;
        co_return co_await neighbours.host_of(peer.address(), *link);
    }

    void accept_connection(Accepting& accepting, const std::optional<LinkHost>& host) {
        auto& socket = accepting.socket;
        error_code peer_error;
        const auto peer = socket.remote_endpoint(peer_error);
        // Its address's handshake turn first: one beyond the handshake time is refused
        // before it takes a slot (another's may give way for it) or costs more.
        auto handshake_turn = std::chrono::steady_clock::now();
        const auto client = peer_error
                                ? std::nullopt
                                : std::optional(host ? client_of(peer.address(), *host) : client_of(peer.address()));
        if (client && options.tls) {
            const auto turn =
                shared->handshake_turns->take(*client, handshake_turn, handshake_turn + options.limits.handshake_time);
            if (!turn) {
                detail::closed_by(CloseRule::handshake_turn, *client);
                error_code ignored;
                socket.close(ignored);
                return;
            }
            accepting.turn_of = client;
            handshake_turn = *turn;
        }
        // A slot: none when every other connection's handler runs, or its prefix holds
        // all it may and none of its connections may give way.
        if (client) accepting.tenant = shared->shares->join(*client);
        detail::accepted_set_up();
        {
            std::lock_guard lock(mutex);
            if (!accepting.tenant || draining) {
                if (accepting.tenant)
                    detail::connection_closed_by(CloseRule::drain, *accepting.tenant);
                else if (client)
                    detail::closed_by(
                        CloseRule::slots, *client,
                        shared->shares->refusal(Resource::slots, *client) + ": its new connection is closed");
                failed_accept_quietly(accepting);
                return;
            }
            accepting.id = ++next_id;
            connections.emplace(accepting.id, std::weak_ptr<detail::Connection>{});
            peak_connections = std::max(peak_connections, connections.size());
        }
        // A TLS connection here has its turn: one of unknown peer had no slot.
        const auto id = accepting.id;
        auto conn = options.tls ? detail::start_tls(shared, id, accepting.tenant, std::move(socket), *options.tls,
                                                    handshake_turn, *client)
                                : detail::start_plain(shared, id, accepting.tenant, std::move(socket));
        // The connection holds them from here.
        accepting.turn_of.reset();
        accepting.tenant.reset();
        accepting.id = 0;
        bool cut = false;
        {
            std::lock_guard lock(mutex);
            auto it = connections.find(id);
            if (it != connections.end()) {
                it->second = conn;
                cut = draining;
            }
        }
        if (cut) conn->drain();
    }

    // A newcomer with no slot, or come as a drain began; the line saying why is the caller's.
    void failed_accept_quietly(Accepting& accepting) {
        if (accepting.tenant) shared->shares->leave(*accepting.tenant);
        accepting.tenant.reset();
        if (accepting.turn_of) shared->handshake_turns->give_back(*accepting.turn_of, std::chrono::steady_clock::now());
        accepting.turn_of.reset();
        error_code ignored;
        accepting.socket.close(ignored);
    }

    // On the control strand: once memory held or connections open fall to a
    // quarter of a flood's peak, the allocator's free memory goes back to the system.
    void watch_memory() {
        trim.expires_after(trim_period);
        trim.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->done) return;
            detail::log_close_summaries();
            const auto& shares = *self->shared->shares;
            const auto held = shares.held(Resource::answers) + shares.held(Resource::requests);
            std::size_t open = 0;
            {
                std::lock_guard lock(self->mutex);
                open = self->connections.size();
                self->peak_connections = std::max(self->peak_connections, open);
            }
            self->peak_held = std::max(self->peak_held, held);
            const bool answers_fell = self->peak_held >= (8u << 20) && held <= self->peak_held / 4;
            const bool connections_fell = self->peak_connections >= 256 && open <= self->peak_connections / 4;
            if (answers_fell || connections_fell) {
                self->peak_held = held;
                {
                    std::lock_guard lock(self->mutex);
                    self->peak_connections = open;
                }
                asio::post(self->runtime.blocking().threads(), [] { detail::give_back_memory(); });
            }
            self->watch_memory();
        });
    }

    // On the control strand: the handshakes' line is served at `at`, or earlier if already asked.
    void turn_alarm(std::chrono::steady_clock::time_point at) {
        if (turn_alarm_set && turn_alarm_at <= at) return;
        turn_alarm_set = true;
        turn_alarm_at = at;
        turn_timer.expires_at(at);
        turn_timer.async_wait([self = shared_from_this()](error_code ec) {
            if (ec) return;  // moved earlier, or the server is gone
            self->turn_alarm_set = false;
            self->shared->handshake_turns->serve(std::chrono::steady_clock::now());
        });
    }

    // On the control strand, every second: what a handshake costs in all (accept,
    // key exchange, close, pages that waited) is learnt from the process's CPU, and
    // all are held to about half the cores by it, never below a quarter of the key
    // exchange's own rate; a second with too few to tell puts the rate back to that.
    void watch_handshakes() {
        handshake_watch.expires_after(std::chrono::seconds(1));
        handshake_watch.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->done) return;
            auto& turns = *self->shared->handshake_turns;
            const auto cpu = process_cpu();
            const auto granted = turns.granted();
            const auto n = granted - self->last_granted;
            const std::chrono::duration<double> spent = cpu - self->last_cpu;
            double rate = self->measured_rate;
            if (n >= 16 && self->last_cpu.count() > 0) {
                const double each = spent.count() / static_cast<double>(n);
                self->cost = self->cost > 0 ? (self->cost + each) / 2 : each;
                rate = std::max(self->measured_rate / 4, self->half_cores / self->cost);
            } else {
                self->cost = 0;
            }
            self->last_cpu = cpu;
            self->last_granted = granted;
            if (rate != self->all_rate) {
                self->all_rate = rate;
                turns.set_all_rate(rate, std::chrono::steady_clock::now());
            }
            self->watch_handshakes();
        });
    }

    void wait_signal() {
        signals.async_wait([self = shared_from_this()](error_code ec, int) {
            if (ec) return;
            self->start_drain();
            // The handler stays installed: a second signal changes nothing.
            if (!self->done) self->wait_signal();
        });
    }

    // On the control strand.
    void start_drain() {
        std::vector<std::shared_ptr<detail::Connection>> open;
        {
            std::lock_guard lock(mutex);
            if (draining) return;
            draining = true;
            for (auto& [id, weak] : connections)
                if (auto c = weak.lock()) open.push_back(std::move(c));
        }
        error_code ignored;
        acceptor.close(ignored);
        for (auto& c : open) c->drain();
        if (options.drain_grace) {
            grace.expires_after(*options.drain_grace);
            grace.async_wait([self = shared_from_this()](error_code ec) {
                if (ec) return;
                std::vector<std::shared_ptr<detail::Connection>> left;
                {
                    std::lock_guard lock(self->mutex);
                    for (auto& [id, weak] : self->connections)
                        if (auto c = weak.lock()) left.push_back(std::move(c));
                }
                for (auto& c : left) {
                    detail::connection_closed_by(CloseRule::drain_grace, *c->tenant);
                    c->cut();
                }
                self->was_cut = true;
                // A cut connection may still wait for its handler's pool job; the server does not.
                self->stopper.expires_after(std::chrono::seconds(2));
                self->stopper.async_wait([self](error_code again) {
                    if (!again) self->runtime.io().stop();
                });
            });
        }
        // References dropped here, outside the lock.
        open.clear();
        check_done();
    }

    // On the control strand: the server ends once draining and empty.
    void check_done() {
        {
            std::lock_guard lock(mutex);
            if (!draining || !connections.empty() || done) return;
            done = true;
        }
        error_code ignored;
        signals.cancel(ignored);
        grace.cancel();
        trim.cancel();
        turn_timer.cancel();
        handshake_watch.cancel();
        if (options.on_drained) options.on_drained();
        // After a cut only pool jobs of gone requests are left: stop.
        if (was_cut) {
            stopper.cancel();
            runtime.io().stop();
        }
    }

    void ended(std::uint64_t id) {
        std::weak_ptr<detail::Connection> gone;
        {
            std::lock_guard lock(mutex);
            auto it = connections.find(id);
            if (it == connections.end()) return;
            gone = std::move(it->second);
            connections.erase(it);
        }
        asio::post(control, [self = shared_from_this()] { self->check_done(); });
    }
};

Server::~Server() = default;

std::expected<std::unique_ptr<Server>, std::string> Server::bind(Runtime& runtime, ServerOptions options,
                                                                 Handler handler) {
    const std::size_t spill_files = options.limits.spill_directory ? options.limits.spill_files : 0;
    const auto budget = plan_descriptors(options.limits.connections, spill_files, options.limits.reserved_descriptors);
    if (budget.connections < options.limits.connections)
        detail::warn(fmt::format(
            "connection table reduced to {} connections and {} answer files: the descriptor limit is {}, and {} are "
            "kept for accept, handshakes, daemon connections and the validator",
            budget.connections, budget.files, budget.limit, options.limits.reserved_descriptors));
    auto impl = std::make_shared<Impl>(runtime, std::move(options));
    impl->table = budget.connections;
    impl->files = budget.files;
    const std::size_t table = budget.connections;
    error_code ec;
    auto& acceptor = impl->acceptor;
    // Close-on-exec, like the accepted sockets.
    const auto protocol = impl->options.listen.protocol();
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return std::unexpected(sys::last_os_error_text());
    acceptor.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    if (!ec) acceptor.native_non_blocking(true, ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && impl->options.listen.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(impl->options.listen, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(sys::os_error_text(ec.value()));
    auto shared = std::make_shared<detail::Shared>();
    shared->handler = std::move(handler);
    shared->limits = impl->options.limits;
    shared->tls = impl->options.tls != nullptr;
    const auto& limits = impl->options.limits;
    Shares::Limits shares;
    shares.limit[static_cast<std::size_t>(Resource::slots)] = table;
    shares.limit[static_cast<std::size_t>(Resource::handshakes)] = limits.handshakes;
    shares.limit[static_cast<std::size_t>(Resource::answers)] = limits.answer_bytes;
    shares.limit[static_cast<std::size_t>(Resource::requests)] = limits.request_bytes;
    // Readers pause for seconds (a rate-limited client ahead of its pace): memory
    // is taken back only from an answer the stall watch would end anyway.
    shares.progress_grace = limits.stall_time;
    shared->shares = std::make_shared<Shares>(shares);
    // All handshakes take about half the cores, a second's worth at once: at first
    // by what a key exchange costs here, then as watch_handshakes learns.
    double all_per_second = limits.handshakes_all_per_second;
    if (all_per_second <= 0 && impl->options.tls) {
        const auto cost = handshake_cost(*impl->options.tls);
        impl->half_cores = static_cast<double>(usable_cores()) / 2;
        all_per_second = cost.count() > 0 ? impl->half_cores / std::chrono::duration<double>(cost).count() : 0;
        impl->measured_rate = all_per_second;
    }
    shared->handshake_turns = std::make_shared<HandshakeTurns>(
        HandshakeTurns::Limits{.burst = static_cast<double>(limits.handshake_burst),
                               .per_second = limits.handshakes_per_second,
                               .net_burst = static_cast<double>(limits.handshake_net_burst),
                               .net_per_second = limits.handshake_net_per_second,
                               .site_burst = static_cast<double>(limits.handshake_site_burst),
                               .site_per_second = limits.handshake_site_per_second,
                               .all_burst = all_per_second,
                               .all_per_second = all_per_second});

    SpillRoom::Limits spill;
    if (limits.spill_directory) spill.directory = *limits.spill_directory;
    spill.bytes = limits.spill_bytes;
    spill.files = budget.files;
    spill.keep_free_percent = limits.spill_keep_free_percent;
    shared->spill = std::make_shared<SpillRoom>(std::move(spill));
    shared->spill->set_disk(runtime.disk());
    shared->spill->set_closer(runtime.closer());
    std::weak_ptr<Impl> weak = impl;
    shared->ended = [weak](std::uint64_t id) {
        if (auto self = weak.lock()) self->ended(id);
    };
    // The handshakes' line is served as its turns come, on the control strand.
    shared->handshake_turns->set_alarm([weak](std::chrono::steady_clock::time_point at) {
        if (auto self = weak.lock()) asio::post(self->control, [self, at] { self->turn_alarm(at); });
    });
    impl->shared = std::move(shared);
    auto server = std::unique_ptr<Server>(new Server());
    server->holder_ = impl;
    return server;
}

asio::ip::tcp::endpoint Server::local_endpoint() const {
    error_code ec;
    return holder_->acceptor.local_endpoint(ec);
}

void Server::serve() {
    auto impl = holder_;
    for (int signal : impl->options.drain_signals) {
        error_code ec;
        impl->signals.add(signal, ec);
    }
    asio::post(impl->control, [impl] {
        impl->wait_signal();
        impl->watch_memory();
        if (impl->measured_rate > 0) {
            impl->all_rate = impl->measured_rate;
            impl->watch_handshakes();
        }
    });
    asio::co_spawn(
        impl->control, [impl] { return impl->accept_loop(); }, asio::detached);
    impl->runtime.run();
    detail::log_close_summaries(true);
    detail::log_close_tally();
    // Asio restores a signal's default action once its last set lets go, and a second
    // Ctrl-C would kill the drained process: a set that lives on keeps dropping them.
    static auto* const keeper_io = new asio::io_context();
    static auto* const keeper = new asio::signal_set(*keeper_io);
    error_code ignored;
    for (int signal : impl->options.drain_signals) keeper->add(signal, ignored);
    impl->signals.clear(ignored);
}

bool Server::cut() const { return holder_->was_cut.load(); }

std::uint64_t Server::accept_failures() const { return holder_->accept_failures.load(); }

std::size_t Server::connection_table() const { return holder_->table; }

std::array<std::size_t, 4> Server::holdings() const {
    const auto& shares = *holder_->shared->shares;
    return {shares.held(Resource::slots), shares.held(Resource::handshakes), shares.held(Resource::answers),
            shares.held(Resource::requests)};
}

std::size_t Server::spilled() const { return holder_->shared->spill->held(); }

std::size_t Server::spill_files() const { return holder_->shared->spill->files(); }

std::size_t Server::spill_file_budget() const { return holder_->files; }

void Server::drain() {
    auto impl = holder_;
    asio::post(impl->control, [impl] { impl->start_drain(); });
}

}  // namespace corvane::web::http
