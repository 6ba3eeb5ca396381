#pragma once
// What a connection tells the TLS set-up of load_tls_context (server.hpp).

#include <openssl/ssl.h>

namespace corvane::web::http {

// Names the socket under a connection's TLS state, before its handshake, so
// that a ClientHello whose client has already reset or closed the connection
// is refused before any key exchange. Asio's TLS stream hides the socket from
// OpenSSL behind a memory BIO pair; without this call the check is skipped.
void watch_tls_client(SSL* ssl, int socket);

}  // namespace corvane::web::http
