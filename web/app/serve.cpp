/*
 * Turns the parsed options into a running console and stays in it until the connections have
 * drained. The listen address, the staging directory, the import path and the account file are
 * checked in that order before the runtime exists, and a failure of one ends the command with its
 * message. What they yield goes into one shared Application, which the request handler and the
 * session purge timer both hold. The listener is bound after all of this, so the first request
 * already finds a complete application.
 */
#include "web/app/serve.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "web/app/app.hpp"
#include "web/http/server.hpp"

namespace corvane::web {

namespace asio = boost::asio;

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

bool is_private_lan_address(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match: 31 &
        // 0xf0 is 16, while 32 & 0xf0 is 32.
        return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    }
    const auto b = address.to_v6().to_bytes();
    // A /7 leaves the lowest bit of the first byte free: 0xfc and 0xfd pass, 0xfe (link-local
    // fe80::) does not.
    return (b[0] & 0xfe) == 0xfc;
}

bool is_loopback_address(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

std::expected<ServeTransport, std::string> serve_transport(
    const asio::ip::tcp::endpoint& listen, bool secure_session_cookie,
    const std::optional<std::filesystem::path>& tls_certificate,
    const std::optional<std::filesystem::path>& tls_private_key) {
    if (!tls_certificate && !tls_private_key) {
        if (!is_loopback_address(listen.address()))
            return std::unexpected(fmt::format(
                "refusing non-loopback listen address {}; LAN exposure belongs to the hardened deployment phase",
                socket_address_text(listen)));
        return LoopbackHttp{secure_session_cookie};
    }
    // At least one file is given from here on, so this catches exactly one of the two. The command
    // line has the same rule; callers that fill ServeOptions themselves meet it here.
    if (!tls_certificate || !tls_private_key)
        return std::unexpected(std::string("HTTPS requires both --tls-certificate and --tls-private-key"));
    if (!is_private_lan_address(listen.address()))
        return std::unexpected(fmt::format("refusing HTTPS listen address {}; select one explicit private LAN address",
                                           socket_address_text(listen)));
    return DirectHttps{*tls_certificate, *tls_private_key};
}

std::expected<std::filesystem::path, std::string> mib_import_directory(const std::filesystem::path& socket) {
    // An empty path and "/" have no relative part and are refused. A bare "corvane.sock" passes
    // and gives "mib-imports" in the working directory.
    if (!socket.has_relative_path()) return std::unexpected(std::string("control socket has no parent directory"));
    return socket.parent_path() / "mib-imports";
}

namespace mib_admin {

std::expected<void, std::string> prepare_staging_root(const std::filesystem::path& root) {
    const std::string shown = root.string();
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec)
        return std::unexpected(
            fmt::format("could not create MIB staging directory {}: {}", shown, sys::os_error_text(ec.value())));
    // The type check and the mode change below use this descriptor, so they concern one and the
    // same directory even if the path is renamed in between.
    sys::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Copied at once, because later calls may overwrite errno.
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            return std::unexpected(fmt::format("MIB staging path {} must be a non-symbolic-link directory", shown));
        return std::unexpected(
            fmt::format("could not inspect MIB staging directory {}: {}", shown, sys::os_error_text(error)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(
            fmt::format("could not inspect MIB staging directory {}: {}", shown, sys::last_os_error_text()));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("MIB staging path {} must be a non-symbolic-link directory", shown));
    // Applied on every start, also to a directory that already existed; unlike the mode given at
    // creation, it does not depend on the umask.
    if (::fchmod(fd.get(), 0700) != 0)
        return std::unexpected(
            fmt::format("could not secure MIB staging directory {}: {}", shown, sys::last_os_error_text()));
    return {};
}

}  // namespace mib_admin

namespace {

// Expired sessions leave the store once a minute, until the drain ends.
void purge_sessions(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<Application> app) {
    // The wait's handler starts the next wait, so one is pending at a time. The closure holds the
    // timer and the application, which keeps both alive until a cancelled wait ends the chain.
    timer->expires_after(std::chrono::minutes(1));
    timer->async_wait([timer, app](boost::system::error_code ec) {
        if (ec) return;
        app->sessions().purge_expired();
        purge_sessions(timer, app);
    });
}

}  // namespace

std::expected<void, std::string> serve(const ServeOptions& options) {
    // Decided before the disk is touched: a refused listen address leaves no staging directory
    // behind.
    CORVANE_TRY(const auto transport, serve_transport(options.listen, options.secure_session_cookie,
                                                      options.tls_certificate, options.tls_private_key));
    CORVANE_TRY_VOID(mib_admin::prepare_staging_root(options.mib_staging_directory));
    CORVANE_TRY(auto imports, mib_import_directory(options.socket));
    CORVANE_TRY(auto backend, auth::Backend::load(options.auth_file));

    // Fewer allocator arenas than glibc's eight a core: memory freed by one
    // thread is found by the next that asks, and what a flood took is given
    // back (the server trims once it ends) instead of staying spread over
    // arenas that no thread returns to. Pages and answers (256 KB and more)
    // are mapped on their own and unmapped when freed: kept in an arena,
    // they stayed resident once freed, and a flood of pages left the
    // console tens of MiB above what it held.
#ifdef __GLIBC__
    ::mallopt(M_ARENA_MAX, 4);
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    const bool https = std::holds_alternative<DirectHttps>(transport);
    AppState state;
    state.socket = options.socket;
    state.mib_validator = options.mib_validator;
    state.mib_staging_directory = options.mib_staging_directory;
    state.mib_import_directory = std::move(imports);
    if (https) state.tls_certificate = options.tls_certificate;
    state.login_throttle = std::make_shared<SharedLoginThrottle>();
    // Over HTTPS the cookie is Secure whatever the flag says; over loopback HTTP the flag decides.
    state.secure_cookies = https || options.secure_session_cookie;

    // Left behind (not joined) when the drain had to cut connections whose
    // pool jobs still run: the process is ending anyway.
    auto owned_runtime = std::make_unique<http::Runtime>();
    http::Runtime& runtime = *owned_runtime;
    http::ServerOptions server_options;
    server_options.listen = options.listen;
    // Answers its slow clients have not taken yet wait in the state directory.
    if (options.auth_file.has_parent_path()) server_options.limits.spill_directory = options.auth_file.parent_path();
    if (const auto* direct = std::get_if<DirectHttps>(&transport)) {
        CORVANE_TRY_MAP(
            server_options.tls, http::load_tls_context(direct->certificate, direct->private_key),
            [](const std::string& cause) { return fmt::format("could not load HTTPS identity: {}", cause); });
        server_options.drain_grace = std::chrono::seconds(15);
    }

    // SIGTERM keeps its default action: it ends the process at once.
    auto app =
        std::make_shared<Application>(std::move(state), std::move(backend), authenticated_routes(), runtime.blocking());
    http::Handler handler = [app](http::Request& request) { return app->handle(request); };
    auto purge = std::make_shared<asio::steady_timer>(asio::make_strand(runtime.io()));
    purge_sessions(purge, app);
    // A timer object must not be used from two threads at once, so the cancel is posted to the
    // strand its handler runs on. Without the cancel, a wait renewed each minute would remain
    // outstanding work for the io context.
    server_options.on_drained = [purge] { asio::post(purge->get_executor(), [purge] { purge->cancel(); }); };

    const std::string shown = socket_address_text(options.listen);
    if (https) {
        std::fputs(fmt::format("corvane-web listening on https://{}\n", shown).c_str(), stdout);
        std::fflush(stdout);
    }
    auto server = http::Server::bind(runtime, std::move(server_options), std::move(handler));
    if (!server) {
        if (https) return std::unexpected(server.error());
        return std::unexpected(fmt::format("could not bind {}: {}", shown, server.error()));
    }
    // Printed after the bind has succeeded, and flushed because standard output is buffered when
    // it is a pipe.
    if (!https) {
        std::fputs(fmt::format("corvane-web listening on http://{}\n", shown).c_str(), stdout);
        std::fflush(stdout);
    }
    (*server)->serve();
    // `release` gives up ownership without running a destructor, so nothing here waits for the
    // jobs still in the pool. The server is left behind together with the runtime it was bound to.
    if ((*server)->cut()) {
        (void)server->release();
        (void)owned_runtime.release();
    }
    return {};
}

}  // namespace corvane::web
