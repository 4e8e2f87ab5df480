#pragma once
// Tells connected clients about changes: every subscriber receives each published message.

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kep {

class PushSubscriber : public std::enable_shared_from_this<PushSubscriber> {
 public:
  // `send` delivers one JSON text and returns false (or throws) when it could not.
  using Send = std::function<bool(const std::string&)>;
  PushSubscriber(Send send, std::function<void()> close = {}) : send_(std::move(send)), close_(std::move(close)) {}

  bool send(const std::string& text) const { return send_ && send_(text); }
  bool hasClose() const { return static_cast<bool>(close_); }
  void close() const {
    if (close_) close_();
  }
  void setOnGone(std::function<void()> hook) { onGone_ = std::move(hook); }
  // Whether a push hub holds it (it has a leave hook).
  bool attached() const { return static_cast<bool>(onGone_); }
  // Runs the leave hook once; later calls do nothing.
  void detach();

 private:
  Send send_;
  std::function<void()> close_;
  std::function<void()> onGone_;
};

class PushHub {
 public:
  using Json = nlohmann::ordered_json;

  void setHelloExtras(std::function<Json()> extras) { helloExtras_ = std::move(extras); }
  void attach(const std::shared_ptr<PushSubscriber>& subscriber);
  void publish(std::string_view type, const Json& members = Json::object());
  void close();
  std::size_t size() const { return subscribers_.size(); }

 private:
  std::list<std::shared_ptr<PushSubscriber>> subscribers_;
  std::function<Json()> helloExtras_;
};

// The current time as the hub writes it: ISO-8601 UTC with milliseconds.
std::string isoNow();

}  // namespace kep
