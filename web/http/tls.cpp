// The HTTPS identity as the server uses it: the chain and key files read
// whole, checked, and put into one TLS context shared by every connection.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libs/sys/expected.hpp"
#include "libs/sys/os_error.hpp"
#include "web/http/server.hpp"
#include "web/http/tls.hpp"

namespace corvane::web::http {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(sys::last_os_error_text());
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::unexpected(sys::last_os_error_text());
    return out.str();
}

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "the TLS library refused the identity";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

struct PemBlock {
    std::string name;
    std::string der;
};

// Every PEM block of a text, in order; the error when one is malformed.
std::expected<std::vector<PemBlock>, std::string> pem_blocks(const std::string& text) {
    std::vector<PemBlock> blocks;
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            const unsigned long code = ERR_peek_last_error();
            ERR_clear_error();
            if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) break;
            return std::unexpected(std::string("failed to parse PEM"));
        }
        blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length))});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return blocks;
}

// X25519 and P-256 only (every current browser offers both): each costs us
// well under a millisecond, where finite-field groups and larger curves cost
// up to hundreds of times that, for a hello the client replays for nothing.
constexpr const char* key_exchange_groups = "X25519:P-256";
// TLS 1.2: ECDHE with an AEAD cipher. Not finite-field DHE, whose cost the
// client would choose, nor RSA key transport, which an RSA identity would grant
// a client offering no group, nor CBC, open to padding timing attacks. TLS 1.3
// keeps the library's suites (all AEAD).
constexpr const char* tls12_cipher_suites = "ECDHE+AESGCM:ECDHE+CHACHA20";

int socket_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The socket its BIO reads, or the one the engine named (watch_tls_client).
int socket_of(SSL* ssl) {
    const int fd = SSL_get_fd(ssl);
    if (fd >= 0) return fd;
    const int index = socket_index();
    if (index < 0) return -1;
    // Kept as the descriptor plus one, so that a state never named reads -1.
    return static_cast<int>(reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, index))) - 1;
}

// Whether the client has reset or closed its side: every handshake needs more
// from it (a key share or Finished), so whatever we computed would be thrown away.
bool client_gone(SSL* ssl) {
    const int fd = socket_of(ssl);
    if (fd < 0) return false;
    pollfd watched{fd, POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) != 1) return false;
    return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Runs once a ClientHello is read, before anything is chosen or a key made.
int on_client_hello(SSL* ssl, int* alert, void*) {
    if (!client_gone(ssl)) return SSL_CLIENT_HELLO_SUCCESS;
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    static constexpr unsigned char offered_protocols[] = "\x02h2\x08http/1.1";
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, offered_protocols, sizeof offered_protocols - 1, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> load_tls_context(
    const std::filesystem::path& certificate_chain, const std::filesystem::path& private_key) {
    CORVANE_TRY(const auto chain_text, read_whole(certificate_chain));
    CORVANE_TRY(const auto key_text, read_whole(private_key));

    CORVANE_TRY(const auto chain_blocks, pem_blocks(chain_text));
    std::vector<X509Ptr> chain;
    for (const auto& block : chain_blocks) {
        if (block.name != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
        if (!cert) {
            ERR_clear_error();
            return std::unexpected(std::string("failed to parse certificate"));
        }
        chain.push_back(std::move(cert));
    }
    if (chain.empty()) return std::unexpected(std::string("failed to parse certificate"));

    CORVANE_TRY(const auto key_blocks, pem_blocks(key_text));
    std::vector<const PemBlock*> keys;
    for (const auto& block : key_blocks)
        if (block.name == "PRIVATE KEY" || block.name == "RSA PRIVATE KEY" || block.name == "EC PRIVATE KEY")
            keys.push_back(&block);
    if (keys.empty()) return std::unexpected(std::string("The private key file contained no keys"));
    if (keys.size() > 1)
        return std::unexpected(std::string("The private key file containsed multiple keys (it must only contain one)"));
    const auto& der = keys.front()->der;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    if (!key) return std::unexpected(openssl_error());

    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // A connection waiting for its client gives its record buffers back
    // (some 34 KB): a full table of idle connections holds a fraction.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) return std::unexpected(openssl_error());
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // The context takes ownership of what it is given here.
        if (SSL_CTX_add_extra_chain_cert(ctx, chain[i].get()) != 1) return std::unexpected(openssl_error());
        (void)chain[i].release();
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return std::unexpected(openssl_error());
    if (SSL_CTX_check_private_key(ctx) != 1) return std::unexpected(openssl_error());
    SSL_CTX_set_alpn_select_cb(ctx, &select_alpn, nullptr);
    if (SSL_CTX_set1_groups_list(ctx, key_exchange_groups) != 1) return std::unexpected(openssl_error());
    if (SSL_CTX_set_cipher_list(ctx, tls12_cipher_suites) != 1) return std::unexpected(openssl_error());
    SSL_CTX_set_dh_auto(ctx, 0);
    SSL_CTX_set_client_hello_cb(ctx, &on_client_hello, nullptr);
    return context;
}

void watch_tls_client(SSL* ssl, int socket) {
    const int index = socket_index();
    if (index >= 0 && socket >= 0)
        SSL_set_ex_data(ssl, index, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket) + 1));
}

namespace {

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

std::chrono::nanoseconds thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The server's CPU time for one handshake over a memory BIO pair; none if it did not finish.
std::optional<std::chrono::nanoseconds> one_handshake(SSL_CTX* server_context, SSL_CTX* client_context) {
    std::unique_ptr<SSL, SslFree> server(SSL_new(server_context));
    std::unique_ptr<SSL, SslFree> client(SSL_new(client_context));
    if (!server || !client) return std::nullopt;
    BIO* server_side = nullptr;
    BIO* client_side = nullptr;
    if (BIO_new_bio_pair(&server_side, 0, &client_side, 0) != 1) return std::nullopt;
    SSL_set_bio(server.get(), server_side, server_side);
    SSL_set_bio(client.get(), client_side, client_side);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    std::chrono::nanoseconds spent{};
    for (int round = 0; round < 16; ++round) {
        const int c = SSL_do_handshake(client.get());
        const auto began = thread_cpu();
        const int s = SSL_do_handshake(server.get());
        spent += thread_cpu() - began;
        if (c == 1 && s == 1) return spent;
        const int ce = SSL_get_error(client.get(), c);
        const int se = SSL_get_error(server.get(), s);
        if ((c != 1 && ce != SSL_ERROR_WANT_READ && ce != SSL_ERROR_WANT_WRITE) ||
            (s != 1 && se != SSL_ERROR_WANT_READ && se != SSL_ERROR_WANT_WRITE))
            break;
    }
    ERR_clear_error();
    return std::nullopt;
}

}  // namespace

std::chrono::nanoseconds handshake_cost(asio::ssl::context& context) {
    std::unique_ptr<SSL_CTX, SslCtxFree> client_context(SSL_CTX_new(TLS_client_method()));
    if (!client_context) return {};
    SSL_CTX_set_verify(client_context.get(), SSL_VERIFY_NONE, nullptr);
    std::optional<std::chrono::nanoseconds> least;
    for (int i = 0; i < 5; ++i)
        if (const auto cost = one_handshake(context.native_handle(), client_context.get());
            cost && (!least || *cost < *least))
            least = cost;
    ERR_clear_error();
    return least.value_or(std::chrono::nanoseconds{});
}

}  // namespace corvane::web::http
