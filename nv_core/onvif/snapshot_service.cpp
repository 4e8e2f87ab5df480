/*
 * Finds the URL at which a camera serves a still picture and downloads such pictures over plain
 * HTTP. The search connects over ONVIF, lists the profiles and asks for a snapshot URI, first with
 * typed calls and then with raw ones; if that yields nothing, it tries known paths from the camera
 * database by actually fetching them. A fetch first goes out without credentials and is repeated
 * once with them after a 401. Connection and camera errors are caught, logged with the password
 * scrubbed, and become an empty result. State lives only in the running call.
 */
#include "nv_core/onvif/snapshot_service.h"

#include "nv_core/library/camera_db.h"
#include "nv_core/logging.h"
#include "nv_core/onvif/event_channel.h"
#include "nv_core/onvif/media_streams.h"
#include "nv_core/rtsp/rtsp_answer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace nv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaiting with this yields the error code as the first tuple element instead of throwing, so
// getOnce can put host and port in front of the message or treat one error differently.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr const char* kSnapshotAction = "http://www.onvif.org/ver10/media/wsdl/GetSnapshotUri";

// The four spellings XML Schema allows for a boolean; "True" is not among them.
bool isBoolean(std::string_view t) { return t == "true" || t == "false" || t == "1" || t == "0"; }

// For a missing node pugixml returns an empty text, so this gives an empty string.
std::string textOf(const pugi::xml_node& n) { return std::string(text::trim(n.child_value())); }

}  // namespace

// ---- messages ----

std::string SnapshotSoap::getSnapshotUri(std::string_view token) {
  return xmlFragment([&](pugi::xml_node d) {
    auto e = d.append_child("GetSnapshotUri");
    e.append_attribute("xmlns") = ns::media;
    // The copy supplies the terminating zero that a string_view doesn't guarantee and set() needs.
    e.append_child("ProfileToken").text().set(std::string(token).c_str());
  });
}

// Searches depth first by element name and ignores namespaces, so answers that the typed reader
// refuses can still yield a URI.
std::optional<std::string> SnapshotSoap::readSnapshotUri(const pugi::xml_node& answer) {
  for (auto child : answer.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    // Accepts "Uri" alone or behind a prefix, as in "tt:Uri". The size test demands at least one
    // character before the colon and keeps substr within range.
    if (name == "Uri" || (name.size() > 4 && name.substr(name.size() - 4) == ":Uri")) {
      const std::string t = textOf(child);
      // Text with another beginning doesn't end the search; the element's children and later
      // siblings are still tried.
      if (text::startsWith(t, "http")) return t;
    }
    if (auto found = readSnapshotUri(child)) return found;
  }
  return std::nullopt;
}

// The two media services answer in different shapes: Media2 puts Uri directly in the response,
// Media1 wraps it in MediaUri with validity fields that must be present too. The returned text may
// be empty, which the caller treats as no answer.
std::string readTypedSnapshotUri(const SoapAnswer& answer, bool media2) {
  const char* service = media2 ? ns::media2 : ns::media;
  const auto response = answer.payload();
  if (!xml::is(response, service, "GetSnapshotUriResponse")) {
    throw OnvifTypeError("GetSnapshotUri: the answer is no GetSnapshotUriResponse");
  }
  if (media2) {
    const auto uri = xml::strictChild(response, service, "Uri");
    if (!uri) throw OnvifTypeError("GetSnapshotUri: no Uri");
    return textOf(uri);
  }
  const auto media = xml::strictChild(response, service, "MediaUri");
  const auto uri = xml::strictChild(media, ns::schema, "Uri");
  const auto afterConnect = xml::strictChild(media, ns::schema, "InvalidAfterConnect");
  const auto afterReboot = xml::strictChild(media, ns::schema, "InvalidAfterReboot");
  const auto timeout = xml::strictChild(media, ns::schema, "Timeout");
  // The checks come after all the lookups, so a missing MediaUri and a missing field end in the
  // same error.
  if (!media || !uri || !afterConnect || !afterReboot || !timeout) {
    throw OnvifTypeError("GetSnapshotUri: MediaUri lacks Uri, InvalidAfterConnect, InvalidAfterReboot or Timeout");
  }
  if (!isBoolean(textOf(afterConnect)) || !isBoolean(textOf(afterReboot))) {
    throw OnvifTypeError("GetSnapshotUri: InvalidAfterConnect or InvalidAfterReboot is no boolean");
  }
  const std::string t = textOf(timeout);
  // Only the start of the duration is tested: "PT60S" and "-PT1S" pass, "60" does not.
  if (!(text::startsWith(t, "P") || text::startsWith(t, "-P")))
    throw OnvifTypeError("GetSnapshotUri: Timeout is no duration");
  return textOf(uri);
}

// Looks only at the leading bytes and doesn't decode the picture. Three matching bytes are enough
// when the body has at least 6; otherwise eight must match in a body of at least 16.
bool isStillImage(std::string_view b) {
  // A plain char may be signed, in which case 0xFF would read as -1 and never equal the constant.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 6 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) return true;
  if (b.size() < 16) return false;
  static constexpr unsigned char png[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  for (std::size_t i = 0; i < 8; ++i) {
    if (byte(i) != png[i]) return false;
  }
  return true;
}

// Replaces only the host; scheme, port, path and query stay. A URL naming host "a" with port 8080
// and path "/snap", reached at "b", becomes host "b" with the same port and path. A URL that can't
// be parsed, or has no host, comes back unchanged.
std::string onReachedHost(std::string_view url, std::string_view reached) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host().empty()) return std::string(url);
  boost::urls::url u(*parsed);
  u.set_encoded_host(hostPart(reached));
  return std::string(u.buffer());
}

// ---- one GET ----

namespace {

// The body is filled only for a 200 whose content was accepted and not empty, so status and body
// have to be read together.
struct StillReply {
  int status = 0;
  std::string challenges;  // the WWW-Authenticate headers as answer lines, for the challenge readers
  std::optional<std::string> body;
};

// One request on a connection of its own. Network trouble throws with host and port in the
// message, while an HTTP refusal is returned as a status. The URL is only a view, so the caller's
// object must live until this coroutine ends.
asio::awaitable<StillReply> getOnce(boost::urls::url_view u, std::optional<std::string> authorization,
                                    std::chrono::milliseconds timeout, bool stillOnly) {
  const std::string host = u.host_address();
  const std::uint16_t port = u.has_port() ? u.port_number() : 80;
  const std::string where = host + ":" + std::to_string(port);
  const auto addresses = co_await resolveHostAddresses(host, timeout);
  if (addresses.empty()) throw std::runtime_error(where + ": the name did not resolve");
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : addresses) endpoints.emplace_back(a, port);

  const auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // The deadline is set anew before each network step, so the timeout limits a single step and the
  // entire request may take longer.
  stream.expires_after(timeout);
  if (auto [ec, ep] = co_await stream.async_connect(endpoints, kNoThrow); ec) {
    throw std::runtime_error(where + ": " + ec.message());
  }
  std::string target(u.encoded_target());
  // The request line needs a path, so a URL without one asks for "/".
  if (target.empty()) target = "/";
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, u.has_port() ? host + ":" + std::string(u.port()) : host);
  req.set(http::field::user_agent, "Norvalight");
  req.set(http::field::connection, "close");
  if (authorization) req.set(http::field::authorization, *authorization);
  stream.expires_after(timeout);
  if (auto [ec, n] = co_await http::async_write(stream, req, kNoThrow); ec) {
    throw std::runtime_error(where + ": " + ec.message());
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  // Both limits must be in place before the first read, as the parser applies them while it reads.
  parser.body_limit(kStillLimit);
  stream.expires_after(timeout);
  // The header is read by itself so that status and content type can end the request before any
  // picture data is fetched.
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow); ec) {
    throw std::runtime_error(where + ": " + ec.message());
  }
  StillReply out;
  out.status = static_cast<int>(parser.get().result_int());
  if (out.status == 401) {
    // A camera may send several of these headers, for example one for Digest and one for Basic.
    // All are collected, because the caller chooses between them.
    const auto [from, to] = parser.get().equal_range(http::field::www_authenticate);
    for (auto it = from; it != to; ++it) out.challenges += "WWW-Authenticate: " + std::string(it->value()) + "\r\n";
    co_return out;
  }
  if (out.status != 200) co_return out;  // redirects included: a still is not looked for elsewhere
  if (stillOnly) {
    const std::string type = text::lower(text::trim(std::string(parser.get()[http::field::content_type])));
    // A web page answered with status 200 is dropped here without reading its body; so is an
    // answer without a content type.
    if (!text::startsWith(type, "image/")) co_return out;
  }
  // Each next piece within the limit; past 12 MiB the parser stops with body_limit.
  while (!parser.is_done()) {
    stream.expires_after(timeout);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kNoThrow);
    // An oversized picture is not treated as a network error: the caller gets status 200 with no
    // body.
    if (ec == http::error::body_limit) co_return out;
    if (ec) throw std::runtime_error(where + ": " + ec.message());
  }
  std::string body = parser.release().body();
  if (!body.empty()) out.body = std::move(body);
  boost::system::error_code ignored;
  // The body is already complete, so an error while closing changes nothing.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

}  // namespace

asio::awaitable<std::optional<std::string>> CameraSnapshotService::fetchStill(std::string url, std::string username,
                                                                              std::string password,
                                                                              std::chrono::milliseconds timeout,
                                                                              bool stillOnly) const {
  const auto parsed = boost::urls::parse_uri(url);
  // Other schemes, https included, are refused because getOnce speaks HTTP over a bare TCP stream.
  if (!parsed || parsed->host().empty() || text::lower(parsed->scheme()) != "http") {
    coreLog("snapshot fetch failed: " + scrubCameraText(url, password) + " is no plain http address");
    co_return std::nullopt;
  }
  // Credentials named in the URL itself are not sent; the account is.
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  std::optional<StillReply> first;
  std::optional<std::string> failed;
  try {
    first = co_await getOnce(u, std::nullopt, timeout, stillOnly);
  } catch (const std::exception& e) {
    failed = e.what();
  }
  if (failed) {
    coreLog("snapshot fetch failed: " + scrubCameraText(*failed, password));
    co_return std::nullopt;
  }
  // Any status but 401 is final. The body is empty unless the answer was an accepted 200, so a 404
  // gives none.
  if (first->status != 401) co_return first->body;
  if (username.empty()) co_return std::nullopt;
  // The digest is computed over the request target, so this must be the same text that getOnce
  // puts in the request line, including "/" for an empty path.
  const std::string target = u.encoded_target().empty() ? "/" : std::string(u.encoded_target());
  const auto digest = readDigestChallenge(first->challenges);
  const bool basic = offersBasicAuth(first->challenges);
  if (!digest && !basic) co_return std::nullopt;
  std::optional<StillReply> second;
  try {
    const std::string authorization =
        digest ? digestAuthorization(*digest, username, password, target, makeClientNonce(), "GET")
               : basicAuthorization(username, password);
    second = co_await getOnce(u, authorization, timeout, stillOnly);
  } catch (const std::exception& e) {
    failed = e.what();
  }
  if (failed) {
    coreLog(std::string(digest ? "digest snapshot fetch failed: " : "snapshot fetch failed: ") +
            scrubCameraText(*failed, password));
    co_return std::nullopt;
  }
  // A second 401 lands here too, so a refused account is tried once per fetch and not again.
  if (second->status != 200) co_return std::nullopt;
  co_return second->body;
}

// ---- finding the URL ----

namespace {

asio::awaitable<std::optional<std::string>> snapshotUriForProfiles(OnvifSessionPtr s, std::vector<std::string> tokens,
                                                                   std::string host) {
  // Profiles are asked from last to first, in the typed and the raw round alike: tokens A, B, C
  // are tried as C, B, A.
  std::reverse(tokens.begin(), tokens.end());
  if (s->services.media1.empty() && s->services.media2.empty())
    throw std::runtime_error("Media services not available");
  // Media2 is used for the typed calls whenever the camera has it, even if Media1 exists as well.
  const bool media2 = !s->services.media2.empty();
  std::optional<std::string> lastFault;
  for (const auto& token : tokens) {
    std::string uri;
    try {
      const std::string body = xmlFragment([&](pugi::xml_node d) {
        auto e = addElement(d, media2 ? "tr2" : "trt", "GetSnapshotUri", media2 ? ns::media2 : ns::media);
        addChild(e, media2 ? "tr2:ProfileToken" : "trt:ProfileToken", token);
      });
      const auto answer = co_await s->call(media2 ? s->services.media2 : s->services.media1, body);
      uri = readTypedSnapshotUri(answer, media2);
    } catch (const std::exception& e) {
      // One profile's fault doesn't stop the loop. Only the latest is kept, for the log lines
      // below; an answer with an empty URI leaves it untouched.
      lastFault = s->scrub(e.what());
    }
    if (!uri.empty()) co_return uri;
  }
  const std::string shown = s->scrub(host);
  // The raw request is a Media1 message, so a camera with only Media2 has no second round.
  if (s->services.media1.empty()) {
    coreLog("raw GetSnapshotUri on " + shown + " failed: the camera offers no ONVIF media (ver10) service");
  } else {
    EventChannel channel(s, host, std::make_shared<std::map<std::string, bool>>());
    for (const auto& token : tokens) {
      std::optional<SoapAnswer> answer;
      try {
        answer = co_await channel.send(SnapshotSoap::getSnapshotUri(token), s->services.media1, kSnapshotAction);
      } catch (const std::exception&) {
        answer.reset();  // this profile is skipped
      }
      const auto uri = answer ? SnapshotSoap::readSnapshotUri(answer->body) : std::nullopt;
      if (uri) {
        coreLog("snapshot URI on " + shown +
                " came from the raw call (the typed one failed: " + lastFault.value_or("it gave no URI") + ")");
        co_return uri;
      }
    }
  }
  coreLog("no snapshot URI on " + shown + ": none of " + std::to_string(tokens.size()) +
          " profile(s) answered GetSnapshotUri, typed or raw" + (lastFault ? "; last fault: " + *lastFault : ""));
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> CameraSnapshotService::findSnapshotUri(std::string host,
                                                                                   std::string username,
                                                                                   std::string password) const {
  const std::string shown = scrubCameraText(host, password);
  // Names the step in progress, for the log line and for deciding after an exception whether the
  // camera had been reached.
  std::string stage = "connect";
  bool reached = false;
  std::optional<std::string> uri;
  std::optional<std::string> failed;
  try {
    const auto s = co_await connectOnvif(host, username, password);
    stage = "GetProfiles";
    const auto profiles = co_await mediaProfiles(s, host);
    reached = true;
    if (profiles.empty()) {
      coreLog("no snapshot URI on " + shown + ": the camera published no profiles");
    } else {
      stage = "GetSnapshotUri";
      std::vector<std::string> tokens;
      for (const auto& p : profiles) tokens.push_back(p.token);
      uri = co_await snapshotUriForProfiles(s, tokens, host);
    }
  } catch (const std::exception& e) {
    failed = scrubCameraText(e.what(), password);
  }
  if (failed) {
    coreLog("no snapshot URI on " + shown + ": " + stage + " failed: " + *failed);
    // Only a failed connect rules out the database search. If GetProfiles throws, the stage has
    // moved on, so the paths are still tried.
    reached = stage != "connect";
  }
  // The camera names the URL; credentials go only to the host the hub reached.
  if (uri) co_return onReachedHost(*uri, host);
  if (!reached) co_return std::nullopt;

  std::vector<SnapshotCandidate> kept;
  for (const auto& c : CameraDb::instance().snapshots) {
    // Paths that need the account written into the URL are left out, so the address returned and
    // logged below carries no credentials.
    if (!text::contains(c.path, "[USERNAME]") && !text::contains(c.path, "[PASSWORD]")) kept.push_back(c);
  }
  if (kept.empty()) co_return std::nullopt;
  const std::string name = hostPart(host);
  for (const auto& c : kept) {
    // Only the first channel is tried: "/snap/[CHANNEL].jpg" is asked as "/snap/1.jpg".
    const std::string path = text::replaceAll(c.path, "[CHANNEL]", "1");
    const std::string url = "http://" + name + (c.port == 80 ? "" : ":" + std::to_string(c.port)) + path;
    // Candidates are fetched one at a time and the first hit wins, so the database order decides.
    // The content type is checked during the fetch and the leading bytes afterwards, since a
    // header alone doesn't prove that a picture came back.
    const auto bytes = co_await fetchStill(url, username, password, kDatabaseStillLimit, true);
    if (bytes && isStillImage(*bytes)) {
      coreLog("snapshot on " + scrubCameraText(name, password) + " from the database: port " + std::to_string(c.port) +
              " " + scrubCameraText(path, password));
      co_return url;
    }
  }
  coreLog("no snapshot on " + scrubCameraText(name, password) +
          " from the database either: " + std::to_string(kept.size()) + " path(s) asked, none answered with an image");
  co_return std::nullopt;
}

}  // namespace nv
