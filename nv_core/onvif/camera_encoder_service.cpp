/*
 * Reads encoder configurations and options from a camera's Media1 service and writes changes to
 * them with a check afterwards. Operations that reach the camera connect first and get their
 * address from media1Address, while EncoderSoap builds the requests and reads the replies. write
 * sends its change once and then compares what readConfigs returns with what was asked, so success
 * rests on the values held and not on the camera's reply.
 */
#include "nv_core/onvif/camera_encoder_service.h"

#include "nv_core/errors/app_error.h"
#include "nv_core/logging.h"
#include "nv_core/onvif/onvif_session.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nv {

namespace asio = boost::asio;

namespace {

// Throws when the address is empty, so callers can use the result unchecked.
std::string media1Address(const OnvifSession& s) {
  if (!s.services.media1.empty()) return s.services.media1;
  throw AppError(NvErrorCode::onvifServiceUnavailable,
                 s.mediaLevel() == MediaLevel::media2Only ? kMedia2OnlyEncoderText : kNoMediaEncoderText);
}

// The session pointer is taken by value, so the coroutine's frame holds it across the call.
asio::awaitable<std::vector<EncoderConfig>> configsOf(OnvifSessionPtr s) {
  const SoapAnswer answer = co_await s->call(media1Address(*s), EncoderSoap::getConfigurations());
  auto configs = EncoderSoap::readConfigurations(answer.body);
  EncoderSoap::largestFirst(configs);
  co_return configs;
}

}  // namespace

asio::awaitable<std::vector<EncoderConfig>> CameraEncoderService::readConfigs(std::string host, std::string username,
                                                                              std::string password) const {
  const auto s = co_await connectOnvif(host, username, password);
  co_return co_await configsOf(s);
}

asio::awaitable<EncoderOptions> CameraEncoderService::readOptions(std::string token, std::string host,
                                                                  std::string username, std::string password) const {
  const auto s = co_await connectOnvif(host, username, password);
  const std::string address = media1Address(*s);
  const SoapAnswer answer = co_await s->call(address, EncoderSoap::getOptions(token));
  co_return EncoderSoap::readOptions(answer.body);
}

asio::awaitable<EncoderWriteResult> CameraEncoderService::write(EncoderChanges changes, EncoderConfig config,
                                                                std::string host, std::string username,
                                                                std::string password) const {
  using Kind = EncoderWriteResult::Kind;
  // With nothing to change, the given config is returned as verified without contacting the
  // camera.
  if (changes.empty()) co_return EncoderWriteResult{Kind::verified, config, {}};
  const auto s = co_await connectOnvif(host, username, password);
  const std::string address = media1Address(*s);
  std::optional<std::string> refused;
  try {
    const std::string body = EncoderSoap::setConfiguration(config, changes);
    co_await s->call(address, body);
  } catch (const std::exception& e) {
    refused = s->scrub(e.what());
  }
  if (refused) {
    coreLog("encoder: SetVideoEncoderConfiguration refused on " + s->scrub(host) + " -> " + *refused);
    co_return EncoderWriteResult{Kind::rejected, std::nullopt, *refused};
  }
  // Each pass reads over a new session. A first mismatch or missing token only leads to the pause:
  // with the default 2000 ms, a change that shows after 1 s fails the first pass and is verified
  // by the second.
  for (int read = 1; read <= 2; ++read) {
    const auto configs = co_await readConfigs(host, username, password);
    const auto it =
        std::find_if(configs.begin(), configs.end(), [&](const EncoderConfig& c) { return c.token == config.token; });
    if (it != configs.end() && it->holds(changes)) co_return EncoderWriteResult{Kind::verified, *it, {}};
    // The second pass decides. A configuration that is present with other values is returned, so
    // the caller sees what the camera holds.
    if (read == 2) {
      if (it == configs.end()) co_return EncoderWriteResult{Kind::rejected, std::nullopt, kEncoderGoneText};
      co_return EncoderWriteResult{Kind::ignored, *it, {}};
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, readBackPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return EncoderWriteResult{Kind::rejected, std::nullopt, kEncoderGoneText};
}

}  // namespace nv
