#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "nv_core/pair/base64.h"
#include "remote/remote_keys.h"
#include "state_test_support.h"

namespace {

namespace fs = std::filesystem;

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(RemoteKeys, DerivesTheX25519PublicKey) {
  // RFC 7748, section 6.1: Alice's key pair.
  auto keys = kep::RemoteKeys::fromSeed(fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(keys.publicKeyText(),
            nv::encodeBase64(fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  EXPECT_EQ(keys.publicKeyText().size(), 44u);
  const std::string id = kep::relayKeyId(keys.publicKeyText());
  EXPECT_EQ(id.size(), 41u);
  EXPECT_EQ(id[0], 'k');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_THROW(kep::RemoteKeys::fromSeed(std::string(31, 'x')), std::invalid_argument);
}

TEST(RemoteKeys, MadeOnceOwnerOnlyAndLoadedAgain) {
  kep::test::TempDir dir;
  const fs::path keys = dir.path() / "state" / "keys";
  ::umask(022);  // the modes must not depend on the umask
  const auto first = kep::RemoteKeys::load(keys);
  EXPECT_EQ(modeOf(keys), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "state"), 0700u);
  EXPECT_EQ(modeOf(keys / "remote.json"), 0600u);
  std::ifstream in(keys / "remote.json");
  const auto j = nlohmann::json::parse(in);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j["seed"].get<std::string>().size(), 44u);
  const auto second = kep::RemoteKeys::load(keys);
  EXPECT_EQ(second.publicKeyText(), first.publicKeyText());
  EXPECT_EQ(kep::relayKeyId(second.publicKeyText()), kep::relayKeyId(first.publicKeyText()));
  EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 1);
}

TEST(RemoteKeys, DamagedFileStopsTheLoadAndStays) {
  const std::string shortSeed = nv::encodeBase64(std::string(31, 'x'));
  for (const std::string& text : {std::string("not json"), std::string("[]"), std::string("{\"seed\":5}"),
                                  std::string("{\"seed\":\"@@@@\"}"), "{\"seed\":\"" + shortSeed + "\"}"}) {
    kep::test::TempDir dir;
    { std::ofstream(dir.path() / "remote.json") << text; }
    EXPECT_THROW(kep::RemoteKeys::load(dir.path()), std::runtime_error) << text;
    std::ifstream in(dir.path() / "remote.json");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, text);
  }
}

}  // namespace
