/*
 * Sets up a server-side OpenSSL context from the hub's identity, reading certificates and key from
 * PEM text in memory. newServerContext and the Asio overload both go through the raw-pointer
 * configureServerContext, so the settings are the same either way. Failures throw
 * std::runtime_error, and a caller's context may then be half configured and must not be used.
 */
#include "identity/tls_context.h"

#include <stdexcept>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "identity/hub_identity.h"

namespace kep {
namespace {

[[noreturn]] void tlsFailure(const char* what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error(std::string("tls: ") + what + (code != 0 ? std::string(": ") + buf : std::string()));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads `text` in place without copying it, so the string must outlive the BIO; never pass
// a temporary.
Bio memoryBio(const std::string& text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) tlsFailure("memory");
  return bio;
}

}  // namespace

void SslCtxFree::operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }

void configureServerContext(SSL_CTX* ctx, const HubIdentity& identity) {
  // TLS 1.0 and 1.1 are refused; phones and browsers all speak 1.2 or 1.3.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) tlsFailure("protocol version");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // clients authenticate with tokens, not certificates

  // The chain: the hub's certificate first, then any further certificates in the same PEM text.
  Bio certs = memoryBio(identity.certificatePem);
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (!leaf) tlsFailure("the hub certificate does not parse");
  // The context takes its own reference, so ours is dropped before the result is tested; otherwise
  // a refusal would leak it.
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) tlsFailure("the hub certificate was refused");
  // Without this, configuring the same context again would keep the earlier chain's certificates.
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns `extra`, so it is freed here only on failure.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      tlsFailure("a chain certificate was refused");
    }
  }
  ERR_clear_error();  // the end of the PEM text reads as an error

  Bio keyBio = memoryBio(identity.keyPem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>(""));
  if (!key) tlsFailure("the hub key does not parse");
  const int keyed = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (keyed != 1) tlsFailure("the hub key was refused");
  // Shows a mismatched pair now instead of during handshakes.
  if (SSL_CTX_check_private_key(ctx) != 1) tlsFailure("the hub key does not match its certificate");
}

void configureServerContext(boost::asio::ssl::context& ctx, const HubIdentity& identity) {
  configureServerContext(ctx.native_handle(), identity);
}

SslCtxPtr newServerContext(const HubIdentity& identity) {
  // Owned before it is configured, so a throw from configureServerContext frees it.
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) tlsFailure("context");
  configureServerContext(ctx.get(), identity);
  return ctx;
}

}  // namespace kep
