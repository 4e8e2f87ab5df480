/*
 * Feeds handwritten XML to the SOAP readers and checks the bodies the writers build, for encoder
 * settings, text overlays, PTZ presets and the infrared cut filter. The helper parsed turns text
 * into a pugixml document, and thin wrappers around it supply the surrounding elements. Encoder
 * data makes a round trip: kFull is read into an EncoderConfig, which is then written back with
 * changes. Other tests cover the choices built on the readers' data, such as which encoder values
 * to offer and where an overlay can go.
 */
#include "nv_core/onvif/encoder_soap.h"
#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/onvif/osd_soap.h"
#include "nv_core/onvif/ptz_imaging_soap.h"

#include <gtest/gtest.h>

#include <string>

namespace nv {
namespace {

// ASSERT_TRUE cannot be used here because it returns without a value, so a parse failure is
// reported with its text and the test carries on with whatever was loaded. load_string copies its
// input, so the document does not depend on xml afterwards.
pugi::xml_document parsed(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  return doc;
}

// The added root lets a test pass several sibling configurations and declares the prefixes they
// use. The parsed document is destroyed when this returns, so the configurations must own their
// values and not point into it.
std::vector<EncoderConfig> configsOf(const std::string& inner) {
  return EncoderSoap::readConfigurations(parsed("<r xmlns:tt=\"t\" xmlns:ns2=\"t\" xmlns:trt=\"m\">" + inner + "</r>"));
}

// Two tests depend on the exact values here. The capitalised True in AutoStart is read as false
// and is therefore written back as false.
const std::string kFull =
    "<trt:Configurations token=\"e1\"><tt:Name>main</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>H264"
    "</tt:Encoding><tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution><tt:Quality>4.5"
    "</tt:Quality><tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>"
    "<tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl><tt:H264><tt:GovLength>50</tt:GovLength><tt:H264Profile>"
    "Main</tt:H264Profile></tt:H264><tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0"
    "</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port><tt:TTL>1</tt:TTL><tt:AutoStart>True</tt:AutoStart>"
    "</tt:Multicast><tt:SessionTimeout>PT60S</tt:SessionTimeout></trt:Configurations>";

TEST(EncoderSoap, ReadsConfigurationsLeniently) {
  const auto full = configsOf(kFull);
  ASSERT_EQ(full.size(), 1u);
  // Quality is kept as text, so 4.5 goes back to the camera exactly as it came, with no number
  // formatting in between.
  EXPECT_EQ(full[0].quality, "4.5");
  EXPECT_EQ(full[0].frameRateLimit, 25);
  EXPECT_EQ(full[0].govLength, 50);
  ASSERT_TRUE(full[0].multicast);
  EXPECT_FALSE(full[0].multicast->autoStart) << "True is not \"true\"";
  EXPECT_EQ(full[0].multicast->ttl, 1);

  // The first entry mixes missing prefixes, another prefix, lower and upper case tags and a padded
  // number, and is still read. The second lacks a height and the third a token, so neither becomes
  // a configuration.
  const auto sparse = configsOf(
      "<trt:Configurations token=\"a\"><Resolution><ns2:width>640</ns2:width><HEIGHT> 360 </HEIGHT></Resolution>"
      "<RateControl><FrameRateLimit>25.0</FrameRateLimit></RateControl></trt:Configurations>"
      "<trt:Configurations token=\"b\"><tt:Resolution><tt:Width>640</tt:Width></tt:Resolution></trt:Configurations>"
      "<trt:Configurations><tt:Resolution><tt:Width>1</tt:Width><tt:Height>1</tt:Height></tt:Resolution>"
      "</trt:Configurations>");
  ASSERT_EQ(sparse.size(), 1u) << "no height, no token: skipped";
  // Elements that are absent get defaults: the token stands in for the name, the use count becomes
  // 1 and the encoding H264.
  EXPECT_EQ(sparse[0].name, "a");
  EXPECT_EQ(sparse[0].useCount, 1);
  EXPECT_EQ(sparse[0].encoding, "H264");
  EXPECT_EQ(sparse[0].width, 640);
  EXPECT_EQ(sparse[0].height, 360);
  EXPECT_EQ(sparse[0].frameRateLimit, std::nullopt) << "25.0 is no integer";
}

TEST(EncoderSoap, WritesTheWholeConfigurationBack) {
  const auto c = configsOf(kFull).at(0);
  // The new size replaces 1920x1080. The changes left empty keep what the camera reported, so
  // quality 4.5 and frame rate 25 must reappear.
  const std::string body = EncoderSoap::setConfiguration(c, EncoderChanges{1280, 720, std::nullopt, std::nullopt});
  // The searched text spans neighbouring elements, so it fixes their order as well as their
  // values.
  EXPECT_NE(body.find("<tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:Resolution>"
                      "<tt:Quality>4.5</tt:Quality><tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<tt:AutoStart>false</tt:AutoStart></tt:Multicast><tt:SessionTimeout>PT60S</tt:SessionTimeout>"
                      "</trt:Configuration><trt:ForcePersistence>true</trt:ForcePersistence>"),
            std::string::npos)
      << body;

  // The copy still carries the GOP length 50 and the profile from its H264 block, so the block has
  // to be left out because of the encoding. With all three rate values empty, the RateControl
  // element disappears as a whole.
  EncoderConfig h265 = c;
  h265.encoding = "H265";
  h265.frameRateLimit = h265.encodingInterval = h265.bitrateLimit = std::nullopt;
  const std::string bare = EncoderSoap::setConfiguration(h265, EncoderChanges{});
  EXPECT_EQ(bare.find("H264>"), std::string::npos) << "an H.265 configuration gets no codec block";
  EXPECT_EQ(bare.find("RateControl"), std::string::npos);
  EXPECT_EQ(bare.find("MPEG4"), std::string::npos);
}

EncoderOptions optionsOf(const std::string& codec) {
  return EncoderSoap::readOptions(
      parsed("<r xmlns:tt=\"t\"><Options><tt:QualityRange/><tt:H264>" + codec + "</tt:H264></Options></r>"));
}

// min and max are whole elements, not bare numbers, so a caller can pass an empty text to leave
// one end of the range out.
std::string range(const char* name, const std::string& min, const std::string& max) {
  return std::string("<tt:") + name + ">" + min + max + "</tt:" + name + ">";
}

TEST(EncoderSoap, OptionsAndChoices) {
  struct Case {
    std::string min, max;
    std::vector<int> rates;
  };
  // Offered rates are the lower end, the multiples of five inside the range, and the upper end
  // even when it is no multiple: 1 to 24 ends in 20, 24. A reversed range such as 30 to 25 offers
  // nothing.
  for (const auto& c : {Case{"1", "25", {1, 5, 10, 15, 20, 25}}, Case{"1", "24", {1, 5, 10, 15, 20, 24}},
                        Case{"1", "12", {1, 5, 10, 12}}, Case{"30", "25", {}}}) {
    const auto o =
        optionsOf(range("FrameRateRange", "<tt:Min>" + c.min + "</tt:Min>", "<tt:Max>" + c.max + "</tt:Max>"));
    EXPECT_EQ(o.frameRates, c.rates) << c.min << ".." << c.max;
  }
  const std::string hd =
      "<tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height>"
      "</tt:ResolutionsAvailable>";
  // 1920x1080 is listed twice and after the smaller size, yet comes out once and first.
  const auto twice = optionsOf(
      "<tt:ResolutionsAvailable><tt:Width>640</tt:Width><tt:Height>360</tt:Height>"
      "</tt:ResolutionsAvailable>" +
      hd + hd + range("GovLengthRange", "<tt:Min>1</tt:Min>", ""));
  EXPECT_EQ(twice.resolutions, (std::vector<Resolution>{{1920, 1080}, {640, 360}}));
  EXPECT_EQ(twice.govLengthRange, std::nullopt) << "no Max, no range";

  // Without options from the camera a built-in list is offered. The current size takes its place
  // by size, here between 2560x1440 and 1920x1080, so the present setting can still be selected.
  EncoderConfig odd;
  odd.width = 2304;
  odd.height = 1296;
  const auto ladder = encoderChoices(odd, std::nullopt);
  ASSERT_EQ(ladder.resolutions.size(), 10u);
  EXPECT_EQ(ladder.resolutions[2], (Resolution{2560, 1440}));
  EXPECT_EQ(ladder.resolutions[3], (Resolution{2304, 1296}));
  EXPECT_EQ(ladder.resolutions[4], (Resolution{1920, 1080}));
  EXPECT_EQ(ladder.govLengths, (std::vector<int>{10, 15, 20, 25, 30, 50, 60, 100}));

  // Both current values fall outside the offer: 200 is above the range 20 to 60, and 7 is not
  // among the rates. The range cuts 10, 15 and 100 from the built-in GOP lengths, then each
  // current value is added in sorted order.
  odd.govLength = 200;
  odd.frameRateLimit = 7;
  EncoderOptions ranged;
  ranged.govLengthRange = std::pair{20, 60};
  ranged.frameRates = {1, 5, 10};
  const auto bounded = encoderChoices(odd, ranged);
  EXPECT_EQ(bounded.govLengths, (std::vector<int>{20, 25, 30, 50, 60, 200})) << "the current value stays offered";
  EXPECT_EQ(bounded.frameRates, (std::vector<int>{1, 5, 7, 10}));
}

CameraOsd at(OsdPosition p, std::optional<double> x = std::nullopt, std::optional<double> y = std::nullopt) {
  CameraOsd o;
  o.token = "t";
  o.position = p;
  o.x = x;
  o.y = y;
  return o;
}

TEST(OsdSoap, PositionsQuadrantsAndPlaces) {
  EXPECT_EQ(OsdSoap::parsePosition(" lowerright "), OsdPosition::lowerRight);
  EXPECT_EQ(OsdSoap::parsePosition("Bottom"), std::nullopt);
  // The sign of x chooses left or right and the sign of y lower or upper, with y growing upwards.
  // Both coordinates are needed, so x alone gives no quadrant.
  EXPECT_EQ(quadrantOf(at(OsdPosition::custom, 0.5, -0.5)), OsdPosition::lowerRight);
  EXPECT_EQ(quadrantOf(at(OsdPosition::custom, -0.5, 0.0)), OsdPosition::lowerLeft) << "y 0 is lower";
  EXPECT_EQ(quadrantOf(at(OsdPosition::custom, 0.5)), std::nullopt);
  // Places are compared with a tolerance because reported coordinates may differ slightly: gaps of
  // 0.03 and 0.02 still match, a gap of 0.06 in y does not. A named corner can also match custom
  // coordinates close to it.
  EXPECT_TRUE(samePlace(at(OsdPosition::custom, 0.93, 0.92), at(OsdPosition::custom, 0.9, 0.9)));
  EXPECT_FALSE(samePlace(at(OsdPosition::custom, 0.9, 0.9), at(OsdPosition::custom, 0.9, 0.84)));
  EXPECT_TRUE(samePlace(at(OsdPosition::upperRight), at(OsdPosition::custom, 0.97, 0.96)));

  // The clock occupies the upper left. With only the left corners offered, the free lower left is
  // chosen.
  const std::vector<CameraOsd> clock{at(OsdPosition::upperLeft)};
  OsdOptions leftOnly;
  leftOnly.positions = {OsdPosition::upperLeft, OsdPosition::lowerLeft};
  EXPECT_EQ(choosePosition(OsdPosition::upperLeft, leftOnly, std::nullopt, clock),
            (OsdPlace{OsdPosition::lowerLeft, std::nullopt, std::nullopt}));
  // If the camera offers no named corner, the result has to carry coordinates; 0.9, 0.9 lies in
  // the upper right, away from the clock.
  OsdOptions customOnly;
  customOnly.positions = {OsdPosition::custom};
  EXPECT_EQ(choosePosition(OsdPosition::upperLeft, customOnly, std::nullopt, clock),
            (OsdPlace{OsdPosition::custom, 0.9, 0.9}));
  // Passing custom as the position gives no place, even though lowerLeft is offered and free.
  EXPECT_EQ(choosePosition(OsdPosition::custom, leftOnly, std::nullopt, clock), std::nullopt);
  // The hub's own overlay stays where it is when nothing else is there.
  EXPECT_EQ(choosePosition(OsdPosition::upperLeft, leftOnly, at(OsdPosition::custom, -0.5, -0.5), clock),
            (OsdPlace{OsdPosition::custom, -0.5, -0.5}));
}

TEST(OsdSoap, Bodies) {
  EXPECT_EQ(OsdSoap::getOsds(std::string()), "<GetOSDs xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>");
  // The text holds a < that must be escaped, or the request would not be well-formed XML. The
  // leading false leaves out the background colour.
  const std::string named = OsdSoap::createOsd(false, std::nullopt, std::nullopt, OsdPosition::lowerLeft, "a<b", "vsc");
  EXPECT_NE(named.find("<Position xmlns=\"http://www.onvif.org/ver10/schema\"><Type>LowerLeft</Type></Position>"),
            std::string::npos)
      << named;
  EXPECT_NE(named.find("<PlainText>a&lt;b</PlainText>"), std::string::npos);
  EXPECT_EQ(named.find("BackgroundColor"), std::string::npos);
  // Coordinates take precedence over the named position: upperLeft is passed, but the body says
  // Custom. The whole number -1.0 keeps its decimal part.
  const std::string custom = OsdSoap::setOsd(true, 0.9, -1.0, "osd-1", OsdPosition::upperLeft, "x", "vsc");
  EXPECT_NE(custom.find("<OSD token=\"osd-1\">"), std::string::npos);
  EXPECT_NE(custom.find("<Type>Custom</Type><Pos x=\"0.9\" y=\"-1.0\"/>"), std::string::npos) << custom;
  EXPECT_NE(custom.find("<BackgroundColor Transparent=\"102\"><Color X=\"0\" Y=\"0\" Z=\"0\" "
                        "Colorspace=\"http://www.onvif.org/ver10/colorspace/RGB\"/></BackgroundColor>"),
            std::string::npos)
      << custom;
  // With neither a position nor coordinates the Position element is omitted, not sent empty.
  EXPECT_EQ(OsdSoap::createOsd(true, std::nullopt, std::nullopt, std::nullopt, "x", "v").find("Position"),
            std::string::npos);
}

TEST(OsdSoap, ReadsOverlaysAndOptions) {
  // A bad y costs only that coordinate; the overlay and its x of 0.5 survive.
  const auto overlays = OsdSoap::readOsds(parsed(
      "<r xmlns:tt=\"t\" xmlns:trt=\"m\"><trt:OSDs token=\"o1\"><tt:VideoSourceConfigurationToken>v"
      "</tt:VideoSourceConfigurationToken><tt:Type>Text</tt:Type><tt:Position><tt:Type>Custom</tt:Type>"
      "<tt:Pos x=\"0.5\" y=\"bad\"/></tt:Position><tt:TextString><tt:Type>Plain</tt:Type><tt:FontSize>32</tt:FontSize>"
      "<tt:PlainText> Door "
      "</tt:PlainText></tt:TextString></trt:OSDs><trt:OSDs><tt:Type>Text</tt:Type></trt:OSDs></r>"));
  ASSERT_EQ(overlays.size(), 1u) << "an overlay without token is skipped";
  const auto& o = overlays[0];
  EXPECT_EQ(o.type, "Text");
  EXPECT_EQ(o.position, OsdPosition::custom);
  EXPECT_EQ(o.x, 0.5);
  EXPECT_EQ(o.y, std::nullopt);
  EXPECT_EQ(o.text, "Door");
  EXPECT_EQ(o.fontSize, 32);
  EXPECT_TRUE(o.isPlainText());

  // The unknown option Middle is dropped, while the padded, lower-case custom is recognised.
  const auto options = OsdSoap::readOsdOptions(parsed(
      "<r xmlns:tt=\"t\"><tt:MaximumNumberOfOSDs Total=\"3\" PlainText=\"1\"/><tt:PositionOption>UpperLeft"
      "</tt:PositionOption><tt:PositionOption>Middle</tt:PositionOption><tt:PositionOption> custom </tt:PositionOption>"
      "<tt:TextOption><tt:Type>Plain</tt:Type><tt:Type>Date</tt:Type><tt:FontSizeRange><tt:Min>16</tt:Min>"
      "<tt:Max>64</tt:Max></tt:FontSizeRange></tt:TextOption></r>"));
  EXPECT_EQ(options.total, 3);
  EXPECT_EQ(options.plainText, 1);
  EXPECT_EQ(options.positions, (std::vector<OsdPosition>{OsdPosition::upperLeft, OsdPosition::custom}));
  EXPECT_EQ(options.textTypes, (std::vector<std::string>{"Plain", "Date"}));
  EXPECT_EQ(options.fontSizeMax, 64);
  // Options that mention no background colour read as false, whereas an answer without any options
  // leaves the question open as nullopt.
  EXPECT_EQ(options.backgroundColor, false);
  EXPECT_EQ(OsdSoap::readOsdOptions(parsed("<r/>")).backgroundColor, std::nullopt);
  // The std::string on the right makes this a comparison of contents, not of pointers. A text
  // count that is not given appears as a question mark.
  EXPECT_EQ(OsdWriteFailure(OsdFailureReason::full, 3, 1).what(),
            std::string("the camera allows at most 3 overlays (1 of them text) and is already full"));
  EXPECT_EQ(OsdWriteFailure(OsdFailureReason::full, 4).what(),
            std::string("the camera allows at most 4 overlays (? of them text) and is already full"));
}

TEST(PtzSoap, PresetsBodiesAndReaders) {
  const std::string answer =
      "<tptz:GetPresetsResponse xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tptz:Preset token=\"1\"><tt:Name>Door</tt:Name></tptz:Preset>"
      "<tptz:Preset token=\"2\"/><tptz:Preset token=\"3\"><tt:Name>  </tt:Name></tptz:Preset><tptz:Preset>"
      "<tt:Name>no token</tt:Name></tptz:Preset></tptz:GetPresetsResponse>";
  // Pairs hold the name first and the token second. A missing name and a blank one both become
  // empty, and the preset without a token is left out.
  const auto pairs = PtzSoap::readPresets(parsed(answer));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(pairs, (std::vector<P>{{"Door", "1"}, {"", "2"}, {"", "3"}}));
  // presetOf takes the same order but builds the preset shown to users: the name is trimmed, and a
  // blank one is replaced by a label made from the token.
  EXPECT_EQ(presetOf(" Yard ", "9"), (PtzPreset{"9", "Yard"}));
  EXPECT_EQ(presetOf("  ", "3"), (PtzPreset{"3", "Preset 3"}));
  // The typed reading refuses a preset without token, and one in the wrong namespace.
  EXPECT_THROW(PtzSoap::readTypedPresets(
                   parseSoapAnswer("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + answer +
                                   "</s:Body></s:Envelope>")),
               OnvifTypeError);
  // The two readers differ on long lists: the typed one returns kTypedPresetLimit entries, the
  // lenient one all 150.
  std::string many = "<tptz:GetPresetsResponse xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\">";
  for (int i = 0; i < 150; ++i) many += "<tptz:Preset token=\"" + std::to_string(i) + "\"/>";
  many += "</tptz:GetPresetsResponse>";
  const auto envelope =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + many + "</s:Body></s:Envelope>";
  EXPECT_EQ(PtzSoap::readTypedPresets(parseSoapAnswer(envelope)).size(), kTypedPresetLimit);
  // The temporary answer lives until the end of the full expression, so its body is still valid
  // while readPresets walks it.
  EXPECT_EQ(PtzSoap::readPresets(parseSoapAnswer(envelope).body).size(), 150u);

  // Pan and tilt as well as zoom are named, so one request ends both kinds of movement.
  EXPECT_EQ(PtzSoap::stop("p"),
            "<tptz:Stop xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"><tptz:ProfileToken>p"
            "</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom>"
            "</tptz:Stop>");
}

TEST(ImagingSoap, TheFilterBodyAndReader) {
  // Day means ON because the filter then sits in the light path and blocks infrared; night takes
  // it out.
  EXPECT_EQ(ImagingSoap::setImagingSettings(IrCutMode::day, "vs1"),
            "<SetImagingSettings xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\"><VideoSourceToken>vs1"
            "</VideoSourceToken><ImagingSettings><IrCutFilter xmlns=\"http://www.onvif.org/ver10/schema\">ON"
            "</IrCutFilter></ImagingSettings><ForcePersistence>true</ForcePersistence></SetImagingSettings>");
  // Brightness comes before the filter, so the reader has to find the element by name and not by
  // position. Reading and parsing are chained, so a case tests both.
  const auto modeOf = [](const std::string& value) {
    return ImagingSoap::parseIrCutMode(ImagingSoap::readIrCutFilter(
        parsed("<r><ImagingSettings><Brightness>5</Brightness><tt:IrCutFilter xmlns:tt=\"t\">" + value +
               "</tt:IrCutFilter></ImagingSettings></r>")));
  };
  // Padding and letter case do not matter, but a word outside the known modes gives no mode and is
  // not guessed.
  EXPECT_EQ(modeOf(" auto "), IrCutMode::auto_);
  EXPECT_EQ(modeOf("Off"), IrCutMode::night);
  EXPECT_EQ(modeOf("IR"), std::nullopt);
  EXPECT_EQ(modeOf(""), std::nullopt);
}

}  // namespace
}  // namespace nv
