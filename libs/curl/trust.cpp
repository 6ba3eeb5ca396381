#include "libs/curl/trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/curl/easy.hpp"

namespace corvane::curl {
namespace {

// What stat tells of a file's version: a file renamed into place has another
// inode, one rewritten in place another change time.
struct BundleVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const BundleVersion&, const BundleVersion&) = default;
};

std::optional<BundleVersion> bundle_version(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return BundleVersion{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

struct CertificatesFree {
    void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
using Certificates = std::unique_ptr<STACK_OF(X509), CertificatesFree>;

struct ScratchStoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

struct ParsedBundle {
    BundleVersion version;
    Certificates certificates;
};

struct BundleCache {
    std::mutex mutex;
    std::map<std::string, ParsedBundle, std::less<>> bundles;
};

BundleCache& bundle_cache() {
    static BundleCache cache;
    return cache;
}

// The file's certificates, read by the loader the client itself would use.
// Its CRLs are left out: no CRL check is asked for, so they would go unused.
Certificates read_bundle(const std::string& path) {
    std::unique_ptr<X509_STORE, ScratchStoreFree> scratch(X509_STORE_new());
    if (!scratch || X509_STORE_load_file(scratch.get(), path.c_str()) != 1) return nullptr;
    return Certificates(X509_STORE_get1_all_certs(scratch.get()));
}

// Adds the certificates of the bundle at `path` to `store`; a file that
// cannot be read fails as the client would fail on it.
CURLcode add_bundle(X509_STORE* store, const std::string& path) {
    BundleCache& cache = bundle_cache();
    const std::lock_guard lock(cache.mutex);
    const auto version = bundle_version(path);
    auto found = cache.bundles.find(path);
    if (found == cache.bundles.end() || !version || found->second.version != *version) {
        if (found != cache.bundles.end()) cache.bundles.erase(found);
        Certificates certificates = version ? read_bundle(path) : nullptr;
        if (!certificates) {
            // The loader's reasons stay out of later reports on this thread.
            ERR_clear_error();
            return CURLE_SSL_CACERT_BADFILE;
        }
        found = cache.bundles.emplace(path, ParsedBundle{*version, std::move(certificates)}).first;
    }
    STACK_OF(X509)* certificates = found->second.certificates.get();
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        if (X509_STORE_add_cert(store, sk_X509_value(certificates, i)) != 1) return CURLE_OUT_OF_MEMORY;
    }
    return CURLE_OK;
}

}  // namespace

CURLcode TrustAnchors::apply(CURL* handle) {
    CURLcode rc = set_verified_tls(handle, {});
    if (rc != CURLE_OK) return rc;
    // A given file is trusted alone, without the system directory.
    if (file_.empty()) {
        const char* file = nullptr;
        const char* directory = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &file) != CURLE_OK) file = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &directory) != CURLE_OK) directory = nullptr;
        file_ = file ? file : "";
        directory_ = directory ? directory : "";
    }
    // The client loads nothing itself and caches nothing: `fill` stocks each
    // connection's store.
    rc = curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &TrustAnchors::fill);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    return rc;
}

// Runs as each TLS session is set up, before the client sets its own
// verification flags on the same store.
CURLcode TrustAnchors::fill(CURL*, void* ssl_ctx, void* self) {
    const auto& anchors = *static_cast<const TrustAnchors*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    try {
        if (!anchors.file_.empty()) {
            if (const CURLcode rc = add_bundle(store, anchors.file_); rc != CURLE_OK) return rc;
        }
    } catch (...) {
        return CURLE_OUT_OF_MEMORY;
    }
    // A hashed directory is only an index: its files are read when a chain
    // needs one.
    if (!anchors.directory_.empty() && X509_STORE_load_path(store, anchors.directory_.c_str()) != 1) {
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

}  // namespace corvane::curl
