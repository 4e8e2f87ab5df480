// Any text through PairingCode::parse, as a phone's camera or a pasted link hands it over. Nothing may crash;
// a code that reads must read the same once written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nv_core/pair/pairing_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nv::pairLinkCode(text);
  const auto code = nv::PairingCode::parse(text);
  if (!code) return 0;
  const auto again = nv::PairingCode::parse(code->text());
  if (!again || again->hubId != code->hubId || again->addresses != code->addresses || again->port != code->port ||
      again->fp != code->fp || again->code != code->code)
    std::abort();
  if (!nv::PairingCode::parse(nv::offerLink(code->text()))) std::abort();
  return 0;
}
