#include "identity/tls_context.h"

#include <openssl/ssl.h>

#include "identity/hub_identity.h"
#include "identity_fixture.h"

namespace {

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Runs a handshake between a client context and the hub's server context over an in-memory BIO pair.
// Returns the server certificate's fingerprint as the client saw it, or empty when the handshake failed.
std::string handshake(SSL_CTX* server, SSL_CTX* client) {
  std::unique_ptr<SSL, SslFree> s(SSL_new(server)), c(SSL_new(client));
  BIO *sb = nullptr, *cb = nullptr;
  if (BIO_new_bio_pair(&sb, 0, &cb, 0) != 1) return {};
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  bool sDone = false, cDone = false;
  for (int round = 0; round < 50 && !(sDone && cDone); ++round) {
    for (auto [ssl, done] : {std::pair{c.get(), &cDone}, std::pair{s.get(), &sDone}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
        continue;
      }
      const int err = SSL_get_error(ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return {};
    }
  }
  if (!(sDone && cDone)) return {};
  X509* peer = SSL_get1_peer_certificate(c.get());
  if (!peer) return {};
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, peer);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(out);
  X509_free(peer);
  return kep::certificateFingerprint(pem);
}

using TlsContextTest = TempFolder;

TEST_F(TlsContextTest, PresentsTheHubCertificateOverModernTls) {
  const auto id = kep::HubIdentity::loadOrCreate(keys, {"box"}, log);
  auto server = kep::newServerContext(id);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    kep::SslCtxPtr client(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(client.get(), version);
    SSL_CTX_set_max_proto_version(client.get(), version);
    EXPECT_EQ(handshake(server.get(), client.get()), id.fingerprint) << std::hex << version;
  }
}

TEST_F(TlsContextTest, RefusesTls10And11) {
  const auto id = kep::HubIdentity::loadOrCreate(keys, {}, log);
  auto server = kep::newServerContext(id);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(server.get()), TLS1_2_VERSION);
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    kep::SslCtxPtr client(SSL_CTX_new(TLS_client_method()));
    // The client is willing (security level 0), so a failure is the server's refusal.
    SSL_CTX_set_security_level(client.get(), 0);
    SSL_CTX_set_cipher_list(client.get(), "DEFAULT@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(client.get(), version);
    SSL_CTX_set_max_proto_version(client.get(), version);
    EXPECT_EQ(handshake(server.get(), client.get()), "") << std::hex << version;
  }
}

TEST_F(TlsContextTest, RefusesAKeyThatIsNotTheCertificates) {
  auto id = kep::HubIdentity::loadOrCreate(keys, {}, log);
  id.keyPem = kep::HubIdentity::loadOrCreate(root / "other", {}, log).keyPem;
  EXPECT_THROW(kep::newServerContext(id), std::runtime_error);
  id.certificatePem = "garbage";
  EXPECT_THROW(kep::newServerContext(id), std::runtime_error);
}

}  // namespace
