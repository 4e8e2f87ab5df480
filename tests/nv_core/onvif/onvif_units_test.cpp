/*
 * Exercises the ONVIF layer without a camera: answers are written as literal XML, run through the
 * SOAP parser or pugixml, and handed to the readers whose results are compared. Lenient readers
 * take a bare node and leave out what they cannot read, while typed readers take a parsed
 * SoapAnswer and throw OnvifTypeError. The later tests build on profile data: streams get their
 * roles by size, service URLs move to the reached host, and further lenses are searched by
 * probing. The coroutine tests run on an io_context of their own, with a fake probe standing in
 * for RTSP, so that no test shares state with another.
 */
#include "nv_core/onvif/media_streams.h"
#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/onvif/onvif_messages.h"
#include "nv_core/onvif/onvif_session.h"
#include "nv_core/onvif/soap.h"
#include "nv_core/onvif/stream_resolution.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace nv {
namespace {

// The returned node points into doc, so doc must outlive it, and a second call with the same doc
// destroys the earlier tree. The tests below reuse one doc and therefore finish with each node
// before parsing the next text. EXPECT is used because gtest's ASSERT macros need a function
// returning void.
pugi::xml_node parsed(pugi::xml_document& doc, const char* text) {
  EXPECT_TRUE(doc.load_string(text));
  return doc.document_element();
}

// Keeps the order of the streams, so comparing the result checks the sorting as well as the
// labels.
std::vector<std::string> names(const std::vector<CameraStream>& streams) {
  std::vector<std::string> out;
  for (const auto& s : streams) out.push_back(s.name);
  return out;
}

TEST(OnvifFailure, MessagesAndSignInTest) {
  // 80 is the default port of http and is left out; another port is appended.
  EXPECT_EQ(onvifHostPort("cam", 80), "cam");
  EXPECT_EQ(onvifHostPort("cam", 8899), "cam:8899");
  // "http://" and "/onvif/device_service" go around it, so an IPv6 literal is bracketed even without a port.
  EXPECT_EQ(onvifHostPort("fe80::1", 80), "[fe80::1]");
  EXPECT_EQ(onvifHostPort("fe80::1", 8899), "[fe80::1]:8899");
  // A literal that already has its brackets must not get a second pair.
  EXPECT_EQ(onvifHostPort("[fe80::1]", 8899), "[fe80::1]:8899");
  // No ports are listed here, yet the failure counts as a sign-in rejection. The message then has
  // to talk about the account and not about reaching the camera.
  const PortFailure refused{std::make_exception_ptr(SoapFault(401, "NotAuthorized")), "NotAuthorized", true};
  const auto r = OnvifConnectFailure::fromAttempts("cam", {}, refused);
  EXPECT_TRUE(r.authRejected);
  EXPECT_NE(r.message().find("rejected the sign-in"), std::string::npos);
  EXPECT_NE(r.message().find("SEPARATE ONVIF user"), std::string::npos);
  const PortFailure down{std::make_exception_ptr(std::runtime_error("refused")), "refused", false};
  // With a list of tried ports the message names them in order and adds the hint about a different
  // port. The next case, a host that carries its own port and an empty list, gets neither.
  EXPECT_EQ(OnvifConnectFailure::fromAttempts("cam", {80, 8000}, down).message(),
            "Could not reach ONVIF on cam (tried port(s): 80, 8000). The camera may use a different ONVIF port, "
            "or the username/password may be wrong. Last error: refused");
  EXPECT_EQ(OnvifConnectFailure::fromAttempts("cam:8080", {}, down).message(),
            "Could not reach ONVIF on cam:8080. Last error: refused");
  // An exception without a status code is judged by its text, and the 401 may stand in the middle
  // of it. A transport error is judged by its code: 403 is a sign-in failure, 500 is not.
  EXPECT_TRUE(isOnvifAuthFailure(std::make_exception_ptr(std::runtime_error("got Http 401 back"))));
  EXPECT_TRUE(isOnvifAuthFailure(std::make_exception_ptr(OnvifTransportError(403, "x"))));
  EXPECT_FALSE(isOnvifAuthFailure(std::make_exception_ptr(OnvifTransportError(500, "Receiver error"))));
}

TEST(Soap, DigestAndEnvelope) {
  // The expected value is 28 Base64 characters with one "=", which is 20 bytes, the length of a
  // SHA-1 digest. Nonce, time and password all enter it, so a change in how the time is written
  // changes the digest as well.
  EXPECT_EQ(passwordDigest("0123456789abcdef", "2026-12-15T08:30:00Z", "pass word"), "3M28EKzXTXY/2c8xCOnfAsmKN87=");
  // Time and nonce are passed in as fixed values, so the envelope comes out the same on every run.
  // This instant must be printed as the same UTC text that the digest above was given.
  const auto created =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + std::chrono::hours(8) + std::chrono::minutes(30);
  const std::string env = signedSoapEnvelopeAt(getProfilesBody(), created, "0123456789abcdef", "pass word", "a<b");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(env.c_str()));
  const auto answer = parseSoapAnswer(env);
  EXPECT_TRUE(xml::is(answer.payload(), ns::media, "GetProfiles"));
  // Reading the name back gives the raw "<" again, while the check on env below proves that it
  // travelled as an entity. Unescaped, it would break the XML of the whole request.
  EXPECT_EQ(xml::text(xml::descendants(answer.envelope, "username").front()), "a<b");  // escaped on the wire
  EXPECT_NE(env.find("a&lt;b"), std::string::npos);
  EXPECT_NE(env.find("<wsu:Created>2026-12-15T08:30:00Z</wsu:Created>"), std::string::npos);
  // Without credentials there is no header element at all, not an empty one.
  EXPECT_EQ(plainSoapEnvelope("<x/>").find("Header"), std::string::npos);
  // This is well-formed XML, so it is the missing envelope that makes the parser throw.
  EXPECT_THROW(parseSoapAnswer("<html>no</html>"), std::exception);
  EXPECT_THROW(parseSoapAnswer(std::string(kSoapAnswerLimit + 1, ' ')), std::exception);
}

TEST(Soap, FaultText) {
  const auto a = parseSoapAnswer(
      "<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope'><s:Body><s:Fault><s:Code><s:Value>s:Sender"
      "</s:Value><s:Subcode><s:Value>ter:NotAuthorized</s:Value></s:Subcode></s:Code><s:Reason><s:Text>Denied"
      "</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>");
  // The parts run from the outer code through the subcode to the reason, joined by " / ", and the
  // codes keep their prefixes.
  EXPECT_EQ(soapFaultText(a), "s:Sender / ter:NotAuthorized / Denied");
}

TEST(LenientReaders, ProfilesAnyPrefix) {
  pugi::xml_document doc;
  // The prefixes are not declared anywhere; pugixml does not resolve namespaces, so the text still
  // loads. The four shapes are a complete profile, one in lower case with unusable sizes, one
  // without a token wrapped around another, and an empty one.
  const auto root = parsed(doc,
                           "<r><tt:Profiles token=' a '><VideoEncoderConfiguration><Encoding>h264</Encoding>"
                           "<Resolution><Width>1920</Width><Height>1080</Height></Resolution>"
                           "</VideoEncoderConfiguration><x:VideoSourceConfiguration x:token='vsc'>"
                           "<SourceToken>vs1</SourceToken></x:VideoSourceConfiguration></tt:Profiles>"
                           "<Profiles token='b'><videoencoderconfiguration><resolution><width>0</width>"
                           "<height>abc</height></resolution></videoencoderconfiguration></Profiles>"
                           "<ns2:profiles><Profiles token='inner'/></ns2:profiles><Profiles/></r>");
  const auto p = profilesFromAnswer(root);
  // Two entries remain: the profiles without a token are dropped, and the one nested inside the
  // third is not picked up either.
  ASSERT_EQ(p.size(), 2u);
  // The token is trimmed and the encoding put in upper case. "vs1" comes from the SourceToken
  // element, "vsc" from the token attribute of the configuration, which is found despite its
  // prefix.
  EXPECT_EQ(p[0], (ProfileSummary{"a", "H264", 1920, 1080, "vs1", "vsc"}));
  // A width of 0 and a height of "abc" both become empty values, and the profile itself is kept.
  EXPECT_EQ(p[1], (ProfileSummary{"b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(LenientReaders, StreamUriAndMac) {
  pugi::xml_document doc;
  // The Uri directly under the root wins over the nested one, although the nested one comes first
  // in the text. Blanks around it are trimmed.
  EXPECT_EQ(streamUriFromAnswer(parsed(doc, "<r><a><Uri>rtsp://deep</Uri></a><t:Uri> rtsp://x </t:Uri></r>")),
            "rtsp://x");
  // An element holding nothing but blanks counts as no address.
  EXPECT_EQ(streamUriFromAnswer(parsed(doc, "<r><Uri>  </Uri></r>")), std::nullopt);
  const char* two =
      "<r><NetworkInterfaces><Enabled>false</Enabled><Info><HwAddress>m1</HwAddress></Info>"
      "</NetworkInterfaces><NetworkInterfaces><Enabled> TRUE </Enabled><Info><HwAddress>m2</HwAddress>"
      "</Info></NetworkInterfaces></r>";
  // The enabled interface wins over an earlier disabled one, and " TRUE " is recognised despite
  // its blanks and capitals.
  EXPECT_EQ(readMac(parsed(doc, two)), "m2");
  // With no interface enabled the reader falls back to a disabled one, and passes over the first
  // because its address is empty.
  EXPECT_EQ(readMac(parsed(doc,
                           "<r><NetworkInterfaces><Enabled>0</Enabled><HwAddress></HwAddress>"
                           "</NetworkInterfaces><NetworkInterfaces><Enabled>0</Enabled><HwAddress>m3"
                           "</HwAddress></NetworkInterfaces></r>")),
            "m3");
  EXPECT_EQ(readMac(parsed(doc, "<r/>")), std::nullopt);
}

TEST(TypedReaders, RefuseWhatTheSchemaDoesNotAllow) {
  // Typed readers go by namespace, so the prefixes have to be bound here, unlike in the lenient
  // tests above.
  const std::string head =
      "<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope' "
      "xmlns:trt='http://www.onvif.org/ver10/media/wsdl' "
      "xmlns:tt='http://www.onvif.org/ver10/schema'><s:Body><trt:GetProfilesResponse>";
  const std::string tail = "</trt:GetProfilesResponse></s:Body></s:Envelope>";
  const auto good = readTypedProfiles(
      parseSoapAnswer(head +
                      "<trt:Profiles token='m'><tt:VideoEncoderConfiguration><tt:Encoding>H264</tt:Encoding>"
                      "<tt:Resolution><tt:Width>640</tt:Width><tt:Height>360</tt:Height></tt:Resolution>"
                      "</tt:VideoEncoderConfiguration></trt:Profiles>" +
                      tail),
      false);
  // ASSERT stops the test before good[0] is read from an empty list.
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(summaryOf(good[0]), (ProfileSummary{"m", "H264", 640, 360, std::nullopt, std::nullopt}));
  // A profile without a token makes the whole reading fail; the lenient reader would merely skip
  // it.
  EXPECT_THROW(readTypedProfiles(parseSoapAnswer(head + "<trt:Profiles/>" + tail), false), OnvifTypeError);
  // "1920px" must not be read as 1920. A number has to fill its element completely, and a bad one
  // throws where the lenient reader leaves the value empty.
  EXPECT_THROW(readTypedProfiles(parseSoapAnswer(head +
                                                 "<trt:Profiles token='m'><tt:VideoEncoderConfiguration>"
                                                 "<tt:Resolution><tt:Width>1920px</tt:Width><tt:Height>1"
                                                 "</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration>"
                                                 "</trt:Profiles>" +
                                                 tail),
                                 false),
               OnvifTypeError);
}

TEST(TypedReaders, ProfilesOutsideTheMediaNamespaceTakeTheLenientRoad) {
  // A Media1 camera writing tt:Profiles: the typed reading must fail (not find nothing), the lenient one reads it.
  const auto answer = parseSoapAnswer(
      "<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope' xmlns:trt='http://www.onvif.org/ver10/media/wsdl' "
      "xmlns:tt='http://www.onvif.org/ver10/schema'><s:Body><trt:GetProfilesResponse><tt:Profiles token='main'>"
      "<tt:VideoEncoderConfiguration><tt:Encoding>H264</tt:Encoding></tt:VideoEncoderConfiguration></tt:Profiles>"
      "</trt:GetProfilesResponse></s:Body></s:Envelope>");
  EXPECT_THROW(readTypedProfiles(answer, false), OnvifTypeError);
  // The lenient reader gets the body of the same parsed answer, so falling back to it needs no
  // second request.
  ASSERT_EQ(profilesFromAnswer(answer.body).size(), 1u);
  EXPECT_EQ(profilesFromAnswer(answer.body)[0].token, "main");
}

TEST(ClockReading, YearsOutsideASaneRangeAreNoReading) {
  // Varies the year alone; the rest is fixed at 15 June, 12:30:00. The document dies with each
  // call, which is fine because the result is a time value and not a node.
  const auto clock = [](const std::string& year) {
    pugi::xml_document doc;
    const std::string text = "<r><UTCDateTime><Date><Year>" + year +
                             "</Year><Month>6</Month><Day>15</Day></Date>"
                             "<Time><Hour>12</Hour><Minute>30</Minute><Second>0</Second></Time></UTCDateTime></r>";
    EXPECT_TRUE(doc.load_string(text.c_str()));
    return readClockTime(doc.document_element());
  };
  using namespace std::chrono;
  // 1013 and 2263 lie outside what the clock's nanoseconds can hold; a seeded fuzzer found the first.
  for (const char* year : {"1013", "1969", "2201", "2263", "-5", "2147483647"})
    EXPECT_EQ(clock(year), std::nullopt) << year;
  // 1970 and 2200 are the first and last years accepted, since 1969 and 2201 are refused above.
  // Move both sides of a bound together when changing the range.
  EXPECT_EQ(clock("1970"), sys_days(1970y / 6 / 15) + hours(12) + minutes(30));
  EXPECT_EQ(clock("2200"), sys_days(2200y / 6 / 15) + hours(12) + minutes(30));
}

TEST(CameraText, CutBeforeItReachesALogLineOrAReply) {
  // An 800 KB fault reason is kept as a few hundred bytes.
  const std::string huge(800 * 1024, 'x');
  // Two reason texts, 819200 and 100000 characters long, so neither one long text nor the sum of
  // several may get past the limit.
  const auto fault = parseSoapAnswer(
      "<env:Envelope xmlns:env='http://www.w3.org/2003/05/soap-envelope'><env:Body><env:Fault><env:Code><env:Value>"
      "env:Sender</env:Value></env:Code><env:Reason><env:Text>" +
      huge + "</env:Text><env:Text>" + huge.substr(0, 100000) +
      "</env:Text></env:Reason></env:Fault></env:Body></env:Envelope>");
  const auto text = soapFaultText(fault);
  ASSERT_TRUE(text);
  // The 3 extra bytes are the ellipsis that marks a cut, which takes three bytes in UTF-8.
  EXPECT_LE(text->size(), kFaultTextLimit + 3);
  // rfind with position 0 can match at the start only, so this is a prefix test. The code must
  // survive in front of the shortened reason.
  EXPECT_EQ(text->rfind("env:Sender / xxx", 0), 0u);

  // Names and models the camera reports.
  const auto info =
      readDeviceInformation(parseSoapAnswer("<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope' "
                                            "xmlns:tds='http://www.onvif.org/ver10/device/wsdl'>"
                                            "<s:Body><tds:GetDeviceInformationResponse><tds:Manufacturer>" +
                                            huge +
                                            "</tds:Manufacturer><tds:Model>FC-1"
                                            "</tds:Model></tds:GetDeviceInformationResponse></s:Body></s:Envelope>"));
  EXPECT_LE(info.manufacturer->size(), kCameraWordsLimit + 3);
  EXPECT_EQ(info.model, "FC-1");

  // A cut never splits a UTF-8 character, and is marked.
  EXPECT_EQ(text::cut("ab\xC3\xA9", 3), "ab\xE2\x80\xA6");
  // A text of exactly the limit stays whole and unmarked. In the case above, "ab" and a two-byte
  // letter make 4 bytes; the limit of 3 falls inside the letter, so the letter goes and the mark
  // follows "ab".
  EXPECT_EQ(text::cut("abc", 3), "abc");

  // The scrub of a long text is cut too, and a password that crosses the limit is still hidden whole.
  const std::string password = "Pa55-w0rd-secret";
  // The password starts 5 bytes before the limit, so "Pa55-" lies inside it and the rest outside.
  // Cutting first and hiding afterwards would leave that piece in the text, because it no longer
  // matches the password.
  const std::string line = std::string(kScrubbedTextLimit - 5, 'y') + password + huge;
  const std::string scrubbed = scrubCameraText(line, password);
  // Unlike the two limits above, this one has no allowance for the mark: the result as a whole has
  // to fit.
  EXPECT_LE(scrubbed.size(), kScrubbedTextLimit);
  EXPECT_EQ(scrubbed.find("Pa55"), std::string::npos);
}

// Leaving out src stands for a profile that names no video source and so belongs to no lens.
ProfileStream ps(std::string url, std::optional<int> w, std::optional<int> h, std::optional<std::string> src = {}) {
  return {std::move(url), w, h, std::move(src)};
}

TEST(StreamsFromProfiles, RolesSizesAndLenses) {
  const CoreStrings l;
  EXPECT_TRUE(streamsFromProfiles({}, l).empty());
  for (bool smallFirst : {false, true}) {
    // Both orders must give the same result: the role follows from the picture size, not from the
    // place in the camera's list.
    std::vector<ProfileStream> two{ps("a", 1920, 1080), ps("b", 640, 360)};
    if (smallFirst) std::swap(two[0], two[1]);
    const auto s = streamsFromProfiles(two, l);
    EXPECT_EQ(names(s), (std::vector<std::string>{"Main", "Sub"}));
    EXPECT_EQ(s[0].width, 1920);
  }
  // The largest becomes Main and the smallest Sub. The 1280x720 one lies between them and is
  // called "Stream 2" after its place in the sorted result, although the camera listed it third.
  const auto three = streamsFromProfiles({ps("s", 640, 360), ps("m", 2560, 1440), ps("e", 1280, 720)}, l);
  EXPECT_EQ(names(three), (std::vector<std::string>{"Main", "Stream 2", "Sub"}));
  EXPECT_EQ(three[1].streamNumber, 2);
  // Without sizes there is nothing to rank, so no roles are given and the streams are numbered as
  // they came.
  EXPECT_EQ(names(streamsFromProfiles({ps("1", {}, {}), ps("2", {}, {}), ps("3", {}, {})}, l)),
            (std::vector<std::string>{"Stream 1", "Stream 2", "Stream 3"}));
  // Streams are grouped by source token first and ranked within each group, so both lenses have a
  // Main of their own. The stream without a source comes last, is ranked by itself and carries no
  // lens number.
  const auto lenses = streamsFromProfiles({ps("a", 640, 360, "v1"), ps("b", 1920, 1080, "v1"),
                                           ps("c", 1920, 1080, "v2"), ps("d", 640, 360, "v2"), ps("e", 800, 600)},
                                          l);
  EXPECT_EQ(names(lenses),
            (std::vector<std::string>{"Lens 1 Main", "Lens 1 Sub", "Lens 2 Main", "Lens 2 Sub", "Main"}));
  EXPECT_EQ(lenses[2].lensNumber, 2);
  EXPECT_EQ(lenses[4].lensNumber, std::nullopt);
}

TEST(StreamPieces, JpegHostsAndRuns) {
  // The JPEG profile at index 1 counts as JPEG-only because another profile offers a video
  // encoding. If all are JPEG, or the other encoding is unknown, the profile is not marked, since
  // nothing better is known to exist.
  EXPECT_TRUE(isJpegOnlyProfile({"H264", "JPEG"}, 1));
  EXPECT_FALSE(isJpegOnlyProfile({"JPEG", "JPEG"}, 0));
  EXPECT_FALSE(isJpegOnlyProfile({"JPEG", std::nullopt}, 0));
  EXPECT_EQ(serviceHostPort("http://192.168.1.20/onvif/device_service", "x"), "192.168.1.20");
  EXPECT_EQ(serviceHostPort("http://192.168.1.20:8899/onvif/device_service", "x"), "192.168.1.20:8899");
  // The second argument is the fallback for an address that cannot be parsed.
  EXPECT_EQ(serviceHostPort("not a url", "10.0.0.1"), "10.0.0.1");
  // 101 and 102 are different numbers, and the "10" they have in common is not accepted as a run.
  EXPECT_FALSE(commonChannelRun({"/Streaming/Channels/101", "/Streaming/Channels/102"}));
  const std::string dahua = "/cam/realmonitor?channel=1&subtype=0";
  // The subtype differs between the two paths, 0 and 1, so the channel number is the one run left.
  const auto run = commonChannelRun({dahua, "/cam/realmonitor?channel=1&subtype=1"});
  ASSERT_TRUE(run);
  // The run is a pair of offsets into the first path, with the end excluded. Looking at the 8
  // characters before it proves that the channel was found and not some other digit.
  EXPECT_EQ(dahua.substr(run->first, run->second - run->first), "1");
  EXPECT_EQ(dahua.substr(run->first - 8, 8), "channel=");
  const auto reolink = commonChannelRun({"/Preview_01_main", "/Preview_01_sub"});
  ASSERT_TRUE(reolink);
  // The whole run "01" is replaced by a word, which gives a path that a camera checking its paths
  // should not know. The lens search asks for it first.
  EXPECT_EQ(controlAbsentPath("/Preview_01_main", *reolink), "/Preview_norvalight-control-absent_main");
  // The first address has user, password and channel in this order; the second has no password and
  // starts with the channel, and is not recognised.
  EXPECT_TRUE(looksLikeXiongMai(CameraStream{.url = "rtsp://h/user=a&password=b&channel=1"}));
  EXPECT_FALSE(looksLikeXiongMai(CameraStream{.url = "rtsp://h/channel=1&user=a"}));
  CameraStream web;
  web.name = "Web";
  web.url = "HTTP://h/x";
  // The scheme is judged without regard to case, so "HTTP" is dropped as surely as "http".
  EXPECT_TRUE(keepRtspStreams({web}, "h").empty());
}

TEST(ServiceUrls, RebaseOntoTheDeviceService) {
  const std::string device = "http://10.0.0.5:8899/onvif/device_service";
  EXPECT_EQ(rebaseServiceUrl("http://10.0.0.5:8899/onvif/media", device), "http://10.0.0.5:8899/onvif/media");
  // Host and port come from the address that was reached, while path, query and fragment stay as
  // the camera reported them.
  EXPECT_EQ(rebaseServiceUrl("http://192.168.9.9/onvif/ptz?x=1#f", device), "http://10.0.0.5:8899/onvif/ptz?x=1#f");
  // The host is already right here, but the missing port would mean 80, so 8899 is still put in.
  EXPECT_EQ(rebaseServiceUrl("http://10.0.0.5/onvif/media", device), "http://10.0.0.5:8899/onvif/media");
  // The password has to go from the sign-in part of the URL and from the free text after it.
  EXPECT_EQ(scrubCameraText("rtsp://u:hunter22@h/ and hunter22\n", "hunter22").find("hunter22"), std::string::npos);
}

// Lens expansion with a probe that confirms a fixed set of addresses.
std::vector<CameraStream> expand(std::vector<CameraStream> streams, std::set<std::string> playing,
                                 std::vector<std::string>* asked = nullptr) {
  // The io_context belongs to this one call. The coroutine below refers to the locals by
  // reference, which holds because io.run() finishes before the function returns.
  boost::asio::io_context io;
  std::vector<CameraStream> out;
  const CoreStrings l;
  StreamProbe probe = [playing, asked](std::string url) -> boost::asio::awaitable<RtspProbeVerdict> {
    // Records each question in order, before the verdict, so a test can check which paths were
    // asked and where the search stopped.
    if (asked) asked->push_back(url);
    co_return playing.count(url) ? RtspProbeVerdict::confirmed : RtspProbeVerdict::absent;
  };
  // detached discards an exception from the coroutine. A throw in expandLenses therefore shows up
  // as an empty result in the calling test.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await expandLenses(l, probe, streams); },
      boost::asio::detached);
  // Nothing has run up to here; the coroutine starts inside this call, which returns when no work
  // is left.
  io.run();
  return out;
}

// Bridges the coroutine to a plain call like expand() does. The returned list may be empty, which
// is also what a lookup that ran out of time gives.
std::vector<boost::asio::ip::address> resolved(const std::string& host, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  std::vector<boost::asio::ip::address> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await resolveHostAddresses(host, limit); },
      boost::asio::detached);
  io.run();
  return out;
}

TEST(HostNames, ResolvedForThePortSearch) {
  const auto lit = boost::asio::ip::make_address("127.0.0.9");
  // A literal address needs no lookup, so even a limit of zero returns it.
  EXPECT_EQ(resolved("127.0.0.9", std::chrono::milliseconds(0)), std::vector<boost::asio::ip::address>{lit});
  const auto local = resolved("localhost", std::chrono::seconds(3));  // from /etc/hosts, never the network
  // Asks for membership only, because localhost may also resolve to ::1 and the order is up to the
  // system.
  EXPECT_NE(std::find(local.begin(), local.end(), boost::asio::ip::make_address("127.0.0.1")), local.end());
  // A limit of nothing races the lookup: either may win, and a lookup that finishes after the caller gave up
  // (io.run() waits for it) touches only its own state.
  const auto raced = resolved("localhost", std::chrono::milliseconds(0));
  // A partial list would be wrong; it is everything or nothing.
  EXPECT_TRUE(raced.empty() || raced == local);
}

CameraStream roleStream(StreamRole role, std::string url) {
  return CameraStream::labelled(CoreStrings(), role, std::move(url));
}

TEST(ExpandLenses, ChannelsThatAnswer) {
  const std::vector<CameraStream> dahua{
      roleStream(StreamRole::main, "rtsp://h:554/cam/realmonitor?channel=1&subtype=0"),
      roleStream(StreamRole::sub, "rtsp://h:554/cam/realmonitor?channel=1&subtype=1")};
  // Only the main stream of channel 2 is confirmed. The known streams are relabelled as lens 1,
  // and lens 2 gets a Main without a Sub.
  const auto out = expand(dahua, {"rtsp://h:554/cam/realmonitor?channel=2&subtype=0"});
  EXPECT_EQ(names(out), (std::vector<std::string>{"Lens 1 Main", "Lens 1 Sub", "Lens 2 Main"}));
  // The camera gave no source token for this lens, so one is made from the channel number.
  EXPECT_EQ(out[2].sourceToken, "channel-2");

  std::vector<std::string> asked;
  const std::vector<CameraStream> reolink{roleStream(StreamRole::main, "rtsp://h:554/Preview_01_main"),
                                          roleStream(StreamRole::sub, "rtsp://h:554/Preview_01_sub")};
  // The leading zero is kept: after "01" comes "02", not "2". Two known and two confirmed streams
  // make 4.
  const auto two = expand(reolink, {"rtsp://h:554/Preview_02_main", "rtsp://h:554/Preview_02_sub"}, &asked);
  EXPECT_EQ(two.size(), 4u);
  // The control path has to be asked before any channel, since its answer decides whether the
  // others mean anything.
  EXPECT_EQ(asked.front(), "rtsp://h:554/Preview_norvalight-control-absent_main");
  // The search ends at the first lens whose main stream is absent; neither its sub stream nor
  // channel 4 is asked for.
  EXPECT_EQ(asked.back(), "rtsp://h:554/Preview_03_main");

  // A camera that answers any path is left alone; so is a list without a common run.
  EXPECT_EQ(expand(reolink, {"rtsp://h:554/Preview_norvalight-control-absent_main", "rtsp://h:554/Preview_02_main"}),
            reolink);
  const std::vector<CameraStream> hik{roleStream(StreamRole::main, "rtsp://h:554/Streaming/Channels/101"),
                                      roleStream(StreamRole::sub, "rtsp://h:554/Streaming/Channels/102")};
  // Channel 201 would answer, but 101 and 102 share no run to count up from, so the list comes
  // back unchanged.
  EXPECT_EQ(expand(hik, {"rtsp://h:554/Streaming/Channels/201"}), hik);

  // At most seven more lenses.
  std::set<std::string> all;
  for (int c = 2; c <= 12; ++c) all.insert("rtsp://h:554/ch" + std::to_string(c) + "/main");
  const auto many = expand(
      {roleStream(StreamRole::main, "rtsp://h:554/ch1/main"), roleStream(StreamRole::sub, "rtsp://h:554/ch1/sub")},
      all);
  // The 2 known streams plus the mains of channels 2 to 8 make 9; channels 9 to 12 would answer
  // too but lie beyond the bound. No sub stream beyond the first is in the set.
  EXPECT_EQ(many.size(), 9u);
}

}  // namespace
}  // namespace nv
