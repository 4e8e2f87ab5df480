// Feeds arbitrary bytes to the redactors and URL readers, as text and as JSON: they run on outside text and
// must never crash, read out of bounds or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nv_core/net/url_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nv::redactSecrets(text);
  (void)nv::redactSecrets(text, true);
  (void)nv::splitUserInfo(text);
  (void)nv::lenientDecode(text);
  (void)nv::isLoopbackUrl(text);
  (void)nv::stripLoopbackCredentials(text);
  (void)nv::urlScheme(text);

  std::vector<nv::Credentials> known;
  if (auto c = nv::credentialsFromUrl(text)) known.push_back(*c);
  (void)nv::scrubSecrets(nlohmann::ordered_json(std::string(text)), known);
  const auto parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) (void)nv::scrubSecrets(parsed, known);
  return 0;
}
