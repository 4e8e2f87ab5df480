/*
 * Turns JSON API calls to one Proxmox host into authenticated HTTPS exchanges, and failed answers
 * into ProxmoxRefusal. The get, post and put calls meet in request, which adds the authentication
 * headers, hands the exchange to sendNow and unwraps the answer's data field. Password credentials
 * need signIn first, because it stores the ticket and CSRF token that request then reads; token
 * credentials travel with each request and need no stored ticket. Long host jobs are polled
 * through get by followTask. Once close has run, the missing credentials make request and signIn
 * refuse.
 */
#include "host_storage/proxmox/proxmox_client.h"

#include <cctype>

#include "nv_core/text/text.h"

namespace kep {

namespace asio = boost::asio;

namespace {

// Thrown with status 0, which sets it apart from a refusal that carries an HTTP status.
const char* const kEnded = "the setup has ended; connect again";

// A value that is not a string gives an empty string instead of a JSON type error.
std::string trimmedText(const PveJson& v) {
  return std::string(nv::text::trim(v.is_string() ? v.get<std::string>() : std::string()));
}

}  // namespace

ProxmoxClient::ProxmoxClient(ProxmoxAddress address, std::shared_ptr<ProxmoxTransport> transport,
                             ProxmoxCredentials credentials, ProxmoxDelay delay, ProxmoxClientTiming timing)
    : address_(std::move(address)),
      transport_(std::move(transport)),
      credentials_(std::move(credentials)),
      delay_(std::move(delay)),
      timing_(timing) {}

ProxmoxClient::~ProxmoxClient() { close(); }

// The destructor runs this again after an explicit close, so the transport's own close has to
// tolerate a second call.
void ProxmoxClient::close() {
  credentials_.reset();
  ticket_.reset();
  csrfToken_.reset();
  if (transport_) transport_->close();
}

asio::awaitable<ProxmoxHttpResponse> ProxmoxClient::sendNow(std::string method, std::string target, std::string body,
                                                            PveFields headers) {
  // The failure text is carried out of the handler and rethrown as a refusal with status 0, so
  // callers have one exception type to catch whether the host was unreachable or answered with an
  // error.
  std::optional<ProxmoxHttpResponse> answer;
  std::optional<std::string> unreachable;
  try {
    answer =
        co_await transport_->send(std::move(method), address_, std::move(target), std::move(body), std::move(headers));
  } catch (const ProxmoxUnreachable& e) {
    unreachable = e.what();
  }
  if (unreachable) throw ProxmoxRefusal(0, *unreachable);
  co_return std::move(*answer);
}

asio::awaitable<PveJson> ProxmoxClient::request(std::string method, std::string path, ProxmoxNeed need,
                                                std::optional<PveFields> form, PveFields query) {
  if (!credentials_) throw ProxmoxRefusal(0, kEnded);
  PveFields headers;
  if (credentials_->kind == ProxmoxCredentials::Kind::token) {
    headers.emplace_back("authorization", "PVEAPIToken=" + credentials_->id + "=" + credentials_->secret);
  } else {
    if (!ticket_) throw ProxmoxRefusal(401, "not signed in to Proxmox");
    // Percent-encoding keeps characters such as ; or = inside the ticket from being read as cookie
    // syntax.
    headers.emplace_back("cookie", "PVEAuthCookie=" + encodeComponent(*ticket_));
    // Proxmox demands the CSRF token for writes made with a ticket; reads and API tokens go
    // without it.
    if (method != "GET") headers.emplace_back("csrfpreventiontoken", csrfToken_.value_or(""));
  }
  std::string body;
  if (form && method != "GET") {
    headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    body = formEncode(*form);
  }
  std::string target = "/api2/json" + path;
  if (!query.empty()) target += "?" + formEncode(query);
  const ProxmoxHttpResponse answer = co_await sendNow(method, std::move(target), std::move(body), std::move(headers));
  // The kind word is looked up after the wait: if close ran during the exchange, the credentials
  // are gone and the sentence says "login".
  if (answer.status != 200) throw refusalFor(answer, kindWord(), need);
  // With exceptions off, a malformed body parses to a discarded value that is not an object, so
  // the caller gets null, just as for an answer without data.
  const PveJson parsed = PveJson::parse(answer.body, nullptr, false);
  PveJson data;
  if (parsed.is_object())
    if (auto d = parsed.find("data"); d != parsed.end()) data = *d;
  co_return data;
}

asio::awaitable<PveJson> ProxmoxClient::get(std::string path, ProxmoxNeed need, PveFields query) {
  std::string method = "GET";
  co_return co_await request(std::move(method), std::move(path), std::move(need), std::nullopt, std::move(query));
}

asio::awaitable<PveJson> ProxmoxClient::post(std::string path, PveFields form, ProxmoxNeed need) {
  std::string method = "POST";
  PveFields query;
  co_return co_await request(std::move(method), std::move(path), std::move(need), std::move(form), std::move(query));
}

asio::awaitable<PveJson> ProxmoxClient::put(std::string path, PveFields form, ProxmoxNeed need) {
  std::string method = "PUT";
  PveFields query;
  co_return co_await request(std::move(method), std::move(path), std::move(need), std::move(form), std::move(query));
}

asio::awaitable<PveJson> ProxmoxClient::signIn() {
  if (!credentials_) throw ProxmoxRefusal(0, kEnded);
  if (credentials_->kind == ProxmoxCredentials::Kind::password) {
    const PveFields form{{"username", credentials_->id}, {"password", credentials_->secret}};
    PveFields headers{{"content-type", "application/x-www-form-urlencoded"}};
    std::string method = "POST", target = "/api2/json/access/ticket", body = formEncode(form);
    const ProxmoxHttpResponse answer =
        co_await sendNow(std::move(method), std::move(target), std::move(body), std::move(headers));
    if (answer.status != 200) throw refusalFor(answer, kindWord(), ProxmoxNeed{"sign in", "none", "/"});
    const PveJson parsed = PveJson::parse(answer.body, nullptr, false);
    // The contains check has to come first, since indexing a const JSON object with an absent key
    // is undefined.
    const PveJson data = parsed.is_object() && parsed.contains("data") ? parsed["data"] : PveJson();
    if (!data.is_object())
      throw ProxmoxRefusal(502, "Proxmox answered the sign in with something that is not a ticket");
    // A half-finished two-factor sign in can also carry a ticket string, so it must be caught
    // before the ticket is stored below. Any NeedTFA value other than null counts, even 0.
    const bool tfa = (data.contains("NeedTFA") && !data["NeedTFA"].is_null()) ||
                     (data.contains("ticket") && data["ticket"].is_string() &&
                      data["ticket"].get<std::string>().find("!tfa!") != std::string::npos);
    if (tfa)
      throw ProxmoxRefusal(401,
                           "this account uses two-factor sign in, which this Hub cannot complete. Use an API "
                           "token instead.");
    if (!data.contains("ticket") || !data["ticket"].is_string() || !data.contains("CSRFPreventionToken") ||
        !data["CSRFPreventionToken"].is_string())
      throw ProxmoxRefusal(502, "Proxmox answered the sign in without a ticket");
    // Both values are stored only after every check has passed, so a refused sign in leaves the
    // earlier ones untouched.
    ticket_ = data["ticket"].get<std::string>();
    csrfToken_ = data["CSRFPreventionToken"].get<std::string>();
  }
  // For an API token this is the first request sent, so a wrong token shows up here. For a
  // password it proves that the new ticket works.
  std::string versionPath = "/version";
  ProxmoxNeed versionNeed{"read the Proxmox version", "none", "/"};
  PveJson version = co_await get(std::move(versionPath), std::move(versionNeed));
  if (!version.is_object()) version = PveJson::object();
  co_return version;
}

asio::awaitable<ProxmoxTaskResult> ProxmoxClient::followTask(std::string node, std::string upid, std::string label) {
  // A task identifier contains colons, which become %3A here, and encoding keeps either value from
  // adding path segments of its own. The need below takes the plain node name because it only
  // words refusals.
  const std::string base = "/nodes/" + encodeComponent(node) + "/tasks/" + encodeComponent(upid);
  const ProxmoxNeed need{"follow the " + label + " task", "Sys.Audit", "/nodes/" + node};
  const auto deadline = std::chrono::steady_clock::now() + timing_.taskDeadline;
  ProxmoxTaskResult result;
  PveJson status;
  for (;;) {
    std::string statusPath = base + "/status";
    status = co_await get(std::move(statusPath), need);
    // A missing status compares as null, so an incomplete answer means another poll, not an end. A
    // refused poll leaves the function as an exception.
    if (status.is_object() && status.value("status", PveJson()) == "stopped") break;
    // Checked after the poll, so a task that has just stopped is still reported properly. With the
    // defaults, 1,200,000 ms at 2,000 ms per wait allows at most about 600 waits.
    if (std::chrono::steady_clock::now() >= deadline) {
      result.failure = "still running after 20 minutes; check the task log on the host";
      co_return result;
    }
    co_await delay_(timing_.poll);
  }
  result.exitStatus = status.contains("exitstatus") ? trimmedText(status["exitstatus"]) : std::string();
  // An unset failure means success. A status such as "WARNINGS: 1" counts as success too, and
  // stays readable in exitStatus.
  if (result.exitStatus == "OK" || result.exitStatus.starts_with("WARNINGS")) co_return result;
  result.failure = result.exitStatus.empty() ? std::string("no exit status") : result.exitStatus;
  std::optional<PveJson> log;
  try {
    std::string logPath = base + "/log";
    PveFields range{{"start", "0"}, {"limit", "1000"}};
    log = co_await get(std::move(logPath), need, std::move(range));
  } catch (const ProxmoxRefusal&) {
    log.reset();  // a log that cannot be read leaves the failure without lines
  }
  if (log && log->is_array()) {
    for (const auto& entry : *log)
      if (entry.is_object() && entry.contains("t") && entry["t"].is_string())
        result.logTail.push_back(hostText(entry["t"].get<std::string>()));
    // Keeps the last 12 collected lines: of 30, the first 18 are erased. The size test is needed
    // because end() - 12 would point before the start of a shorter list.
    if (result.logTail.size() > 12) result.logTail.erase(result.logTail.begin(), result.logTail.end() - 12);
  }
  co_return result;
}

}  // namespace kep
