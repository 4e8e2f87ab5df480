/*
 * Feeds hand-written WS-Discovery answers, scope texts, SOAP bodies and subnet texts to the
 * discovery functions and compares the plain values they return; the tests open no socket
 * themselves. One helper builds a single match element and the other wraps any number of them into
 * a complete answer, so a case spells out just the addresses and scopes it is about. Answers are
 * read in two ways: as a list of cameras, or as at most one camera for a probe sent to a known
 * target. The tests share no state and can run in any order.
 */
#include "nv_core/discovery/discovery_answers.h"
#include "nv_core/discovery/ws_discovery.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace nv {
namespace {

// The arguments are pasted in unescaped, so a text holding `<` or `&` would change the XML itself.
// The prefixes a and d get their namespaces from envelope, so an element used without it has
// undeclared prefixes.
std::string probeMatch(std::string_view endpoint, std::string_view xaddrs, std::string_view scopes) {
  return "<d:ProbeMatch><a:EndpointReference><a:Address>" + std::string(endpoint) +
         "</a:Address></a:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>" +
         std::string(scopes) + "</d:Scopes><d:XAddrs>" + std::string(xaddrs) +
         "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch>";
}

// Takes the matches as one ready string: two cameras are two probeMatch results joined with `+`,
// and their order is the answer order.
std::string envelope(std::string_view matches) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><SOAP-ENV:Header/><SOAP-ENV:Body>"
         "<d:ProbeMatches>" +
         std::string(matches) + "</d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

TEST(ProbeMatches, TwoCamerasInAnswerOrder) {
  const std::string text =
      envelope(probeMatch("urn:uuid:0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "http://192.168.1.64/onvif/device_service",
                          "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front_Door "
                          "onvif://www.onvif.org/hardware/DS-2CD%202042") +
               probeMatch("uuid:not-a-uuid", "http://192.168.1.20:8000/onvif/device_service", ""));
  // The second argument is the sender's address. It appears in neither expected camera, because
  // both listed addresses parse and take precedence over it.
  const auto cameras = parseProbeMatches(text, "192.168.1.99");
  ASSERT_EQ(cameras.size(), 2u);
  // The endpoint id comes back in lower case without its `urn:uuid:` prefix, the underscore in the
  // name becomes a space, and `%20` in the hardware scope is decoded.
  EXPECT_EQ(cameras[0], (DiscoveredCamera{"192.168.1.64", "http://192.168.1.64/onvif/device_service", true,
                                          "Front Door", "DS-2CD 2042", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}));
  // The port 8000 stays in the service URL but is no part of the ip. A malformed endpoint id and
  // empty scopes leave fields unset; they do not cost the camera its place in the list.
  EXPECT_EQ(cameras[1], (DiscoveredCamera{"192.168.1.20", "http://192.168.1.20:8000/onvif/device_service", true,
                                          std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ProbeMatches, OneCameraPerHostAndOnlyHttpAddresses) {
  const std::string text =
      envelope(probeMatch("urn:uuid:00000000-0000-4000-8000-000000000001",
                          "  http://10.0.0.5/onvif/device_service http://[fe80::1]/onvif/device_service\n"
                          "HTTP://10.0.0.6/onvif/device_service https://10.0.0.7/onvif/device_service "
                          "ftp://10.0.0.8/ http://10.0.0.5:8080/onvif/device_service",
                          ""));
  const auto cameras = parseProbeMatches(text, "10.0.0.99");
  ASSERT_EQ(cameras.size(), 3u);
  EXPECT_EQ(cameras[0].ip, "10.0.0.5");
  EXPECT_EQ(cameras[0].serviceUrl, "http://10.0.0.5:8080/onvif/device_service");  // replaced, kept its place
  // The ip of an IPv6 address is stored without the brackets the URL needs.
  EXPECT_EQ(cameras[1].ip, "fe80::1");
  EXPECT_EQ(cameras[2].ip, "10.0.0.7");
}

TEST(ProbeMatches, ToleratesOddAnswers) {
  // No ProbeMatch element: the whole text is one block.
  const auto bare = parseProbeMatches("<XAddrs>http://10.1.1.1/onvif/device_service</XAddrs>", "10.1.1.1");
  ASSERT_EQ(bare.size(), 1u);
  // An address that does not parse takes the sender's address.
  const auto fallback = parseProbeMatches(envelope(probeMatch("", "http://[zz]/x", "")), "10.1.1.2");
  // Exactly one camera: an address that is present but unreadable still proves that a device
  // answered.
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].ip, "10.1.1.2");
  // A datagram cut short keeps what came before the cut.
  const std::string whole = envelope(probeMatch("", "http://10.1.1.3/onvif/device_service", ""));
  // The cut falls just before the closing XAddrs tag, so the address is complete but its element
  // never ends. Requiring the closing tag would lose this camera.
  EXPECT_EQ(parseProbeMatches(whole.substr(0, whole.find("</d:XAddrs>")), "x").size(), 1u);
  // The sender's address is a fallback for an unreadable address, not for a missing one: an empty
  // XAddrs element gives no camera although a sender is passed.
  for (const std::string_view junk : {"", "not xml at all", "<a><b></a>", "\xff\xfe<XAddrs>", "<XAddrs></XAddrs>"}) {
    EXPECT_TRUE(parseProbeMatches(junk, "10.1.1.4").empty()) << junk;
  }
}

TEST(ProbeMatches, DirectProbeReportsTheTarget) {
  const std::string answer =
      envelope(probeMatch("urn:uuid:00000000-0000-4000-8000-000000000002",
                          "http://169.254.10.10/onvif/device_service http://192.168.5.5:8899/onvif/device_service",
                          "onvif://www.onvif.org/name/Garage"));
  // The arguments after the answer are the sender and then the probed target. They must agree,
  // even though the answer itself lists the target's address.
  EXPECT_FALSE(directProbeAnswer(answer, "192.168.5.6", "192.168.5.5"));  // another sender
  EXPECT_FALSE(directProbeAnswer("<nothing/>", "192.168.5.5", "192.168.5.5"));
  // The link-local address comes first in the answer, yet the entry whose host is the target wins,
  // along with its port 8899.
  const auto own = directProbeAnswer(answer, "192.168.5.5", "192.168.5.5");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->serviceUrl, "http://192.168.5.5:8899/onvif/device_service");
  // The name scope is what fills the manufacturer field.
  EXPECT_EQ(own->manufacturer, "Garage");
  // Only another address of the same camera listed: reported at the target, that address's host replaced.
  const std::string other = envelope(probeMatch("", "http://10.9.9.9:81/onvif/device_service", ""));
  const auto moved = directProbeAnswer(other, "192.168.5.5", "192.168.5.5");
  ASSERT_TRUE(moved);
  // Only the host changes: port 81 and the path of the listed address are kept.
  EXPECT_EQ(*moved, (DiscoveredCamera{"192.168.5.5", "http://192.168.5.5:81/onvif/device_service", true, std::nullopt,
                                      std::nullopt, std::nullopt}));
}

TEST(DiscoveryHelpers, EndpointUuidScopeValueAndWithHost) {
  // Both the `urn:uuid:` and the `uuid:` prefix are accepted, with blanks around them. What
  // follows has to be a UUID to its very end, so one extra character gives none.
  EXPECT_EQ(endpointUuid("urn:uuid:0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(endpointUuid(" uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9 "), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(endpointUuid("http://10.0.0.5/onvif"), std::nullopt);
  EXPECT_EQ(endpointUuid("   "), std::nullopt);
  EXPECT_EQ(endpointUuid(std::nullopt), std::nullopt);
  EXPECT_EQ(endpointUuid("urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9x"), std::nullopt);

  EXPECT_EQ(scopeValue("onvif://www.onvif.org/name/Front_Door", "name"), "Front Door");
  // Scheme and key are compared without regard to case, and the value ends at the blank before the
  // next scope. `%C3%A9` decodes to the two UTF-8 bytes of é, `_` to a space and `%23` to #.
  EXPECT_EQ(scopeValue("ONVIF://x/NAME/Caf%C3%A9_%231 onvif://x/hardware/H1", "name"), "Café #1");
  EXPECT_EQ(scopeValue("onvif://x/name/100%_sure", "name"), "100% sure");  // a bad escape stays as written
  EXPECT_EQ(scopeValue("onvif://x/hardware/H1", "name"), std::nullopt);
  // Underscores turn into spaces, so this name is blank and counts as absent.
  EXPECT_EQ(scopeValue("onvif://x/name/___", "name"), std::nullopt);

  // Port, path and query survive the change of host; a text that is no URL comes back as it was.
  EXPECT_EQ(withHost("http://10.0.0.9:8080/onvif/device_service?x=1", "192.168.1.2"),
            "http://192.168.1.2:8080/onvif/device_service?x=1");
  EXPECT_EQ(withHost("not a url", "192.168.1.2"), "not a url");
}

TEST(DeviceServiceCheck, ReadsTheAnswerAsXml) {
  // The start tag is left open on purpose, so each case can add its own namespace declarations
  // before closing it.
  const std::string env = "<env:Envelope xmlns:env='http://www.w3.org/2003/05/soap-envelope'";
  struct Case {
    std::string body;
    bool onvif;
  };
  // Names count only together with their namespace: the clock answer without one is refused even
  // inside a proper SOAP 1.2 envelope, and so is a Fault whose envelope belongs to another
  // namespace.
  const std::vector<Case> cases{
      // The clock answer, and a sign-in fault declaring only what cameras declare on a fault.
      {env + " xmlns:tds='http://www.onvif.org/ver10/device/wsdl'><env:Body><tds:GetSystemDateAndTimeResponse/>"
             "</env:Body></env:Envelope>",
       true},
      {env + " xmlns:ter='http://www.onvif.org/ver10/error'><env:Body><env:Fault><env:Code><env:Value>env:Sender"
             "</env:Value><env:Subcode><env:Value>ter:NotAuthorized</env:Value></env:Subcode></env:Code></env:Fault>"
             "</env:Body></env:Envelope>",
       true},
      // Texts that only name ONVIF: a page, a comment, a foreign element, an empty 401.
      {"<html><body>www.onvif.org/ver10/device/wsdl GetSystemDateAndTimeResponse</body></html>", false},
      {env +
           "><env:Body><!-- GetSystemDateAndTimeResponse --><x:Other xmlns:x='http://www.onvif.org/ver10/device/wsdl'/>"
           "</env:Body></env:Envelope>",
       false},
      {env + "><env:Body><GetSystemDateAndTimeResponse/></env:Body></env:Envelope>", false},
      {"<Envelope xmlns='urn:other'><Body><Fault/></Body></Envelope>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nv::answersAsOnvif(c.body), c.onvif) << c.body;
}

TEST(DiscoveryHelpers, ANameScopeIsCut) {
  // The length is chosen by whoever answers, so a name of 100000 characters must be shortened
  // before it is passed on. The limit checked below is in bytes and is an upper bound, not an
  // exact length.
  const auto name = nv::scopeValue("onvif://www.onvif.org/name/" + std::string(100000, 'N'), "name");
  ASSERT_TRUE(name);
  EXPECT_LE(name->size(), 203u);
}

TEST(SubnetHosts, Blocks) {
  // A /24 holds 256 addresses; the network address and the broadcast address are left out, which
  // leaves 254.
  const auto slash24 = subnetHosts("192.168.1.0/24");
  ASSERT_EQ(slash24.size(), 254u);
  EXPECT_EQ(slash24.front(), "192.168.1.1");
  EXPECT_EQ(slash24.back(), "192.168.1.254");
  // Three octets, a full address without a prefix and a slash followed by nothing all mean the /24
  // around the address.
  EXPECT_EQ(subnetHosts(" 192.168.1 "), slash24);
  EXPECT_EQ(subnetHosts("192.168.1.77"), slash24);
  EXPECT_EQ(subnetHosts("192.168.1.77 / "), slash24);

  // In a /20 the third octet runs in steps of 16, and 200 lies in 192 to 207. That is 4096
  // addresses, less the first and the last.
  const auto wide = subnetHosts("10.0.200.5/16");  // held to the /20 that holds the address
  ASSERT_EQ(wide.size(), 4094u);
  EXPECT_EQ(wide.front(), "10.0.192.1");
  EXPECT_EQ(wide.back(), "10.0.207.254");
  // Prefixes shorter than 20, negative ones included, are held to /20, which bounds how many hosts
  // one text can ask for.
  EXPECT_EQ(subnetHosts("10.0.200.5/0").size(), 4094u);
  EXPECT_EQ(subnetHosts("10.0.200.5/-3").size(), 4094u);
  // A plus sign is accepted: 64 addresses less two.
  EXPECT_EQ(subnetHosts("10.0.200.5/+26").size(), 62u);
  // Leading zeros do not count towards the value, so a long run of digits must neither overflow
  // nor be refused.
  EXPECT_EQ(subnetHosts("192.168.1.9/000000000000000000032").size(), 1u);

  // Blocks of one or two addresses keep all of them, as dropping the first and last would leave
  // nothing. Prefixes above 32 are read as 32.
  EXPECT_EQ(subnetHosts("192.168.1.9/31"), (std::vector<std::string>{"192.168.1.8", "192.168.1.9"}));
  EXPECT_EQ(subnetHosts("192.168.1.9/32"), (std::vector<std::string>{"192.168.1.9"}));
  EXPECT_EQ(subnetHosts("192.168.1.9/40"), (std::vector<std::string>{"192.168.1.9"}));
  EXPECT_EQ(subnetHosts("192.168.1.9/30"), (std::vector<std::string>{"192.168.1.9", "192.168.1.10"}));
  // The highest IPv4 address: a 32-bit counter that steps past the last host would wrap to 0 here
  // and never end.
  EXPECT_EQ(subnetHosts("255.255.255.255/32"), (std::vector<std::string>{"255.255.255.255"}));
  // A malformed text gives an empty list, never a partial one or a guessed block.
  for (const std::string_view bad : {"192.168.1.300", "192.168.1.0/x", "", "192.168", "1.2.3.4.5", "a.b.c.d",
                                     "192.168..1", "192.168.1.0/24x", "-1.2.3.4", "10.0.0.1/-", "10.0.0.1/2 4"}) {
    EXPECT_TRUE(subnetHosts(bad).empty()) << bad;
  }
}

TEST(DiscoveryFailure, Text) {
  const DiscoveryFailure bind =
      DiscoveryFailure::from(DiscoveryStage::bind, std::error_code(EADDRINUSE, std::system_category()));
  // 98 is EADDRINUSE on Linux, so this expectation is tied to that platform. The message is
  // fetched from the system, not written out, as its wording belongs to the C library.
  EXPECT_EQ(bind.text(),
            "WS-Discovery bind failed (errno 98): " + std::error_code(98, std::system_category()).message());
  // Without an error number the bracketed part disappears and the given text stands alone.
  EXPECT_EQ((DiscoveryFailure{DiscoveryStage::send, "no route", std::nullopt}).text(),
            "WS-Discovery send failed: no route");
  EXPECT_EQ(toString(DiscoveryStage::send), "DiscoveryStage.send");
}

TEST(DiscoveryProbe, MessageIsAProbeForVideoTransmitters) {
  const std::string m = wsDiscoveryProbeMessage();
  EXPECT_TRUE(m.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  EXPECT_NE(m.find("uuid:37f83b2c-0000-4000-8000-0123456789ab"), std::string::npos);
  EXPECT_NE(m.find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
  // A probe names the device type it is looking for but must not itself be read as a camera.
  EXPECT_TRUE(parseProbeMatches(m, "10.0.0.1").empty());
}

}  // namespace
}  // namespace nv
