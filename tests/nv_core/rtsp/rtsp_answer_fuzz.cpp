// RTSP answers come from whatever listens on a camera's port: the readers must never crash or hang on them.
#include "nv_core/rtsp/rtsp_answer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nv::rtspAnswerComplete(text);
  (void)nv::classifyRtspAnswer(text);
  (void)nv::offersBasicAuth(text);
  if (const auto challenge = nv::readDigestChallenge(text)) {
    (void)nv::digestAuthorization(*challenge, "user", "password", "rtsp://10.0.0.1/x", "0123456789abcdef");
  }
  return 0;
}
