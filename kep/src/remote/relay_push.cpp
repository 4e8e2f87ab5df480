/*
 * Keeps push subscribers in a map from connection to frame id, and wraps the JSON text each one is
 * given in a "push" message for the sender. subscribe() runs a GET request with the subscriber in
 * its context and records it only after the request succeeded. Removal takes entries out of the
 * map before detaching them.
 */
#include "remote/relay_push.h"

namespace kep {

boost::asio::awaitable<RelayJson> RelayPush::subscribe(Runner run, const std::string& connection,
                                                       const nlohmann::json& frame, Sender send) {
  const nlohmann::json id = frame.contains("id") ? frame["id"] : nlohmann::json();
  // The key is the id's JSON text, so 1 and "1" stay apart, and frames without an id share the key
  // `null`.
  const std::string idKey = id.dump();
  if (auto c = subscriptions_.find(connection); c != subscriptions_.end()) {
    if (auto s = c->second.find(idKey); s != c->second.end()) {
      auto old = s->second;
      c->second.erase(s);
      old->detach();
    }
    // A subscription with the same id is already out by now, so reusing an id at the limit is not
    // refused.
    if (c->second.size() >= kPerConnection) co_return relayErrorAnswer(id, 429, "too many subscriptions on one line");
  }
  auto subscriber = std::make_shared<PushSubscriber>([id, send](const std::string& text) {
    auto message = RelayJson::parse(text, nullptr, false);
    if (message.is_discarded()) return true;  // not JSON: dropped, the subscription stays
    RelayJson push = RelayJson::object();
    push["t"] = "push";
    push["id"] = id;
    push["m"] = std::move(message);
    send(push.dump(-1, ' ', false, RelayJson::error_handler_t::replace));
    return true;
  });
  RelayJson request = RelayJson::object();
  request["t"] = "req";
  request["id"] = id;
  request["method"] = "GET";
  request["path"] = "/api/v1/ws";
  auto headers = frame.find("headers");
  request["headers"] = headers != frame.end() && headers->is_object() ? RelayJson(*headers) : RelayJson::object();
  request["body"] = "";
  Context context;
  context["relayPush"] = subscriber;
  RelayJson answer = co_await run(std::move(request), std::move(context));
  // Status 200 alone is not enough: the subscriber must still be attached when the request has
  // finished.
  const bool ok = answer.value("status", 0) == 200 && subscriber->attached();
  if (!ok) {
    subscriber->detach();
  } else {
    // Looked up afresh, since the map may have changed during the co_await and `c` may no longer
    // be valid.
    auto& mine = subscriptions_[connection];
    // Another "sub" with this id may have finished while this one ran.
    if (auto s = mine.find(idKey); s != mine.end()) s->second->detach();
    mine[idKey] = subscriber;
  }
  co_return answer;
}

void RelayPush::unsubscribe(const std::string& connection, const nlohmann::json& id) {
  auto c = subscriptions_.find(connection);
  if (c == subscriptions_.end()) return;
  if (auto s = c->second.find(id.dump()); s != c->second.end()) {
    auto sub = s->second;
    c->second.erase(s);
    sub->detach();
  }
  if (c->second.empty()) subscriptions_.erase(c);
}

void RelayPush::dropConnection(const std::string& connection) {
  auto c = subscriptions_.find(connection);
  if (c == subscriptions_.end()) return;
  // Moved out first, so the loop walks a local map that later changes to subscriptions_ cannot
  // disturb.
  auto subs = std::move(c->second);
  subscriptions_.erase(c);
  for (auto& [_, s] : subs) s->detach();
}

void RelayPush::dropAll() {
  auto all = std::move(subscriptions_);
  subscriptions_.clear();
  for (auto& [_, subs] : all)
    for (auto& [__, s] : subs) s->detach();
}

std::size_t RelayPush::count() const {
  std::size_t n = 0;
  for (const auto& [_, subs] : subscriptions_) n += subs.size();
  return n;
}

}  // namespace kep
