#pragma once
// Push messages for apps away from home: a sealed "sub" frame replays GET /api/v1/ws through the relayed
// requests (so authentication and the relay filters decide), and each push message then travels as a sealed
// "push" frame on the same app connection. At most four subscriptions per connection.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "push/push_hub.h"
#include "remote/relay_filters.h"

namespace kep {

class RelayPush {
 public:
  static constexpr std::size_t kPerConnection = 4;
  using Context = std::map<std::string, std::any, std::less<>>;
  // Runs a relayed request frame with the given context and gives its answer frame.
  using Runner = std::function<boost::asio::awaitable<RelayJson>(RelayJson frame, Context context)>;
  using Sender = std::function<void(std::string text)>;

  boost::asio::awaitable<RelayJson> subscribe(Runner run, const std::string& connection, const nlohmann::json& frame,
                                              Sender send);
  void unsubscribe(const std::string& connection, const nlohmann::json& id);
  void dropConnection(const std::string& connection);
  void dropAll();
  std::size_t count() const;

 private:
  // Subscription ids are any JSON value; their compact text keys the map.
  std::map<std::string, std::map<std::string, std::shared_ptr<PushSubscriber>>, std::less<>> subscriptions_;
};

}  // namespace kep
