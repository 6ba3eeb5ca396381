#include "web/core/sessions.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <set>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "libs/sys/overloaded.hpp"
#include "web/core/auth.hpp"
#include "web/core/peer.hpp"

namespace corvane::web::sessions {
namespace {

using Clock = SessionStore::Clock;

std::string encode(const unsigned char* bytes, std::size_t size, std::string_view alphabet) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        acc = (acc << 8) | bytes[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 0x3f]);
        }
    }
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3f]);
    return out;
}

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool well_formed_id(std::string_view id) {
    if (id.size() != id_length) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return url_safe.find(c) != std::string_view::npos; });
}

// Equal length and bytes; the time depends on the length only.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct Token {
    std::string text;
    std::uint64_t seq = 0;  // issue order, to put a returned token back in its place
};

struct IssueOp {
    Token token;
};
struct SetFlashOp {
    std::string text;
};
struct TakeFlashOp {
    std::string text;  // removed at save only if it is still this notice
};
struct SignInOp {
    LoginState state;
};
struct FlushOp {};
using Op = std::variant<IssueOp, SetFlashOp, TakeFlashOp, SignInOp, FlushOp>;

void trim_tokens(std::vector<Token>& tokens) {
    if (tokens.size() > max_tokens) tokens.erase(tokens.begin(), tokens.end() - max_tokens);
}

std::string cookie_text(std::string_view value, bool secure, bool removal) {
    return fmt::format("{}={}; HttpOnly; SameSite=Strict;{} Path=/; Max-Age={}", cookie_name, value,
                       secure ? " Secure;" : "", removal ? 0 : idle_expiry_after.count());
}

}  // namespace

struct SessionStore::Stored {
    std::vector<Token> tokens;
    std::optional<std::string> flash;
    std::optional<LoginState> login;
    Clock::time_point stored_at{};
    std::string address;                        // the group of the client whose request created it
    std::uint64_t store_seq = 0;                // when it was last stored, in store order
    std::list<std::string>::iterator position;  // in the list of its kind
    // Without sign-in: its place among its address's sessions.
    std::list<std::pair<std::uint64_t, std::string>>::iterator address_position;
    bool in_signed = false;
    // Tokens spent by requests still running: such a session is not removed
    // as empty before they are saved, since a 500-599 answer returns them.
    std::size_t pending = 0;

    [[nodiscard]] bool empty() const { return tokens.empty() && !flash && !login && pending == 0; }
};

struct SessionStore::Impl {
    Options options;
    mutable std::mutex mutex;
    std::unordered_map<std::string, Stored> sessions;
    // Least recently stored first, sessions without sign-in and with it apart.
    std::list<std::string> anonymous;
    std::list<std::string> signed_in;
    std::atomic<std::uint64_t> next_seq{1};
    std::uint64_t store_seq = 0;  // counts stores

    // The sessions without sign-in of each client (its address, or its /64
    // for IPv6, as `peer_group` counts clients; store order and id, least
    // recently stored first), and the clients in the order they give way when
    // the store is full: most sessions first, then the one whose oldest
    // session is oldest. A client that floods the store so evicts its own
    // sessions before anyone else's, from however many addresses of its /64.
    using AddressSessions = std::list<std::pair<std::uint64_t, std::string>>;
    struct Rank {
        std::size_t count;
        std::uint64_t oldest;
        std::string address;
        bool operator<(const Rank& other) const {
            if (count != other.count) return count > other.count;
            return oldest < other.oldest;
        }
    };
    std::unordered_map<std::string, AddressSessions> by_address;
    std::set<Rank> ranking;

    static Rank rank_of(const std::string& address, const AddressSessions& ids) {
        return {ids.size(), ids.front().first, address};
    }

    Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }
    bool random(unsigned char* out, std::size_t size) const {
        return options.random ? options.random(out, size) : auth::fill_random(out, size);
    }
    bool expired(const Stored& s, Clock::time_point at) const { return s.stored_at + options.idle_expiry <= at; }

    std::optional<std::string> new_id() const {
        std::array<unsigned char, 32> bytes{};
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (!random(bytes.data(), bytes.size())) return std::nullopt;
            std::string id = encode(bytes.data(), bytes.size(), url_safe);
            if (!sessions.contains(id)) return id;
        }
        return std::nullopt;
    }

    void link(const std::string& id, Stored& s) {
        s.in_signed = s.login.has_value();
        if (s.in_signed) {
            s.position = signed_in.insert(signed_in.end(), id);
            return;
        }
        s.position = anonymous.insert(anonymous.end(), id);
        auto& ids = by_address[s.address];
        if (!ids.empty()) ranking.erase(rank_of(s.address, ids));
        s.address_position = ids.insert(ids.end(), {s.store_seq, id});
        ranking.insert(rank_of(s.address, ids));
    }
    void unlink(Stored& s) {
        if (s.in_signed) {
            signed_in.erase(s.position);
            return;
        }
        anonymous.erase(s.position);
        auto it = by_address.find(s.address);
        ranking.erase(rank_of(s.address, it->second));
        it->second.erase(s.address_position);
        if (it->second.empty())
            by_address.erase(it);
        else
            ranking.insert(rank_of(s.address, it->second));
    }
    void erase(const std::string& id) {
        auto it = sessions.find(id);
        if (it == sessions.end()) return;
        unlink(it->second);
        sessions.erase(it);
    }
    // Marks a session stored now: it moves to the end of its list.
    void touch(const std::string& id, Stored& s, bool linked) {
        if (linked) unlink(s);
        s.stored_at = now();
        s.store_seq = ++store_seq;
        link(id, s);
    }
    // Room for one more: a session without sign-in goes first, the least
    // recently stored of the client that holds most of them; a signed-in
    // one only when there is no other.
    void make_room() {
        while (!sessions.empty() && sessions.size() >= options.max_sessions) {
            const std::string victim =
                !ranking.empty() ? by_address.at(ranking.begin()->address).front().second : signed_in.front();
            erase(victim);
        }
    }
};

struct Session::State {
    std::mutex mutex;
    std::weak_ptr<SessionStore::Impl> store;
    std::string loaded_id;  // the id of the session found at load; empty when none
    std::string peer;       // the client's address as its connection reports it
    std::vector<Token> tokens;
    std::optional<std::string> flash;
    std::optional<LoginState> login;
    std::vector<Op> ops;
    std::vector<Token> spent;  // taken out of the store at once; returned on 500-599
    bool saved = false;
};

// ---------------------------------------------------------------- Session

Session::Session() : state_(std::make_shared<State>()) {}

bool Session::exists() const {
    std::lock_guard lock(state_->mutex);
    return !state_->loaded_id.empty();
}

std::optional<LoginState> Session::login() const {
    std::lock_guard lock(state_->mutex);
    return state_->login;
}

bool Session::changed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->ops.empty() || !state_->spent.empty();
}

std::vector<std::string> Session::tokens() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& t : state_->tokens) out.push_back(t.text);
    return out;
}

std::optional<std::string> Session::issue_csrf() {
    std::lock_guard lock(state_->mutex);
    auto store = state_->store.lock();
    if (!store || state_->saved) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    if (!store->random(bytes.data(), bytes.size())) return std::nullopt;
    Token token{encode(bytes.data(), bytes.size(), standard_alphabet), store->next_seq.fetch_add(1)};
    state_->tokens.push_back(token);
    trim_tokens(state_->tokens);
    state_->ops.emplace_back(IssueOp{token});
    return token.text;
}

bool Session::consume_csrf(std::string_view submitted) {
    std::lock_guard lock(state_->mutex);
    auto store = state_->store.lock();
    if (!store || state_->saved || state_->loaded_id.empty()) return false;
    std::lock_guard store_lock(store->mutex);
    auto it = store->sessions.find(state_->loaded_id);
    if (it == store->sessions.end()) return false;
    auto& tokens = it->second.tokens;
    // Every token is compared, and each comparison costs the same whatever
    // the bytes, so the time says nothing about where a guess went wrong.
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (constant_time_equal(tokens[i].text, submitted)) match = i;
    if (!match) return false;
    state_->spent.push_back(tokens[*match]);
    ++it->second.pending;
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(*match));
    std::erase_if(state_->tokens, [&](const Token& t) { return t.text == submitted; });
    return true;
}

void Session::set_flash(std::string text) {
    std::lock_guard lock(state_->mutex);
    if (state_->saved) return;
    state_->flash = text;
    state_->ops.emplace_back(SetFlashOp{std::move(text)});
}

std::string Session::take_flash() {
    std::lock_guard lock(state_->mutex);
    if (state_->saved || !state_->flash) return {};
    std::string text = std::move(*state_->flash);
    state_->flash.reset();
    state_->ops.emplace_back(TakeFlashOp{text});
    return text;
}

void Session::sign_in(LoginState state) {
    std::lock_guard lock(state_->mutex);
    if (state_->saved) return;
    state_->login = state;
    state_->ops.emplace_back(SignInOp{std::move(state)});
}

void Session::flush() {
    std::lock_guard lock(state_->mutex);
    if (state_->saved) return;
    state_->tokens.clear();
    state_->flash.reset();
    state_->login.reset();
    state_->ops.emplace_back(FlushOp{});
}

std::optional<auth::User> resolve_login(Session& session, const auth::Backend& backend) {
    const auto login = session.login();
    if (!login) return std::nullopt;
    auto user = backend.user_by_id(login->user_id);
    if (!user) return std::nullopt;
    if (!constant_time_equal(login->check_value, user->check_value())) {
        session.flush();
        return std::nullopt;
    }
    return user;
}

std::optional<std::string_view> session_cookie(std::string_view header) {
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != cookie_name) continue;
        std::string_view value = pair.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (well_formed_id(value)) return value;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- store

SessionStore::SessionStore(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

SessionStore::~SessionStore() = default;

Session SessionStore::load(std::string_view cookie_header, std::string_view client_address) {
    auto state = std::make_shared<Session::State>();
    // Its group is formed only when a session is made: most requests make none.
    state->peer = client_address;
    // A view that outlives the store finds it gone instead of freed memory.
    state->store = impl_;
    if (const auto id = session_cookie(cookie_header)) {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->sessions.find(std::string(*id));
        if (it != impl_->sessions.end()) {
            if (impl_->expired(it->second, impl_->now())) {
                impl_->erase(it->first);
            } else {
                state->loaded_id = it->first;
                state->tokens = it->second.tokens;
                state->flash = it->second.flash;
                state->login = it->second.login;
            }
        }
    }
    return Session(std::move(state));
}

std::optional<std::string> SessionStore::save(const Session& session, int status) {
    auto& state = *session.state_;
    std::lock_guard lock(state.mutex);
    if (state.saved) return std::nullopt;
    state.saved = true;
    if (state.ops.empty() && state.spent.empty()) return std::nullopt;

    Impl& store = *impl_;
    std::lock_guard store_lock(store.mutex);
    const bool server_error = status >= 500 && status <= 599;
    Stored* stored = nullptr;
    if (!state.loaded_id.empty()) {
        auto it = store.sessions.find(state.loaded_id);
        if (it != store.sessions.end()) stored = &it->second;
    }
    if (stored) stored->pending -= std::min(stored->pending, state.spent.size());
    if (server_error) {
        // Nothing of this request is stored; its spent tokens come back.
        if (stored && !state.spent.empty()) {
            for (auto& token : state.spent) stored->tokens.push_back(std::move(token));
            std::sort(stored->tokens.begin(), stored->tokens.end(),
                      [](const Token& a, const Token& b) { return a.seq < b.seq; });
            trim_tokens(stored->tokens);
        }
        return std::nullopt;
    }
    // The session this request came with was flushed, or signed in under a
    // new id, meanwhile: its changes go nowhere, and the new id is never
    // handed to a request that presented the old one.
    if (!state.loaded_id.empty() && !stored) return std::nullopt;

    const bool had_cookie = !state.loaded_id.empty();
    const auto removal = [&]() -> std::optional<std::string> {
        if (!had_cookie) return std::nullopt;
        return cookie_text("", store.options.secure_cookie, true);
    };
    Stored fresh;
    Stored* target = stored ? stored : &fresh;
    bool on_old = stored != nullptr;
    bool rotate = false;
    for (auto& op : state.ops) {
        std::visit(sys::Overloaded{
                       [&](IssueOp& o) {
                           target->tokens.push_back(std::move(o.token));
                           trim_tokens(target->tokens);
                       },
                       [&](SetFlashOp& o) { target->flash = std::move(o.text); },
                       [&](TakeFlashOp& o) {
                           if (target->flash == o.text) target->flash.reset();
                       },
                       [&](SignInOp& o) {
                           target->login = std::move(o.state);
                           rotate = true;
                       },
                       [&](FlushOp&) {
                           // Whatever follows a flush starts a session of its own.
                           if (on_old) store.erase(state.loaded_id);
                           on_old = false;
                           fresh = Stored{};
                           target = &fresh;
                           rotate = false;
                       },
                   },
                   op);
    }

    if (target->empty()) {
        if (on_old) store.erase(state.loaded_id);
        return removal();
    }
    if (on_old && !rotate) {
        store.touch(state.loaded_id, *target, true);
        return cookie_text(state.loaded_id, store.options.secure_cookie, false);
    }
    auto new_id = store.new_id();
    // Without a random id nothing can be stored; an old id stays valid.
    if (!new_id) return std::nullopt;
    Stored* placed = nullptr;
    if (on_old) {
        Stored moved = std::move(*target);
        store.unlink(moved);
        store.sessions.erase(state.loaded_id);
        placed = &store.sessions.emplace(*new_id, std::move(moved)).first->second;
    } else {
        store.make_room();
        const auto group = peer_group(state.peer);
        fresh.address = group ? to_string(*group) : state.peer;
        placed = &store.sessions.emplace(*new_id, std::move(fresh)).first->second;
    }
    store.touch(*new_id, *placed, false);
    return cookie_text(*new_id, store.options.secure_cookie, false);
}

std::size_t SessionStore::purge_expired() {
    std::lock_guard lock(impl_->mutex);
    const auto at = impl_->now();
    std::size_t removed = 0;
    for (auto* list : {&impl_->anonymous, &impl_->signed_in}) {
        while (!list->empty()) {
            const std::string& id = list->front();
            auto it = impl_->sessions.find(id);
            if (it == impl_->sessions.end() || !impl_->expired(it->second, at)) break;
            impl_->erase(std::string(id));
            ++removed;
        }
    }
    return removed;
}

std::size_t SessionStore::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions.size();
}

}  // namespace corvane::web::sessions
