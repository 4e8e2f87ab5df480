#include "nv_core/onvif/event_channel.h"

#include "nv_core/errors/app_error.h"
#include "nv_core/logging.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <sstream>

namespace nv {

namespace asio = boost::asio;

std::string newMessageId() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("no random bytes for a message id");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out = "urn:uuid:";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b[i]);
    out += hex;
  }
  return out;
}

std::string addressedEnvelope(std::string_view envelope, std::string_view action, std::string_view messageId,
                              std::string_view to) {
  pugi::xml_document doc;
  if (!doc.load_buffer(envelope.data(), envelope.size(), pugi::parse_default | pugi::parse_declaration)) {
    throw FormatError("not an envelope");
  }
  auto root = doc.document_element();
  if (xml::localName(root) != "envelope") throw FormatError("not an envelope");
  if (!root.attribute("xmlns:a")) root.append_attribute("xmlns:a") = kWsAddressing;
  pugi::xml_node header;
  for (auto child : root.children()) {
    if (child.type() == pugi::node_element) {
      if (xml::localName(child) == "header") header = child;
      break;
    }
  }
  if (!header) header = root.prepend_child("s:Header");
  addChild(header, "a:Action", action);
  addChild(header, "a:MessageID", messageId);
  addChild(header, "a:To", to);
  addChild(addChild(header, "a:ReplyTo"), "a:Address", kWsAddressingAnonymous);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

EventChannel::EventChannel(OnvifSessionPtr session, std::string host, LearnedModes modes)
    : session_(std::move(session)),
      host_(std::move(host)),
      modes_(modes ? std::move(modes) : std::make_shared<std::map<std::string, bool>>()) {}

void EventChannel::remember(const std::string& action, bool addressed) { (*modes_)[action] = addressed; }

asio::awaitable<SoapAnswer> EventChannel::sendPlain(std::string body, std::string target) const {
  co_return co_await session_->call(std::move(target), std::move(body));
}

asio::awaitable<SoapAnswer> EventChannel::sendAddressed(std::string body, std::string target,
                                                        std::string action) const {
  const std::string signedIn = signedSoapEnvelope(body, session_->clockOffset, session_->password, session_->username);
  co_return co_await session_->postEnvelope(target, addressedEnvelope(signedIn, action, newMessageId(), target));
}

asio::awaitable<SoapAnswer> EventChannel::send(std::string body, std::string target, std::string action) {
  const std::string host = session_->scrub(host_);
  // (No co_return inside the try blocks: GCC 12 mishandles a result returned from there.)
  std::optional<SoapAnswer> answer;
  if (const auto known = modes_->find(action); known != modes_->end()) {
    const bool addressed = known->second;
    std::optional<std::string> failed;
    try {
      if (addressed) {
        answer = co_await sendAddressed(body, target, action);
      } else {
        answer = co_await sendPlain(body, target);
      }
    } catch (const std::exception& e) {
      failed = session_->scrub(e.what());
    }
    if (answer) co_return std::move(*answer);
    coreLog("[events " + host + "] cached mode failed (" + failed.value_or("") + "); re-resolving");
  }
  std::optional<std::string> plainFailed;
  try {
    answer = co_await sendPlain(body, target);
  } catch (const std::exception& e) {
    plainFailed = session_->scrub(e.what());
  }
  if (answer) {
    remember(action, false);
    co_return std::move(*answer);
  }
  coreLog("[events " + host + "] plain failed (" + plainFailed.value_or("") + "); retrying with addressing");
  answer = co_await sendAddressed(body, target, action);
  remember(action, true);
  co_return std::move(*answer);
}

}  // namespace nv
