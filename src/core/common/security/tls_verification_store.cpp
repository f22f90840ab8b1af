// The process-wide store of trusted roots.

#include "core/common/security/tls_verification.h"

#include "core/common/runtime/base64.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/builtin_roots.h"
#include "core/common/security/openssl_handles.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>
#include <utility>

namespace vemo {
namespace {

using store_result = tls_verification::store_result;

// Neither has a destructor, so a stream that is still running while the process exits finds an
// empty store and not a destroyed one.
constinit std::mutex store_mutex;
// Owns one reference to the store and is guarded by `store_mutex`. Null before the store is built
// and again after the clean-up.
constinit X509_STORE* shared_store = nullptr;

bool add_root(X509_STORE& store, std::string_view base64)
{
    const auto der = base64_decode(base64);
    // `d2i_X509` moves the pointer it is given past the bytes it has parsed, so it gets one of its
    // own.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    const openssl_ptr<X509> certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    if (certificate && X509_STORE_add_cert(&store, certificate.get()) == 1) return true;

    // The error queue belongs to the thread, and entries left in it could be taken for the failure
    // of a later TLS call.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!certificate) {
        VEMO_LOG(debug, general) << "tls_verification::init_cert_store - failed to decode certificate";
    } else {
        VEMO_LOG(debug, general) << "tls_verification::init_cert_store - failed to add certificate. error="
                                 << openssl_error_text(code) << " code=" << code;
    }
    return false;
}

store_result fill_store(X509_STORE* store)
{
    if (!store) {
        VEMO_LOG(debug, general)
            << "tls_verification::init_cert_store - failed to acquire context certificates store";
        return store_result::no_store;
    }
    const auto roots = builtin_root_certificates();
    if (roots.empty()) {
        VEMO_LOG(debug, general)
            << "tls_verification::init_cert_store - failed to acquire local certificates collection";
        return store_result::no_store;
    }
    bool any_added = false;
    // `|=` does not short-circuit, so every root is tried. One that fails is skipped, and a single
    // success is enough for `ok`.
    for (const std::string_view root : roots) any_added |= add_root(*store, root);
    return any_added ? store_result::ok : store_result::no_certificates;
}

// The roots are decoded without the lock, which covers only the assignment. The store is published
// whatever the result: if no root could be added, contexts get an empty store, and no chain finds
// a trusted root in it.
store_result build_store()
{
    openssl_ptr<X509_STORE> store(X509_STORE_new());
    const store_result result = fill_store(store.get());
    const std::lock_guard lock(store_mutex);
    shared_store = store.release();
    return result;
}

/// One more reference to the store, or null.
X509_STORE* share_store()
{
    const std::lock_guard lock(store_mutex);
    // The reference is taken under the lock, or the clean-up could free the store between the test
    // and the increment.
    return shared_store && X509_STORE_up_ref(shared_store) == 1 ? shared_store : nullptr;
}

}  // namespace

store_result tls_verification::init_cert_store()
{
    // The static makes concurrent first callers wait for one build. It is not repeated after a
    // failure or after the clean-up, but each call that finds a failure logs it.
    static const store_result result = [] {
        const store_result built = build_store();
        // If OpenSSL has a clean-up of its own, that is registered by now, and so runs after this one.
        std::atexit(cleanup_cert_store);
        return built;
    }();
    if (result != store_result::ok) {
        VEMO_LOG(error, general) << "tls_verification::init_cert_store failed. res="
                                 << static_cast<int>(result);
    }
    return result;
}

store_result tls_verification::setup_ssl_ctx(SSL_CTX* context)
{
    if (!context) {
        VEMO_LOG(debug, general) << "tls_verification::setup_ssl_ctx - no context";
        return store_result::no_context;
    }
    // The result is not needed here, because `share_store` shows whether there is a store to hand
    // out.
    init_cert_store();
    X509_STORE* store = share_store();
    if (!store) {
        VEMO_LOG(debug, general)
            << "tls_verification::setup_ssl_ctx - failed to acquire context certificates store";
        return store_result::no_store;
    }
    // The context takes over the reference from `share_store` and drops the store it had. Contexts
    // thus share one store, which outlives the clean-up for as long as one of them holds it.
    SSL_CTX_set_cert_store(context, store);
    return store_result::ok;
}

void tls_verification::cleanup_cert_store()
{
    std::unique_lock lock(store_mutex);
    // The pointer is cleared under the lock, so later calls to `share_store` get null. The
    // reference is dropped after the unlock, which keeps OpenSSL's freeing and the logging out of
    // the locked section.
    const openssl_ptr<X509_STORE> store(std::exchange(shared_store, nullptr));
    lock.unlock();
    if (!store) {
        VEMO_LOG(debug, general)
            << "tls_verification::cleanup_cert_store - failed to acquire context certificates store";
    }
}

}  // namespace vemo
