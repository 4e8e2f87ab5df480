#pragma once

// The hub's TLS server context: its certificate and key, TLS 1.2 and newer only, no trusted roots (the server
// verifies nobody). Kept apart from hub_identity.h and free of Asio headers.

#include <memory>

#include <openssl/types.h>

namespace boost::asio::ssl {
class context;
}

namespace kep {

struct HubIdentity;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const noexcept;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Loads the identity into a context; throws std::runtime_error when OpenSSL refuses the certificate or key.
void configureServerContext(SSL_CTX* ctx, const HubIdentity& identity);

// For the HTTPS server: construct `boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server)`, then call.
void configureServerContext(boost::asio::ssl::context& ctx, const HubIdentity& identity);

// A new server context with the identity loaded.
SslCtxPtr newServerContext(const HubIdentity& identity);

}  // namespace kep
