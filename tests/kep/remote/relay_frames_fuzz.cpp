// Any bytes as a frame from the relay, through the reading that skips the JSON library: whatever it reads, the
// library must read the same from the same text, and a string it writes must be the library's text of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "remote/relay_frames.h"

namespace {

bool same(const kep::AppFrame& a, const kep::AppFrame& b) {
  return a.t == b.t && a.id == b.id && a.id.dump() == b.id.dump() && a.method == b.method && a.path == b.path &&
         a.headersShape == b.headersShape && a.headers == b.headers && a.bodyShape == b.bodyShape && a.body == b.body &&
         a.kdf2 == b.kdf2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kep::PlainJsonObject object;
  kep::AppFrame plain;
  if (object.read(text) && kep::appFrameOf(object, plain)) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) std::abort();  // read plainly, refused by the library
    if (!same(plain, kep::appFrameOf(parsed))) std::abort();
  }
  std::string written;
  kep::appendJsonString(written, text);
  if (written != nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
    std::abort();
  return 0;
}
