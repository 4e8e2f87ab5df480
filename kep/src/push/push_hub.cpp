/*
 * Keeps a list of shared subscribers and sends them each published message as one JSON text.
 * Attaching installs a leave hook and sends a hello; a send that returns false or throws runs the
 * hook, which takes the subscriber off the list.
 */
#include "push/push_hub.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "nv_core/logging.h"

namespace kep {

void PushSubscriber::detach() {
  // Emptied before the call, so a hook that leads back here finds nothing to run.
  auto hook = std::move(onGone_);
  onGone_ = nullptr;
  if (hook) hook();
}

std::string isoNow() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Whole milliseconds get three digits, anything finer six: 250000 gives .250Z, 250001 gives
  // .250001Z.
  if (frac % 1000 == 0)
    std::snprintf(buf + n, sizeof buf - n, ".%03ldZ", frac / 1000);
  else
    std::snprintf(buf + n, sizeof buf - n, ".%06ldZ", frac);
  return buf;
}

void PushHub::attach(const std::shared_ptr<PushSubscriber>& subscriber) {
  subscribers_.push_back(subscriber);
  // Weak, because the subscriber stores this hook and a shared pointer would keep it alive through
  // itself.
  std::weak_ptr<PushSubscriber> weak = subscriber;
  subscriber->setOnGone([this, weak] {
    auto s = weak.lock();
    subscribers_.remove_if([&](const auto& p) { return p == s || p.get() == nullptr; });
  });
  Json hello = helloExtras_ ? helloExtras_() : Json::object();
  if (!hello.is_object()) hello = Json::object();
  // Set after the extras, so an extra of the same name cannot replace them.
  hello["type"] = "hello";
  hello["at"] = isoNow();
  bool sent = false;
  try {
    sent = subscriber->send(hello.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (...) {
  }
  if (!sent) subscriber->detach();
}

void PushHub::publish(std::string_view type, const Json& members) {
  if (subscribers_.empty()) return;
  Json message = members.is_object() ? members : Json::object();
  message["type"] = std::string(type);
  message["at"] = isoNow();
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A failed send erases from the list, so the loop walks a copy.
  const std::vector<std::shared_ptr<PushSubscriber>> snapshot(subscribers_.begin(), subscribers_.end());
  for (const auto& s : snapshot) {
    bool sent = false;
    try {
      sent = s->send(text);
    } catch (...) {
    }
    if (!sent) s->detach();
  }
}

void PushHub::close() {
  const std::vector<std::shared_ptr<PushSubscriber>> snapshot(subscribers_.begin(), subscribers_.end());
  for (const auto& s : snapshot) {
    // Unhooked first, so a detach during close leaves the list alone until it is cleared below.
    s->setOnGone(nullptr);
    try {
      s->close();
    } catch (...) {
    }
  }
  subscribers_.clear();
  nv::coreLog("push: closed");
}

}  // namespace kep
