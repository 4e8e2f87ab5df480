/*
 * Measures a camera's clock against the host's and, on request, writes the host's time to it and
 * reads the result back. runAction finds the device service address, builds a transport for it,
 * calls read and, depending on the action and the state found, hands that reading to set. Read
 * requests go through exchange, which turns one request into either an answer or a reason and
 * takes the time on both sides of it. The offset found by read also shifts the signature of the
 * write, so a reading has to come before set. Caught exceptions are kept and dealt with after the
 * handler, where co_await is allowed again.
 */
#include "nv_core/onvif/camera_clock_service.h"

#include "nv_core/logging.h"
#include "nv_core/onvif/async_util.h"
#include "nv_core/onvif/onvif_failure.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace nv {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Drops anything finer than a microsecond by truncating, not rounding.
UtcTime utcOf(ClockTime t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }

// A missing offset counts as zero. Ties go to the even second: 1,500,000 us gives 2 s, and so does
// 2,500,000 us.
std::chrono::seconds wholeSeconds(std::optional<std::chrono::microseconds> offset) {
  return std::chrono::round<std::chrono::seconds>(offset.value_or(0us));
}

}  // namespace

ClockTransport httpClockPost(std::string url, std::chrono::milliseconds timeout) {
  // The coroutine reads url and timeout from the closure, not from its own frame, so the
  // ClockTransport has to stay alive until the awaitable it returned has finished.
  return [url = std::move(url), timeout](std::string soap) -> asio::awaitable<ClockReply> {
    // A fresh connection per request, closed when the answer is read (or the attempt fails).
    HttpReply r = co_await httpPost(url, std::move(soap), "application/soap+xml; charset=utf-8", timeout);
    ClockReply out{r.status, std::move(r.body), std::nullopt};
    // Kept so that exchange can estimate an offset from a refusal, which brings no clock reading
    // of its own.
    if (r.date) out.date = httpDateOf(*r.date);
    co_return out;
  };
}

// The reason, both times and the hint carry over, so the copy still stands for the same failed
// request; only the answer is dropped and the text replaced.
ClockExchange ClockExchange::withDetail(std::string text) const {
  ClockExchange copy = *this;
  copy.answer.reset();
  copy.detail = std::move(text);
  return copy;
}

// An empty function falls back to the system clock. The members take the time through now_ alone,
// so a supplied function governs the send and receive stamps as well as the time written to the
// camera.
CameraClockService::CameraClockService(Now now)
    : now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {}

// Ends in one of three ways: the transport threw, the body parsed as a clock answer, or it did
// neither. Transport errors become a reason and do not reach the caller. transport and password
// are held by reference and view, so both must outlive the awaitable.
asio::awaitable<ClockExchange> CameraClockService::exchange(const ClockTransport& transport, std::string soap,
                                                            std::string_view password) const {
  ClockExchange x;
  x.sent = now_();
  std::optional<ClockReply> reply;
  std::exception_ptr failure;
  try {
    reply = co_await transport(std::move(soap));
  } catch (...) {
    failure = std::current_exception();
  }
  // Taken before the failure is looked at, because read dates its reading by this value even when
  // the request failed.
  x.received = now_();
  if (failure) {
    x.reason = classifyClockFailure(failure);
    x.detail = scrubCameraText(errorText(failure), password);
    co_return x;
  }
  // The body is tried before the status, so a reply that parses as a clock answer counts whatever
  // its HTTP status.
  if (auto answer = CameraClockAnswer::parse(reply->body)) {
    x.answer = std::move(answer);
    co_return x;
  }
  // This estimate only serves to shift the signature in read; the offset that gets reported is
  // measured from the camera's UTC answer.
  if (reply->date) x.offsetHint = clockOffset(*reply->date, x.sent, x.received);
  const auto fault = rawSoapFaultText(reply->body);
  const std::string status = "HTTP " + std::to_string(reply->status);
  // A 404, or a 200 with some web page, means there is no ONVIF here, while a 401 or 403 is a
  // refusal even without a SOAP fault. The difference matters because read tries again with a
  // signature only after a refusal.
  if (!fault && reply->status != 401 && reply->status != 403) {
    x.reason = CameraClockUnknown::noOnvif;
    x.detail = status + ", not an ONVIF answer";
  } else {
    x.reason = CameraClockUnknown::refused;
    x.detail = fault ? scrubCameraText(*fault, password) : status;
  }
  co_return x;
}

// Sends at most two requests. Whichever exchange ends up in x supplies both the answer and the two
// times, so the offset is measured against the request that produced it.
asio::awaitable<CameraClockReading> CameraClockService::read(const ClockTransport& transport, std::string label,
                                                             std::string password, std::string username, bool quiet,
                                                             std::optional<std::chrono::seconds> signHint) const {
  const std::string body = ClockSoap::getSystemDateAndTime();
  ClockExchange x = co_await exchange(transport, ClockSoap::envelope(body), password);
  if (x.reason == CameraClockUnknown::refused && !username.empty()) {
    // A hint from the caller wins over the Date estimate, even when it is zero. Without signHint,
    // a refusal whose Date gave 120 s is answered with a signature shifted by 120 s; with neither
    // value the shift is 0.
    const auto shift = signHint ? *signHint : x.offsetHint.value_or(0s);
    ClockExchange signedIn =
        co_await exchange(transport, ClockSoap::signedEnvelope(body, shift, username, password), password);
    // Two refusals are reported together. Any other outcome of the signed request replaces the
    // first, including a time-out.
    if (signedIn.reason == CameraClockUnknown::refused) {
      x = signedIn.withDetail("anonymously: " + x.detail.value_or("") + "; signed in: " + signedIn.detail.value_or(""));
    } else {
      x = std::move(signedIn);
    }
  }
  CameraClockReading reading;
  const UtcTime at = utcOf(x.received);
  // An answer without a UTC time still gives an unknown clock, but the answer itself is kept for
  // the log and the caller.
  if (!x.answer) {
    reading.clock = CameraClock::unknownReading(x.reason.value_or(CameraClockUnknown::unreachable), at, x.detail);
  } else if (!x.answer->utc) {
    reading.clock = CameraClock::unknownReading(CameraClockUnknown::noUtcTime, at);
    reading.answer = x.answer;
  } else {
    const auto offset = clockOffset(*x.answer->utc, x.sent, x.received);
    reading.clock =
        CameraClock::measured(at, std::chrono::duration_cast<std::chrono::microseconds>(offset), x.answer->timeType);
    reading.answer = x.answer;
  }
  if (!quiet) logClockReading(label, reading.clock, reading.answer);
  co_return reading;
}

// Writes once, or twice when the first zone spelling is refused, then reads back. The result is
// the new reading if the camera could be read again and the earlier one otherwise, with a ClockFix
// attached in both cases.
asio::awaitable<CameraClock> CameraClockService::set(const ClockTransport& transport, CameraClockReading reading,
                                                     std::string label, std::string password, std::string username,
                                                     ClockSetOptions zone) const {
  const auto before = reading.clock.offset.value_or(0us);
  const CameraClockAnswer answer = reading.answer.value_or(CameraClockAnswer{});
  PosixZoneNames names = zone.zoneNames;
  // Holds the zone text most recently chosen for sending; empty means the camera keeps its own
  // zone.
  std::optional<std::string> spelled;
  if (zone.zone) spelled = zoneText(*zone.zone, names);

  // Captures by reference, so the record carries the spelling current at the moment of the call,
  // including one chosen by the retry further down.
  const auto fix = [&](ClockFixResult result, std::optional<ClockFixReason> reason, std::optional<std::string> detail,
                       ClockTime at) {
    ClockFix f;
    f.result = result;
    f.reason = reason;
    f.detail = std::move(detail);
    f.at = utcOf(at);
    f.before = before;
    f.by = ClockSetter::hub;
    f.zone = spelled;
    f.typeBefore = answer.timeType;
    return f;
  };
  const std::string who = "[clock] " + label;

  if (username.empty()) {
    coreLog(who + ": not set, there is no sign-in to set it with");
    co_return reading.clock.withFix(fix(ClockFixResult::unknown, ClockFixReason::noSignIn, std::nullopt, now_()));
  }
  // Matters only when the camera's zone is kept. With a zone given, the flag comes from zoneHasDst
  // and the camera's own value is not sent.
  if (!spelled && !reportsDaylightSaving(answer)) {
    coreLog(who + ": not set, it did not report its daylight saving setting (" +
            answer.daylightSavings.value_or("absent") + ") and a write must carry it back unchanged");
    co_return reading.clock.withFix(fix(ClockFixResult::unknown, ClockFixReason::notReported, std::nullopt, now_()));
  }
  const std::string dst =
      spelled ? (zone.zoneHasDst ? "true" : "false") : std::string(text::trim(answer.daylightSavings.value_or("")));
  if (spelled) {
    coreLog(who + ": setting it from the Hub's clock (it was " + driftText(before) + "), with the time zone \"" +
            *spelled + "\" (daylight saving " + dst + "), because a person asked");
  } else {
    coreLog(who + ": setting it from the Hub's clock (it was " + driftText(before) + "), keeping its own time zone \"" +
            answer.tz.value_or("not reported") + "\" and daylight saving " + dst);
  }

  // Lives outside attempt so that, after a retry, the ClockFix carries the time of the last write
  // and not of the first.
  ClockTime at = writeTime(now_());
  // Gives nullopt on success and the error text otherwise; transport exceptions pass through to
  // the try block below. A fault is looked for before the status, because the choice to retry
  // depends on its text.
  const auto attempt = [&](std::optional<std::string> tz) -> asio::awaitable<std::optional<std::string>> {
    // Taken afresh for each attempt: if the first refusal took 3 s, reusing its time would set the
    // clock 3 s behind.
    at = writeTime(now_());
    const std::string body = ClockSoap::setSystemDateAndTime(dst, tz, at);
    // Signed with the offset from before the write, since the camera judges the token by its still
    // uncorrected clock. An offset of 90.4 s gives a shift of 90 s.
    const ClockReply reply =
        co_await transport(ClockSoap::signedEnvelope(body, wholeSeconds(before), username, password));
    if (auto f = rawSoapFaultText(reply.body)) co_return scrubCameraText(*f, password);
    bool answered = false;
    // A 200 alone does not prove the write. A page without the response element leaves answered
    // false and is reported as the error "HTTP 200".
    if (reply.status == 200) {
      pugi::xml_document doc;
      if (doc.load_buffer(reply.body.data(), reply.body.size())) {
        answered = !xml::descendants(doc, "setsystemdateandtimeresponse").empty();
      }
    }
    if (reply.status >= 400 || !answered) co_return "HTTP " + std::to_string(reply.status);
    co_return std::nullopt;
  };

  std::optional<std::string> error;
  std::exception_ptr failure;
  try {
    error = co_await attempt(spelled ? spelled : answer.tz);
    // Only a complaint about the zone is worth a second spelling; a camera that does not support
    // the call would refuse that too.
    if (error && spelled && isZoneFault(*error) && !isNotSupportedFault(*error)) {
      const auto other = names == PosixZoneNames::letters ? PosixZoneNames::quoted : PosixZoneNames::letters;
      const std::string otherSpelling = zoneText(*zone.zone, other);
      // Some rules come out the same in both styles, and sending one again would only repeat the
      // refused request.
      if (otherSpelling != *spelled) {
        coreLog(who + ": it refused the time zone \"" + *spelled + "\" (" + *error +
                "); trying the same rule spelled \"" + otherSpelling + "\", which some firmware insists on");
        names = other;
        // Changed before the attempt, so that the record names the zone really tried even if the
        // transport throws.
        spelled = otherSpelling;
        error = co_await attempt(spelled);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // An exception leaves open whether the camera applied the write, so the result is unknown and
  // not refused.
  if (failure) {
    const std::string text = scrubCameraText(errorText(failure), password);
    const bool timedOut = classifyClockFailure(failure) == CameraClockUnknown::timedOut;
    coreLog(who + ": the write " + (timedOut ? "was not answered in time" : "did not reach it") + " -> " + text);
    co_return reading.clock.withFix(fix(ClockFixResult::unknown, ClockFixReason::timedOut, text, now_()));
  }
  if (error) {
    const bool missing = isNotSupportedFault(*error);
    coreLog(who + ": refused, " + (missing ? "it does not offer SetSystemDateAndTime" : "the camera said") + ": " +
            *error);
    co_return reading.clock.withFix(
        fix(ClockFixResult::refused, missing ? ClockFixReason::notSupported : ClockFixReason::fault, *error, at));
  }

  // Quiet, because the outcome is logged below. The hint is zero because the camera should now
  // agree with the hub: if it was 3600 s off, a signature with the old shift would now be an hour
  // wrong.
  const auto again = co_await read(transport, label, password, username, true, 0s);
  const auto type = answer.timeType;
  const std::string typeNote =
      !type || text::lower(*type) == "manual" ? "" : "; its time type was " + *type + " and is Manual now";
  switch (again.clock.state) {
    case CameraClockState::inStep:
      coreLog(who + ": corrected, it reads " + driftText(again.clock.offset.value_or(0us)) + " now (was " +
              driftText(before) + ")" + typeNote);
      co_return again.clock.withFix(fix(ClockFixResult::corrected, std::nullopt, std::nullopt, at));
    case CameraClockState::off:
    // A zone mismatch counts as a failed write too, since the clock still does not read as it was
    // set.
    case CameraClockState::zoneMismatch:
      coreLog(who + ": accepted and did not take, it still reads " + driftText(again.clock.offset.value_or(0us)) +
              typeNote);
      co_return again.clock.withFix(fix(ClockFixResult::refused, ClockFixReason::didNotTake, std::nullopt, at));
    case CameraClockState::unknown: break;
  }
  const std::string reason(wireName(again.clock.reason.value_or(CameraClockUnknown::unreachable)));
  coreLog(who + ": written, and it could not be read back (" + reason + ")" + typeNote);
  // Returns the earlier reading, because the new one holds no offset to show.
  co_return reading.clock.withFix(
      fix(ClockFixResult::unknown, ClockFixReason::noReadBack, again.clock.detail.value_or(reason), at));
}

// One limit covers the address lookup, the reading and the write. A correct action writes only
// when the state is off and keeps the camera's zone; an action other than read or correct writes
// whenever the clock could be read, using the caller's zone.
asio::awaitable<CameraClock> CameraClockService::runAction(ClockAction action, std::string address, std::string label,
                                                           std::string password, std::string username,
                                                           ClockSetOptions zone) const {
  // The job captures this copy, so it does not depend on the object it was started from.
  const CameraClockService service = *this;
  std::function<asio::awaitable<CameraClock>()> job = [=]() -> asio::awaitable<CameraClock> {
    // The user name comes before the password here but after it in read and set. All are plain
    // strings, so the compiler does not notice a swap.
    const std::string url = co_await findDeviceService(address, username, password);
    const ClockTransport transport = httpClockPost(url);
    auto reading = co_await service.read(transport, label, password, username);
    if (action == ClockAction::read) co_return reading.clock;
    if (action == ClockAction::correct) {
      if (reading.clock.state == CameraClockState::off) {
        co_return co_await service.set(transport, reading, label, password, username, ClockSetOptions{});
      }
      if (reading.clock.state == CameraClockState::zoneMismatch) {
        coreLog("[clock] " + label +
                ": left alone. Setting its time from UTC would break a clock that is right in its own zone; a "
                "person's sync sets the zone");
      }
      co_return reading.clock;
    }
    // Without a reading there is no offset to sign with and no known settings to carry back.
    if (reading.clock.state == CameraClockState::unknown) co_return reading.clock;
    co_return co_await service.set(transport, reading, label, password, username, zone);
  };
  std::optional<CameraClock> done;
  std::exception_ptr failure;
  try {
    // Steps can add up close to the limit: a reading with its signed retry may take 12 s and a
    // write with a second spelling 12 s more, which leaves about 1 s of the 25 for the read-back.
    done = co_await withinLimit(std::move(job), kClockActionLimit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string text = scrubCameraText(errorText(failure), password);
    coreLog("[clock] " + label + ": unknown, the check itself failed -> " + text);
    co_return CameraClock::unknownReading(CameraClockUnknown::unreachable, utcOf(now_()), text);
  }
  if (!done) {
    coreLog("[clock] " + label + ": unknown, gave up after " + std::to_string(kClockActionLimit.count()) +
            " s without an answer");
    co_return CameraClock::unknownReading(CameraClockUnknown::timedOut, utcOf(now_()));
  }
  co_return *done;
}

// The session serves only to learn the address; failing to open one is logged and leads to the
// default path.
asio::awaitable<std::string> findDeviceService(std::string address, std::string username, std::string password) {
  std::exception_ptr failure;
  std::optional<std::string> found;
  try {
    const auto session = co_await connectOnvif(address, username, password);
    found = session->services.device.empty() ? session->deviceAddress : session->services.device;
  } catch (...) {
    failure = std::current_exception();
  }
  if (found) co_return *found;
  coreLog("[clock] " + scrubCameraText(address, password) + ": no ONVIF session (" +
          scrubCameraText(errorText(failure), password) + "), asking the default address");
  // parse_uri needs a scheme, so a bare host gets one first.
  const std::string text = text::startsWith(text::lower(address), "http") ? address : "http://" + address;
  if (auto u = boost::urls::parse_uri(text)) {
    boost::urls::url url(*u);
    // Scheme, host and port are kept and the rest is replaced: cam:8080/x?y=1 ends as host cam,
    // port 8080 and the default path with no query.
    url.set_path("/onvif/device_service");
    url.remove_query();
    url.remove_fragment();
    co_return std::string(url.buffer());
  }
  co_return "http://" + address + "/onvif/device_service";
}

// Takes only the address from the session; the requests go through a transport of their own.
asio::awaitable<CameraClock> readClockOverSession(OnvifSessionPtr session, std::string label, std::string password,
                                                  std::string username) {
  const std::string url = session->services.device.empty() ? session->deviceAddress : session->services.device;
  std::function<asio::awaitable<CameraClock>()> job = [=]() -> asio::awaitable<CameraClock> {
    const CameraClockService service;
    co_return (co_await service.read(httpClockPost(url), label, password, username)).clock;
  };
  auto done = co_await withinLimit(std::move(job), kClockActionLimit);
  if (!done) {
    coreLog("[clock] " + label + ": unknown, no answer in " + std::to_string(kClockActionLimit.count()) + " s");
    co_return CameraClock::unknownReading(CameraClockUnknown::timedOut, utcOf(std::chrono::system_clock::now()));
  }
  co_return *done;
}

}  // namespace nv
