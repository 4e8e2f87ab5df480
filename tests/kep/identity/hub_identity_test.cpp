#include "identity/hub_identity.h"

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "identity_fixture.h"

namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
std::unique_ptr<X509, X509Free> parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(cert);
}

std::string nameEntry(X509* cert, int nid) {
  char buf[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
  return buf;
}

std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int k = 0; names && k < sk_GENERAL_NAME_num(names); ++k) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, k);
    if (gen->type != GEN_DNS) {
      out.push_back("<not a DNS name>");
      continue;
    }
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gen->d.dNSName)),
                     static_cast<std::size_t>(ASN1_STRING_length(gen->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

using HubIdentityTest = TempFolder;

TEST_F(HubIdentityTest, FirstRunCreatesTheFourFilesOwnerOnly) {
  const auto id = kep::HubIdentity::loadOrCreate(keys, {"box", "box.local", "192.168.1.5", "fe80::1"}, log);

  EXPECT_EQ(mode(keys), 0700u);
  EXPECT_EQ(mode(keys / "hub.key"), 0600u);
  EXPECT_EQ(read(keys / "cert_profile"), "2\n");
  EXPECT_EQ(read(keys / "hub_id"), id.hubId + "\n");
  EXPECT_EQ(read(keys / "hub.crt"), id.certificatePem);
  EXPECT_EQ(read(keys / "hub.key"), id.keyPem);
  EXPECT_EQ(id.certificatePath, keys / "hub.crt");
  EXPECT_EQ(id.keyPath, keys / "hub.key");
  for (const auto& entry : std::filesystem::directory_iterator(keys)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }

  // A version-4 UUID in lower case.
  ASSERT_EQ(id.hubId.size(), 36u);
  EXPECT_EQ(id.hubId[14], '4');
  EXPECT_NE(std::string("89ab").find(id.hubId[19]), std::string::npos);
  for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id.hubId[k], '-');

  EXPECT_NE(id.keyPem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);  // PKCS #8
  ASSERT_EQ(id.fingerprint.size(), 32u * 3 - 1);
  for (std::size_t k = 0; k < id.fingerprint.size(); ++k) {
    const char c = id.fingerprint[k];
    if (k % 3 == 2)
      EXPECT_EQ(c, ':');
    else
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id.fingerprint;
  }
  EXPECT_EQ(kep::certificateFingerprint(read(keys / "hub.crt")), id.fingerprint);

  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "first run: generating this hub identity and its certificate");
  EXPECT_EQ(logged[1], "hub id " + id.hubId + ", fingerprint " + id.shortFingerprint());
  for (const auto& line : logged) EXPECT_EQ(line.find("PRIVATE"), std::string::npos);
}

TEST_F(HubIdentityTest, CertificateCarriesTheHubsNamesAndParameters) {
  const auto id = kep::HubIdentity::loadOrCreate(keys, {" box ", "box.local", "192.168.1.5", "fe80::1", "box"}, log);
  auto cert = parse(id.certificatePem);
  ASSERT_TRUE(cert);

  EXPECT_EQ(nameEntry(cert.get(), NID_commonName), "box");
  EXPECT_EQ(nameEntry(cert.get(), NID_organizationName), "Norvalight Hub");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(dnsNames(cert.get()), (std::vector<std::string>{"nvhub", "localhost", "box", "box.local"}));
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 1);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_GE(BN_num_bits(serial), 64);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert.get())), -1);  // valid from now
}

TEST_F(HubIdentityTest, SerialsDifferBetweenCertificates) {
  const auto a = kep::HubIdentity::loadOrCreate(root / "a", {}, log);
  const auto b = kep::HubIdentity::loadOrCreate(root / "b", {}, log);
  auto ca = parse(a.certificatePem), cb = parse(b.certificatePem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())), 0);
  EXPECT_NE(a.hubId, b.hubId);
  EXPECT_EQ(nameEntry(ca.get(), NID_commonName), "nvhub");  // no host names given
}

TEST_F(HubIdentityTest, SecondRunReusesWithoutLoggingOrWriting) {
  const auto first = kep::HubIdentity::loadOrCreate(keys, {"box"}, log);
  const auto before = std::filesystem::last_write_time(keys / "hub.crt");
  logged.clear();
  const auto second = kep::HubIdentity::loadOrCreate(keys, {"other"}, log);
  EXPECT_EQ(second.hubId, first.hubId);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(second.keyPem, first.keyPem);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(std::filesystem::last_write_time(keys / "hub.crt"), before);
}

TEST_F(HubIdentityTest, OlderProfileIsReplacedKeepingTheId) {
  const auto first = kep::HubIdentity::loadOrCreate(keys, {}, log);
  write(keys / "cert_profile", "1\n");
  write(keys / "hub_id", "  my-old-id \n");
  logged.clear();
  const auto second = kep::HubIdentity::loadOrCreate(keys, {}, log);
  EXPECT_EQ(second.hubId, "my-old-id");
  EXPECT_NE(second.fingerprint, first.fingerprint);
  EXPECT_EQ(read(keys / "cert_profile"), "2\n");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0],
            "this hub certificate predates the current profile and is being replaced, so its fingerprint changes. "
            "Paired devices with remote access set up learn the new one on their own; others refuse to connect "
            "(NV-KEP-003) until they pair again.");
  EXPECT_EQ(logged[1], "first run: generating this hub identity and its certificate");
}

TEST_F(HubIdentityTest, AFirstRunCutShortLeavesNoTemporaryKeyAndNoReplacementWarning) {
  // A first start killed after the certificate and while the key was being written.
  const auto made = kep::HubIdentity::loadOrCreate(root / "donor", {}, log);
  std::filesystem::create_directories(keys);
  write(keys / "hub_id", made.hubId + "\n");
  write(keys / "hub.crt", made.certificatePem);
  write(keys / ".hub.key.tmp-0123456789ab", made.keyPem);
  write(keys / ".hub.key.tmp-keep", "not ours");  // not a name of our own making
  logged.clear();
  const auto id = kep::HubIdentity::loadOrCreate(keys, {}, log);
  EXPECT_EQ(id.hubId, made.hubId);
  EXPECT_FALSE(std::filesystem::exists(keys / ".hub.key.tmp-0123456789ab"));
  EXPECT_TRUE(std::filesystem::exists(keys / ".hub.key.tmp-keep"));
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "identity: removed 1 unfinished file(s) of an earlier start that was cut short");
  EXPECT_EQ(logged[1], "first run: generating this hub identity and its certificate");
  for (const auto& line : logged) EXPECT_EQ(line.find("NV-KEP-003"), std::string::npos) << line;
  EXPECT_EQ(read(keys / "cert_profile"), "2\n");
}

TEST_F(HubIdentityTest, ProfileTextDecidesReuse) {
  const std::pair<const char*, bool> cases[] = {{"2\n", true},  {" 3 ", true}, {"1", false}, {"", false},
                                                {"two", false}, {"2x", false}, {"-5", false}};
  for (const auto& [profile, reused] : cases) {
    const auto first = kep::HubIdentity::loadOrCreate(keys, {}, log);
    write(keys / "cert_profile", profile);
    const auto second = kep::HubIdentity::loadOrCreate(keys, {}, log);
    EXPECT_EQ(second.fingerprint == first.fingerprint, reused) << "cert_profile " << profile;
    EXPECT_EQ(second.hubId, first.hubId);
  }
}

TEST_F(HubIdentityTest, MissingOrDamagedFilesAreMadeAgain) {
  const auto original = kep::HubIdentity::loadOrCreate(keys, {}, log);
  const auto other = kep::HubIdentity::loadOrCreate(root / "other", {}, log);
  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  const Damage damages[] = {
      {"certificate garbage", [&] { write(keys / "hub.crt", "not a certificate\n"); }},
      {"key garbage", [&] { write(keys / "hub.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n"); }},
      {"key of another certificate", [&] { write(keys / "hub.key", other.keyPem); }},
      {"certificate missing", [&] { std::filesystem::remove(keys / "hub.crt"); }},
      {"profile missing", [&] { std::filesystem::remove(keys / "cert_profile"); }},
  };
  std::string fingerprint = original.fingerprint;
  for (const auto& damage : damages) {
    damage.apply();
    const auto again = kep::HubIdentity::loadOrCreate(keys, {}, log);
    EXPECT_EQ(again.hubId, original.hubId) << damage.what;
    EXPECT_NE(again.fingerprint, fingerprint) << damage.what;
    EXPECT_EQ(kep::certificateFingerprint(read(keys / "hub.crt")), again.fingerprint) << damage.what;
    EXPECT_EQ(read(keys / "cert_profile"), "2\n");
    fingerprint = again.fingerprint;
  }
}

TEST_F(HubIdentityTest, ExistingKeysFolderIsMadeOwnerOnlyAndAnEmptyIdIsReplaced) {
  std::filesystem::create_directories(keys);
  std::filesystem::permissions(keys, std::filesystem::perms(0755));
  write(keys / "hub_id", " \n");
  const auto id = kep::HubIdentity::loadOrCreate(keys, {}, log);
  EXPECT_EQ(mode(keys), 0700u);
  EXPECT_EQ(id.hubId.size(), 36u);
}

TEST_F(HubIdentityTest, KeysPathThatIsAFileFails) {
  std::filesystem::create_directories(keys.parent_path());
  write(keys, "x");
  EXPECT_THROW(kep::HubIdentity::loadOrCreate(keys, {}, log), std::system_error);
}

TEST(CertificateNames, SkipsAddressesBlanksAndRepeats) {
  EXPECT_EQ(kep::certificateNames({}), (std::vector<std::string>{"nvhub", "localhost"}));
  EXPECT_EQ(kep::certificateNames({"box", " box.local\n", "", "192.168.1.5", "fe80::1", "localhost", "box", "nvhub"}),
            (std::vector<std::string>{"nvhub", "localhost", "box", "box.local"}));
}

TEST(ShortFingerprint, FirstAndLastFourGroups) {
  std::string full;
  for (int k = 0; k < 32; ++k) {
    char group[4];
    std::snprintf(group, sizeof group, "%02x", k);
    full += (k ? ":" : "") + std::string(group);
  }
  EXPECT_EQ(kep::shortFingerprint(full), "00:01:02:03...1c:1d:1e:1f");
  EXPECT_EQ(kep::shortFingerprint("aa:bb:cc:dd:ee:ff:00"), "aa:bb:cc:dd:ee:ff:00");
  EXPECT_EQ(kep::shortFingerprint(""), "");
}

TEST(CertificateFingerprint, RefusesTextThatIsNoCertificate) {
  EXPECT_THROW(kep::certificateFingerprint("hello"), std::runtime_error);
}

}  // namespace
