#pragma once
// What a connection tells the TLS set-up of load_tls_context (server.hpp).

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <chrono>

namespace corvane::web::http {

namespace asio = boost::asio;

// Names the socket under a connection's TLS state, before its handshake, so
// that a ClientHello whose client has already reset or closed the connection
// is refused before any key exchange. Asio's TLS stream hides the socket from
// OpenSSL behind a memory BIO pair; without this call the check is skipped.
void watch_tls_client(SSL* ssl, int socket);

// What one handshake costs the server with `context` (its key exchange and
// signature, with a client such as a browser): the least CPU time of a few
// done in memory.
[[nodiscard]] std::chrono::nanoseconds handshake_cost(asio::ssl::context& context);

}  // namespace corvane::web::http
