#include "nv_core/logging.h"
#include "nv_core/onvif/camera_clock_service.h"
#include "nv_core/onvif/clock_soap.h"
#include "nv_core/models/iso_time.h"
#include "nv_core/onvif/onvif_failure.h"
#include "tests/kep/run_on.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

namespace nv {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

ClockTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return ClockTime(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

template <class T>
T runOn(boost::asio::awaitable<T> job) {
  boost::asio::io_context io;
  return kep::test::runOn(io, std::move(job));
}

std::string answerXml(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
         "<s:Body><tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>" +
         inner + "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse></s:Body></s:Envelope>";
}

std::string dateTimeXml(const char* tag, int y, int mo, int d, int h, int mi, const std::string& second) {
  return std::string("<tt:") + tag + "><tt:Time><tt:Hour>" + std::to_string(h) + "</tt:Hour><tt:Minute>" +
         std::to_string(mi) + "</tt:Minute>" + second + "</tt:Time><tt:Date><tt:Year>" + std::to_string(y) +
         "</tt:Year><tt:Month>" + std::to_string(mo) + "</tt:Month><tt:Day>" + std::to_string(d) +
         "</tt:Day></tt:Date></tt:" + tag + ">";
}

std::string clockAnswer(ClockTime utc, const std::string& extra =
                                           "<tt:DateTimeType>Manual</tt:DateTimeType>"
                                           "<tt:DaylightSavings>false</tt:DaylightSavings>") {
  const auto secs = round<seconds>(utc);  // as a camera would tell its clock to the second
  const auto dd = floor<days>(secs);
  const year_month_day ymd{dd};
  const hh_mm_ss hms{secs - dd};
  return answerXml(extra + dateTimeXml("UTCDateTime", static_cast<int>(ymd.year()),
                                       static_cast<int>(static_cast<unsigned>(ymd.month())),
                                       static_cast<int>(static_cast<unsigned>(ymd.day())),
                                       static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                                       "<tt:Second>" + std::to_string(hms.seconds().count()) + "</tt:Second>"));
}

// ---- messages ----

TEST(ClockSoap, GetEnvelopeIsOneLine) {
  EXPECT_EQ(ClockSoap::envelope(ClockSoap::getSystemDateAndTime()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
            "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><tds:GetSystemDateAndTime "
            "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>");
}

TEST(ClockSoap, SetBodyOrderZoneAndEscaping) {
  const auto body =
      ClockSoap::setSystemDateAndTime("true", std::string("<+01>-1<+02>,M3.5.0,M10.5.0/3"), at(2026, 3, 29, 1, 5, 9));
  EXPECT_EQ(body,
            "<tds:SetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
            "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tds:DateTimeType>Manual</tds:DateTimeType>"
            "<tds:DaylightSavings>true</tds:DaylightSavings><tds:TimeZone><tt:TZ>&lt;+01&gt;-1&lt;+02&gt;,M3.5.0,"
            "M10.5.0/3</tt:TZ></tds:TimeZone><tds:UTCDateTime><tt:Time><tt:Hour>1</tt:Hour><tt:Minute>5</tt:Minute>"
            "<tt:Second>9</tt:Second></tt:Time><tt:Date><tt:Year>2026</tt:Year><tt:Month>3</tt:Month>"
            "<tt:Day>29</tt:Day></tt:Date></tds:UTCDateTime></tds:SetSystemDateAndTime>");
  const auto noZone = ClockSoap::setSystemDateAndTime("1", std::nullopt, at(2026, 3, 29, 1, 5, 9));
  EXPECT_EQ(noZone.find("TimeZone"), std::string::npos);
  EXPECT_NE(noZone.find("<tds:DaylightSavings>1</tds:DaylightSavings>"), std::string::npos);
}

TEST(ClockSoap, DateTimeReader) {
  const auto read = [](const std::string& xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    return ClockSoap::dateTime({doc.document_element()});
  };
  const std::string ns = " xmlns:tt=\"http://www.onvif.org/ver10/schema\"";
  const auto with = [&](int mo, int d, const std::string& second) {
    auto x = dateTimeXml("UTCDateTime", 2026, mo, d, 23, 59, second);
    return x.insert(15, ns);
  };
  EXPECT_EQ(read(with(3, 29, "<tt:Second>9</tt:Second>")), at(2026, 3, 29, 23, 59, 9));
  EXPECT_EQ(read(with(12, 31, "<tt:Second>60</tt:Second>")), at(2027, 1, 1, 0, 0, 0));  // a leap second rolls over
  for (const auto& bad :
       {with(0, 1, "<tt:Second>0</tt:Second>"), with(13, 1, "<tt:Second>0</tt:Second>"),
        with(1, 32, "<tt:Second>0</tt:Second>"), with(1, 1, ""), with(1, 1, "<tt:Second>1x</tt:Second>")}) {
    EXPECT_EQ(read(bad), std::nullopt) << bad;
  }
  // Any prefix, or none.
  EXPECT_EQ(read("<UTCDateTime><Date><Year>2026</Year><Month>1</Month><Day>2</Day></Date><a:Time xmlns:a=\"x\">"
                 "<a:Hour> 3 </a:Hour><a:Minute>4</a:Minute><a:Second>5</a:Second></a:Time></UTCDateTime>"),
            at(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(ClockSoap::dateTime({}), std::nullopt);
}

TEST(ClockAnswer, ParseAndSummary) {
  EXPECT_EQ(CameraClockAnswer::parse("not xml"), std::nullopt);
  EXPECT_EQ(CameraClockAnswer::parse("<a><b/></a>"), std::nullopt);
  const auto a = CameraClockAnswer::parse(answerXml(
      "<tt:DateTimeType> NTP </tt:DateTimeType><tt:DaylightSavings>true</tt:DaylightSavings><tt:TimeZone><tt:TZ>"
      "CET-1CEST,M3.5.0,M10.5.0/3</tt:TZ></tt:TimeZone>" +
      dateTimeXml("UTCDateTime", 2026, 1, 10, 12, 0, "<tt:Second>0</tt:Second>") +
      dateTimeXml("LocalDateTime", 2026, 1, 10, 13, 0, "<tt:Second>0</tt:Second>")));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->timeType, "NTP");
  EXPECT_EQ(a->localMinusUtc(), 3600s);
  EXPECT_EQ(a->summary(),
            "its local time minus its UTC is +1 h, TZ \"CET-1CEST,M3.5.0,M10.5.0/3\" names UTC+1 h, "
            "daylight saving true");
  CameraClockAnswer gmt;
  gmt.utc = at(2026, 1, 10, 12, 0, 0);
  gmt.tz = "GMT+08:00";
  EXPECT_EQ(gmt.summary(), "TZ \"GMT+08:00\" (not read: ambiguous, or no fixed rule)");
  EXPECT_EQ(CameraClockAnswer{}.summary(), "nothing more reported");
}

TEST(ClockAnswer, FaultText) {
  EXPECT_EQ(rawSoapFaultText("<Envelope><Body><Fault/></Body></Envelope>"), "SOAP fault");
  EXPECT_EQ(rawSoapFaultText("<Envelope><Body><x/></Body></Envelope>"), std::nullopt);
  EXPECT_EQ(rawSoapFaultText("junk"), std::nullopt);
  EXPECT_EQ(rawSoapFaultText("<e:Envelope xmlns:e=\"u\"><e:Body><e:Fault><e:Code><e:Value>e:Sender</e:Value>"
                             "<e:Subcode><e:Value>ter:InvalidTimeZone</e:Value></e:Subcode></e:Code><e:Reason>"
                             "<e:Text>bad zone</e:Text></e:Reason></e:Fault></e:Body></e:Envelope>"),
            "e:Sender / ter:InvalidTimeZone / bad zone");
  EXPECT_EQ(rawSoapFaultText("<Envelope><Body><Fault><faultcode>Client</faultcode><faultstring>no</faultstring>"
                             "</Fault></Body></Envelope>"),
            "Client / no");
}

// ---- rules ----

TEST(ClockRules, MidpointOffset) {
  EXPECT_EQ(clockOffset(at(2026, 1, 1, 10, 0, 30, 400), at(2026, 1, 1, 10, 0, 0), at(2026, 1, 1, 10, 0, 1)), 30s);
  EXPECT_EQ(clockOffset(at(2026, 1, 1, 10, 0, 0, 500), at(2026, 1, 1, 10, 0, 0), at(2026, 1, 1, 10, 0, 0)), 1s);
  EXPECT_EQ(clockOffset(at(2026, 1, 1, 9, 59, 59, 500), at(2026, 1, 1, 10, 0, 0), at(2026, 1, 1, 10, 0, 0)), -1s);
  EXPECT_EQ(clockOffset(at(2026, 1, 1, 9, 59, 59, 501), at(2026, 1, 1, 10, 0, 0), at(2026, 1, 1, 10, 0, 0)), 0s);
}

TEST(ClockRules, FailureClasses) {
  const auto of = [](auto e) { return classifyClockFailure(std::make_exception_ptr(e)); };
  EXPECT_EQ(of(OnvifTransportError(std::nullopt, "no answer from h:80 (Connection refused)")),
            CameraClockUnknown::noOnvif);
  EXPECT_EQ(of(OnvifTransportError(std::nullopt, "no answer (Connection reset by peer)")), CameraClockUnknown::noOnvif);
  EXPECT_EQ(of(OnvifTransportError(std::nullopt, "no answer (Connection timed out)")), CameraClockUnknown::timedOut);
  EXPECT_EQ(of(OnvifTransportError(std::nullopt, "no answer (The socket was closed due to a timeout)")),
            CameraClockUnknown::timedOut);
  EXPECT_EQ(of(OnvifTransportError(std::nullopt, "no answer (No route to host)")), CameraClockUnknown::unreachable);
  EXPECT_EQ(of(OnvifTransportError(400, "bad request")), CameraClockUnknown::noOnvif);
  EXPECT_EQ(of(ClockTimeout("late")), CameraClockUnknown::timedOut);
  EXPECT_EQ(of(std::runtime_error("other")), CameraClockUnknown::unreachable);
}

TEST(ClockRules, HttpDates) {
  EXPECT_EQ(httpDateOf("Sun, 06 Nov 1994 08:49:37 GMT"), at(1994, 11, 6, 8, 49, 37));
  EXPECT_EQ(httpDateOf("Sunday, 06-Nov-94 08:49:37 GMT"), at(1994, 11, 6, 8, 49, 37));
  EXPECT_EQ(httpDateOf("Sun Nov  6 08:49:37 1994"), at(1994, 11, 6, 8, 49, 37));
  for (const char* bad : {"", "yesterday", "Sun, 31 Feb 2026 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 99999999999999999999 08:49:37 GMT"}) {
    EXPECT_EQ(httpDateOf(bad), std::nullopt) << bad;
  }
}

TEST(ClockRules, ZoneSpellingAndRefusals) {
  EXPECT_EQ(zoneText("<+01>-1<+02>,M3.5.0,M10.5.0/3", PosixZoneNames::letters), "STD-1DST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(zoneText("<-05>5", PosixZoneNames::letters), "STD5");
  EXPECT_EQ(zoneText("<+0530>-5:30", PosixZoneNames::letters), "STD-5:30");
  EXPECT_EQ(zoneText("UTC0", PosixZoneNames::letters), "UTC0");
  EXPECT_EQ(zoneText("<a>1<b>,<c>", PosixZoneNames::letters), "<a>1<b>,<c>");
  EXPECT_EQ(zoneText("<+01>-1", PosixZoneNames::quoted), "<+01>-1");
  EXPECT_TRUE(isZoneFault("ter:InvalidTimeZone"));
  EXPECT_FALSE(isNotSupportedFault("ter:InvalidTimeZone"));
  EXPECT_TRUE(isNotSupportedFault("ter:ActionNotSupported"));
  EXPECT_TRUE(isZoneFault("time zone not supported") && isNotSupportedFault("time zone not supported"));
}

TEST(ClockRules, WriteTimeAndDaylightSaving) {
  EXPECT_EQ(writeTime(at(2026, 1, 1, 12, 0, 0, 499)), at(2026, 1, 1, 12, 0, 0));
  EXPECT_EQ(writeTime(at(2026, 1, 1, 12, 0, 0, 500)), at(2026, 1, 1, 12, 0, 1));
  for (const auto& [text, reported] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {" true ", true}, {"false", true}, {"1", true}, {"0", true}, {"TRUE", false}, {std::nullopt, false}}) {
    CameraClockAnswer a;
    a.daylightSavings = text;
    EXPECT_EQ(reportsDaylightSaving(a), reported) << text.value_or("absent");
  }
}

TEST(ClockRules, Texts) {
  for (const auto& [s, want] : std::vector<std::pair<long long, std::string>>{{0, "exact"},
                                                                              {-3, "3 s slow"},
                                                                              {86400, "1 d fast"},
                                                                              {3660, "1 h 1 min fast"},
                                                                              {125, "2 min 5 s fast"},
                                                                              {-3600, "1 h slow"},
                                                                              {90061, "1 d 1 h fast"},
                                                                              {90, "1 min 30 s fast"}}) {
    EXPECT_EQ(driftText(seconds(s)), want);
  }
  EXPECT_EQ(driftText(microseconds(-2'999'999)), "2 s slow");
  EXPECT_EQ(hourOffsetText(-90s), "-0 h 1 min");
  EXPECT_EQ(hourOffsetText(3600s), "+1 h");
  EXPECT_EQ(hourOffsetText(-19800s), "-5 h 30 min");
}

TEST(ClockRules, ReadingLines) {
  const auto now = time_point_cast<microseconds>(at(2026, 1, 1, 0, 0, 0));
  EXPECT_EQ(clockReadingLine("Door (10.0.0.2)", CameraClock::measured(now, 90s, "Manual"), std::nullopt),
            "[clock] Door (10.0.0.2): off, 1 min 30 s fast, time type Manual");
  CameraClockAnswer a;
  a.utc = at(2026, 1, 1, 2, 0, 0);
  a.local = at(2026, 1, 1, 4, 0, 0);
  EXPECT_EQ(clockReadingLine("cam", CameraClock::measured(now, 7200s), a),
            "[clock] cam: its UTC is 2 h fast, a whole 2 h: a time zone or daylight saving mismatch, not drift (its "
            "local time minus its UTC is +2 h)");
  EXPECT_EQ(
      clockReadingLine("cam", CameraClock::unknownReading(CameraClockUnknown::refused, now, "HTTP 401"), std::nullopt),
      "[clock] cam: unknown, it refused to say its time (HTTP 401)");
}

// ---- the service over a scripted transport ----

struct Script {
  std::deque<std::function<ClockReply()>> replies;
  std::vector<std::string> sent;
  ClockTransport transport() {
    return [this](std::string soap) -> boost::asio::awaitable<ClockReply> {
      sent.push_back(soap);
      if (replies.empty()) throw OnvifTransportError(std::nullopt, "no answer (Connection refused)");
      auto next = std::move(replies.front());
      replies.pop_front();
      co_return next();
    };
  }
};

ClockReply ok(std::string body) { return ClockReply{200, std::move(body), std::nullopt}; }

std::optional<ClockTime> createdOf(const std::string& soap) {
  const auto start = soap.find("Created>");
  if (start == std::string::npos) return std::nullopt;
  const auto end = soap.find('<', start);
  const auto t = parseIsoTime(soap.substr(start + 8, end - start - 8));
  if (!t) return std::nullopt;
  return ClockTime(*t);
}

TEST(ClockService, AnsweredAnonymouslyIsNeverSigned) {
  Script s;
  s.replies.push_back([] { return ok(clockAnswer(system_clock::now() + 90s)); });
  const auto r = runOn(CameraClockService().read(s.transport(), "cam", "pw", "admin"));
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].find("UsernameToken"), std::string::npos);
  EXPECT_EQ(r.clock.state, CameraClockState::off);
  EXPECT_EQ(duration_cast<seconds>(*r.clock.offset).count(), 90);
  EXPECT_EQ(r.clock.timeType, "Manual");
}

TEST(ClockService, BareRefusalsAndTheirDateHeader) {
  Script s;
  const auto ahead = system_clock::now() + 3600s;
  s.replies.push_back([&] { return ClockReply{401, "", ahead}; });
  s.replies.push_back([] { return ClockReply{401, "", std::nullopt}; });
  const auto r = runOn(CameraClockService().read(s.transport(), "cam", "pw", "admin"));
  ASSERT_EQ(s.sent.size(), 2u);
  const auto created = createdOf(s.sent[1]);
  ASSERT_TRUE(created) << s.sent[1];
  EXPECT_NEAR(duration_cast<seconds>(*created - system_clock::now()).count(), 3600, 3);
  EXPECT_EQ(r.clock.reason, CameraClockUnknown::refused);
  EXPECT_EQ(r.clock.detail, "anonymously: HTTP 401; signed in: HTTP 401");

  Script none;  // no user name: no signed attempt
  none.replies.push_back([] { return ClockReply{401, "", std::nullopt}; });
  EXPECT_EQ(runOn(CameraClockService().read(none.transport(), "cam", "", "")).clock.detail, "HTTP 401");
  EXPECT_EQ(none.sent.size(), 1u);
}

TEST(ClockService, AnswersThatAreNoReading) {
  Script s;
  s.replies.push_back([] { return ok("<html>hello</html>"); });
  auto r = runOn(CameraClockService().read(s.transport(), "cam", "pw", "admin"));
  EXPECT_EQ(r.clock.reason, CameraClockUnknown::noOnvif);
  EXPECT_EQ(r.clock.detail, "HTTP 200, not an ONVIF answer");
  s.replies.push_back(
      [] { return ok(answerXml(dateTimeXml("UTCDateTime", 2026, 13, 1, 0, 0, "<tt:Second>0</tt:Second>"))); });
  r = runOn(CameraClockService().read(s.transport(), "cam", "pw", "admin"));
  EXPECT_EQ(r.clock.reason, CameraClockUnknown::noUtcTime);
  EXPECT_TRUE(r.answer);
  s.replies.push_back([] { return ClockReply{500, "<Envelope><Body><Fault/></Body></Envelope>", std::nullopt}; });
  s.replies.push_back([] { return ClockReply{500, "<Envelope><Body><Fault/></Body></Envelope>", std::nullopt}; });
  r = runOn(CameraClockService().read(s.transport(), "cam", "pw", "admin"));
  EXPECT_EQ(r.clock.detail, "anonymously: SOAP fault; signed in: SOAP fault");
  r = runOn(CameraClockService().read(s.transport(), "cam", "pw", "admin"));  // nothing scripted: refused socket
  EXPECT_EQ(r.clock.reason, CameraClockUnknown::noOnvif);
}

CameraClockReading slowReading(const std::string& dst = "false") {
  CameraClockReading r;
  r.clock = CameraClock::measured(time_point_cast<microseconds>(system_clock::now()), -300s, "NTP");
  CameraClockAnswer a;
  a.utc = system_clock::now() - 300s;
  a.timeType = "NTP";
  if (!dst.empty()) a.daylightSavings = dst;
  a.tz = "<+03>-3";
  r.answer = a;
  return r;
}

TEST(ClockService, SetKeepsTheCamerasZoneAndChecksTheWrite) {
  Script s;
  s.replies.push_back([] { return ok("<Envelope><Body><SetSystemDateAndTimeResponse/></Body></Envelope>"); });
  s.replies.push_back([] { return ok(clockAnswer(system_clock::now())); });
  const auto c = runOn(CameraClockService().set(s.transport(), slowReading(), "cam", "pw", "admin"));
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_NE(s.sent[0].find("<tt:TZ>&lt;+03&gt;-3</tt:TZ>"), std::string::npos) << s.sent[0];
  EXPECT_NE(s.sent[0].find("<tds:DaylightSavings>false</tds:DaylightSavings>"), std::string::npos);
  const auto created = createdOf(s.sent[0]);
  ASSERT_TRUE(created);
  EXPECT_NEAR(duration_cast<seconds>(*created - system_clock::now()).count(), -300, 3);
  ASSERT_TRUE(c.fix);
  EXPECT_EQ(c.fix->result, ClockFixResult::corrected);
  EXPECT_EQ(c.fix->typeBefore, "NTP");
  EXPECT_EQ(c.fix->zone, std::nullopt);
  EXPECT_EQ(c.state, CameraClockState::inStep);
}

TEST(ClockService, SetRefusals) {
  {  // 204 without the response element is no acceptance
    Script s;
    s.replies.push_back([] { return ClockReply{204, "", std::nullopt}; });
    const auto c = runOn(CameraClockService().set(s.transport(), slowReading(), "cam", "pw", "admin"));
    EXPECT_EQ(c.fix->result, ClockFixResult::refused);
    EXPECT_EQ(c.fix->reason, ClockFixReason::fault);
    EXPECT_EQ(c.fix->detail, "HTTP 204");
  }
  {  // a zone fault is asked once more in the other spelling
    Script s;
    const std::string zoneFault =
        "<Envelope><Body><Fault><Code><Value>ter:InvalidTimeZone</Value></Code></Fault></Body></Envelope>";
    s.replies.push_back([&] { return ClockReply{400, zoneFault, std::nullopt}; });
    s.replies.push_back([] { return ok("<Envelope><Body><SetSystemDateAndTimeResponse/></Body></Envelope>"); });
    s.replies.push_back([] { return ok(clockAnswer(system_clock::now())); });
    ClockSetOptions zone{std::string("<+01>-1<+02>,M3.5.0,M10.5.0/3"), true, PosixZoneNames::letters};
    const auto c = runOn(CameraClockService().set(s.transport(), slowReading(), "cam", "pw", "admin", zone));
    ASSERT_EQ(s.sent.size(), 3u);
    EXPECT_NE(s.sent[0].find("<tt:TZ>STD-1DST,M3.5.0,M10.5.0/3</tt:TZ>"), std::string::npos);
    EXPECT_NE(s.sent[1].find("<tt:TZ>&lt;+01&gt;-1&lt;+02&gt;,M3.5.0,M10.5.0/3</tt:TZ>"), std::string::npos);
    EXPECT_NE(s.sent[1].find("<tds:DaylightSavings>true</tds:DaylightSavings>"), std::string::npos);
    EXPECT_EQ(c.fix->result, ClockFixResult::corrected);
    EXPECT_EQ(c.fix->zone, "<+01>-1<+02>,M3.5.0,M10.5.0/3");
  }
  {  // a rule spelled the same both ways is not asked twice
    Script s;
    s.replies.push_back([] {
      return ClockReply{400, "<Envelope><Body><Fault><Text>bad timezone</Text></Fault></Body></Envelope>",
                        std::nullopt};
    });
    ClockSetOptions zone{std::string("UTC0"), false, PosixZoneNames::letters};
    const auto c = runOn(CameraClockService().set(s.transport(), slowReading(), "cam", "pw", "admin", zone));
    EXPECT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(c.fix->reason, ClockFixReason::fault);
  }
  {  // the camera's daylight saving must be carried back: not reported, nothing written
    Script s;
    const auto c = runOn(CameraClockService().set(s.transport(), slowReading(""), "cam", "pw", "admin"));
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(c.fix->reason, ClockFixReason::notReported);
    const auto n = runOn(CameraClockService().set(s.transport(), slowReading(), "cam", "", ""));
    EXPECT_EQ(n.fix->reason, ClockFixReason::noSignIn);
    EXPECT_TRUE(s.sent.empty());
  }
  {  // accepted, and the clock did not move
    Script s;
    s.replies.push_back([] { return ok("<Envelope><Body><SetSystemDateAndTimeResponse/></Body></Envelope>"); });
    s.replies.push_back([] { return ok(clockAnswer(system_clock::now() - 300s)); });
    const auto c = runOn(CameraClockService().set(s.transport(), slowReading(), "cam", "pw", "admin"));
    EXPECT_EQ(c.fix->result, ClockFixResult::refused);
    EXPECT_EQ(c.fix->reason, ClockFixReason::didNotTake);
  }
  {  // the write never reaches it
    Script s;
    const auto c = runOn(CameraClockService().set(s.transport(), slowReading(), "cam", "pw", "admin"));
    EXPECT_EQ(c.fix->result, ClockFixResult::unknown);
    EXPECT_EQ(c.fix->reason, ClockFixReason::timedOut);
  }
}

TEST(ClockService, ScrubsTheCamerasWords) {
  Script s;
  s.replies.push_back([] {
    return ClockReply{
        401, "<Envelope><Body><Fault><Text>bad pass s3cret for http://u:s3cret@h/</Text></Fault></Body></Envelope>",
        std::nullopt};
  });
  s.replies.push_back([] { return ClockReply{401, "", std::nullopt}; });
  const auto r = runOn(CameraClockService().read(s.transport(), "cam", "s3cret", "admin"));
  ASSERT_TRUE(r.clock.detail);
  EXPECT_EQ(r.clock.detail->find("s3cret"), std::string::npos) << *r.clock.detail;
}

}  // namespace
}  // namespace nv
