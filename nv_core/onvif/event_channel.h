#pragma once

// Sending one of the hub's own SOAP requests to a camera that may want WS-Addressing headers: the channel tries
// the mode it learned for the action, then plain, then addressed, and remembers what worked per action.

#include "nv_core/onvif/onvif_session.h"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

namespace nv {

inline constexpr const char* kWsAddressing = "http://www.w3.org/2005/08/addressing";
inline constexpr const char* kWsAddressingAnonymous = "http://www.w3.org/2005/08/addressing/anonymous";

// action name -> addressed (true) or plain (false); shared by the channels of one subscriber or one call.
using LearnedModes = std::shared_ptr<std::map<std::string, bool>>;

// "urn:uuid:" and a random version-4 UUID.
std::string newMessageId();
// The envelope text with a:Action, a:MessageID, a:To and a:ReplyTo appended to its header (made when missing).
// Throws FormatError when the text is not an envelope.
std::string addressedEnvelope(std::string_view envelope, std::string_view action, std::string_view messageId,
                              std::string_view to);

class EventChannel {
 public:
  EventChannel(OnvifSessionPtr session, std::string host, LearnedModes modes);

  // A fault throws SoapFault with the fault's text; the addressed attempt's failure is what is thrown.
  boost::asio::awaitable<SoapAnswer> send(std::string body, std::string target, std::string action);
  boost::asio::awaitable<SoapAnswer> sendPlain(std::string body, std::string target) const;
  boost::asio::awaitable<SoapAnswer> sendAddressed(std::string body, std::string target, std::string action) const;
  void remember(const std::string& action, bool addressed);

 private:
  OnvifSessionPtr session_;
  std::string host_;
  LearnedModes modes_;
};

}  // namespace nv
