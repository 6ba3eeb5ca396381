#pragma once
// What a connection tells the TLS set-up of load_tls_context (server.hpp).

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <chrono>

namespace corvane::web::http {

namespace asio = boost::asio;

// Names the socket under a connection's TLS state, which Asio hides behind a
// memory BIO pair, so a ClientHello whose client has already gone is refused
// before any key exchange; without it the check is skipped.
void watch_tls_client(SSL* ssl, int socket);

// The server's CPU time for one handshake with `context` (key exchange and
// signature): the least of a few done in memory.
[[nodiscard]] std::chrono::nanoseconds handshake_cost(asio::ssl::context& context);

}  // namespace corvane::web::http
