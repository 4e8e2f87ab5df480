/*
 * Turns many kinds of exception into an AppError and checks the code, and mostly also the detail
 * text, that comes out. Errors without a type of their own are judged by their words and status
 * numbers, while typed ones bring an error number, an HTTP status or a reason that can decide
 * first. Code and detail are separate results: a known detail can stand beside the unknown code,
 * and a known code can have no detail. The classify helper is the common way in, so every such
 * case passes through an exception_ptr as a caught error would.
 */
#include "nv_core/errors/app_error.h"
#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/onvif/osd_soap.h"
#include "nv_core/vendor/vendor_control_refused.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace nv {
namespace {

// The exception is stored under the static type E. Pass the concrete type: an object handed over
// through a base class reference would be sliced to that base, and the type-based rules would not
// see it.
template <class E>
AppError classify(E e) {
  return AppError::from(std::make_exception_ptr(std::move(e)));
}

TEST(NvErrorCode, CodeTextsAndActions) {
  EXPECT_EQ(codeText(NvErrorCode::netUnreachable), "NV-NET-001");
  EXPECT_EQ(codeText(NvErrorCode::netBadGateway), "NV-NET-010");
  EXPECT_EQ(codeText(NvErrorCode::authLockedOut), "NV-AUTH-005");
  EXPECT_EQ(codeText(NvErrorCode::streamSessionLost), "NV-STRM-006");
  EXPECT_EQ(codeText(NvErrorCode::onvifCapabilityCheckFailed), "NV-ONVF-010");
  EXPECT_EQ(codeText(NvErrorCode::storageDiskFull), "NV-STOR-007");
  EXPECT_EQ(codeText(NvErrorCode::appUnknown), "NV-APP-001");
  EXPECT_EQ(actionOf(NvErrorCode::authRejected), NvErrorAction::signIn);
  EXPECT_EQ(toString(NvErrorCode::netTimedOut), "NvErrorCode.netTimedOut");
  // The detail is put in brackets after the code text; without one the code text stands alone, as
  // the next line checks.
  EXPECT_EQ(AppError(NvErrorCode::netTimedOut, "after 6s").text(), "NV-NET-002 (after 6s)");
  EXPECT_EQ(AppError(NvErrorCode::appUnknown).text(), "NV-APP-001");
}

struct TextCase {
  const char* text;
  NvErrorCode code;
  // An expected nullopt is a check too: the text must produce no detail at all.
  std::optional<std::string> detail;
};

class TextRule : public testing::TestWithParam<TextCase> {};

TEST_P(TextRule, PlainErrorsByTheirText) {
  // Wrapped in a plain runtime_error so that the text is the only thing left to judge by.
  const auto e = classify(std::runtime_error(GetParam().text));
  EXPECT_EQ(e.code, GetParam().code) << GetParam().text;
  EXPECT_EQ(e.detail, GetParam().detail) << GetParam().text;
}

// Rows differ in which rule wins. "ONVIF service 404" takes its code from the ONVIF wording and
// its detail from the number; "account locked" outranks the bare 401; 499 has no code of its own
// but still gets a general detail. In the expected texts \xC2\xB7 is the middle dot in UTF-8, and
// the space after it also ends the hex escape, which would otherwise swallow following hex digits.
INSTANTIATE_TEST_SUITE_P(
    Table, TextRule,
    testing::Values(
        TextCase{"ONVIF service 404 not found", NvErrorCode::onvifServiceUnavailable,
                 "RTSP 404 \xC2\xB7 stream path not found"},
        TextCase{"RTSP/1.0 404 Not Found", NvErrorCode::streamNotFound, "RTSP 404 \xC2\xB7 stream path not found"},
        TextCase{"RTSP/1.0 401 Unauthorized", NvErrorCode::authRejected, "RTSP 401 \xC2\xB7 credentials rejected"},
        TextCase{"status 401: account locked", NvErrorCode::authLockedOut, "RTSP 401 \xC2\xB7 credentials rejected"},
        TextCase{"could not open rtsp://10.0.0.5:554/live", NvErrorCode::appUnknown, std::nullopt},
        TextCase{"camera says 503", NvErrorCode::streamCameraBusy,
                 "RTSP 503 \xC2\xB7 camera busy or at its stream limit"},
        TextCase{"http=429 from relay", NvErrorCode::netRelayStreamLimit,
                 "HTTP 429 \xC2\xB7 this device is at its relay stream limit"},
        TextCase{"Bad Gateway", NvErrorCode::netBadGateway, std::nullopt},
        TextCase{"Connection refused", NvErrorCode::netConnectionRefused, "Connection refused"},
        TextCase{"Network is unreachable", NvErrorCode::netNoRoute, std::nullopt},
        TextCase{"read timed out", NvErrorCode::netTimedOut, "Connection timed out"},
        TextCase{"No route to host", NvErrorCode::netUnreachable, std::nullopt},
        TextCase{"Decoder not found for hevc", NvErrorCode::streamCodecUnsupported,
                 "Codec not supported by this device"},
        TextCase{"No such file or directory", NvErrorCode::appUnknown, "Local file not found"},
        TextCase{"no space left on device", NvErrorCode::storageDiskFull, std::nullopt},
        TextCase{"ter:ActionNotSupported", NvErrorCode::onvifServiceUnavailable, std::nullopt},
        TextCase{"path /404 and port :443", NvErrorCode::appUnknown, std::nullopt},
        TextCase{"statuscode: 454", NvErrorCode::streamSessionLost, "RTSP 454 \xC2\xB7 session not found"},
        TextCase{"got 499", NvErrorCode::appUnknown, "RTSP 499 \xC2\xB7 refused by the camera"}));

TEST(AppErrorFrom, StatusPattern) {
  // Numbers glued to a colon or slash are ports and path parts, not statuses; without this a URL
  // with port 554 would read as a refusal.
  EXPECT_EQ(statusesIn("host:554 and /404"), std::vector<int>{});
  // After an equals sign a number does count, and several are returned in the order they appear.
  EXPECT_EQ(statusesIn("code=404 then 503"), (std::vector<int>{404, 503}));
  // A letter directly before the digits rules the number out.
  EXPECT_EQ(statusesIn("x401"), std::vector<int>{});
  EXPECT_TRUE(speaksOfLockout("the account is locked"));
  // "unlocked" contains "locked", so a plain substring search would report a lockout here.
  EXPECT_FALSE(speaksOfLockout("unlocked"));
}

TEST(AppErrorFrom, TypedErrors) {
  // The message says nothing useful on purpose: the code must come from the error number. The
  // numbers 111 and 104 expected below are the Linux values for a refused and a reset connection.
  const auto refused = classify(boost::system::system_error(boost::asio::error::connection_refused, "anything"));
  EXPECT_EQ(refused.code, NvErrorCode::netConnectionRefused);
  EXPECT_EQ(refused.detail, "errno 111");
  const auto reset = classify(boost::system::system_error(boost::asio::error::connection_reset, "reset by peer"));
  EXPECT_EQ(reset.code, NvErrorCode::netUnreachable);
  EXPECT_EQ(reset.detail, "errno 104");
  EXPECT_EQ(classify(TimedOut(std::chrono::seconds(25))).text(), "NV-NET-002 (after 25s)");
  // 28 is ENOSPC. The number decides here, as "write" says nothing about a full disk.
  const auto full = classify(std::filesystem::filesystem_error("write", std::error_code(28, std::generic_category())));
  EXPECT_EQ(full.code, NvErrorCode::storageDiskFull);
  EXPECT_EQ(full.detail, "Local file error \xC2\xB7 errno 28");
  // Either an rtsp address as the second argument or a message about a port makes a FormatError an
  // address error; the third case has neither and stays unknown.
  EXPECT_EQ(classify(FormatError("bad", "rtsp://x")).code, NvErrorCode::netAddressInvalid);
  EXPECT_EQ(classify(FormatError("invalid port number")).code, NvErrorCode::netAddressInvalid);
  EXPECT_EQ(classify(FormatError("unexpected token")).code, NvErrorCode::appUnknown);
  // An error that is already an AppError passes through with its code and detail unchanged, so
  // classifying twice does no harm.
  const AppError kept(NvErrorCode::streamNoBandwidth, "x");
  EXPECT_EQ(classify(kept).text(), kept.text());
}

TEST(AppErrorFrom, OnvifErrors) {
  // The fault's text decides the code, not the 500. The detail gives the status and the word fault
  // but leaves the camera's own text out.
  const auto fault = classify(SoapFault(500, "s:Receiver / ter:ActionNotSupported"));
  EXPECT_EQ(fault.code, NvErrorCode::onvifServiceUnavailable);
  EXPECT_EQ(fault.detail, "ONVIF HTTP 500 \xC2\xB7 fault");
  // No HTTP status exists here, so the timeout is recognised without one and the detail carries no
  // number.
  const auto silent = classify(OnvifTransportError(std::nullopt, "no answer (timeout)"));
  EXPECT_EQ(silent.code, NvErrorCode::netTimedOut);
  EXPECT_EQ(silent.detail, "ONVIF \xC2\xB7 no answer");
  EXPECT_EQ(classify(OnvifTransportError(401, "HTTP 401")).code, NvErrorCode::authRejected);

  PortFailure refused{std::make_exception_ptr(SoapFault(401, "ter:NotAuthorized, account locked")),
                      "ter:NotAuthorized, account locked", true};
  // A connect failure is judged by the attempt inside it: the lockout wording lifts the 401 from
  // rejected to locked out, and the detail shows the status of the wrapped fault.
  const auto locked = classify(OnvifConnectFailure::fromAttempts("cam", {80}, refused));
  EXPECT_EQ(locked.code, NvErrorCode::authLockedOut);
  EXPECT_EQ(locked.detail, "ONVIF HTTP 401 \xC2\xB7 fault");
  PortFailure unreachable{std::make_exception_ptr(OnvifTransportError(std::nullopt, "refused")), "refused", false};
  // The single word "refused" with no status is not enough for a code, unlike "Connection refused"
  // in the table above.
  EXPECT_EQ(classify(OnvifConnectFailure::fromAttempts("cam", {80}, unreachable)).code, NvErrorCode::appUnknown);
}

TEST(AppErrorFrom, AnOverlayWithoutAMediaPathIsAnUnavailableServiceAndOtherRefusalsReadAsText) {
  for (auto reason :
       {OsdFailureReason::media2Only, OsdFailureReason::noMediaService, OsdFailureReason::noVideoSourceConfig}) {
    const OsdWriteFailure failure(reason);
    const auto e = classify(failure);
    EXPECT_EQ(e.code, NvErrorCode::onvifServiceUnavailable) << failure.what();
    // For these three reasons the failure's own text is the detail, word for word.
    EXPECT_EQ(e.detail, std::string(failure.what()));
  }
  // The camera said no in its own way: nothing in its text names a code.
  const auto full = classify(OsdWriteFailure(OsdFailureReason::full, 4, 2));
  EXPECT_EQ(full.code, NvErrorCode::appUnknown);
  EXPECT_EQ(full.detail, std::nullopt);
  // The camera's answer is passed as the last argument and read like any plain text, so its 404
  // leads to the stream code.
  EXPECT_EQ(classify(OsdWriteFailure(OsdFailureReason::keptOld, std::nullopt, std::nullopt, std::nullopt,
                                     "HTTP 404 not found"))
                .code,
            NvErrorCode::streamNotFound);
}

TEST(AppErrorFrom, VendorRefusalsAreNoStreamFailures) {
  // A maker's interface answering 404 or 503 to a control command: not a missing stream path, not a busy stream.
  const auto missing = classify(VendorControlRefused("SetWhiteLed", "HTTP 404 Not Found", {.code = 404}));
  // Only the code is held back; the detail is still derived from the 404 in the text.
  EXPECT_EQ(missing.code, NvErrorCode::appUnknown);
  EXPECT_EQ(missing.detail, "RTSP 404 \xC2\xB7 stream path not found");
  EXPECT_EQ(classify(VendorControlRefused("GetLights", "HTTP 503", {.code = 503})).code, NvErrorCode::appUnknown);
  // Codes of other domains stay, and the same text outside a maker's refusal is still a stream failure.
  EXPECT_EQ(classify(VendorControlRefused("Login", "HTTP 401 Unauthorized", {.code = 401})).code,
            NvErrorCode::authRejected);
  EXPECT_EQ(classify(VendorControlRefused("Login", "connection refused")).code, NvErrorCode::netConnectionRefused);
  // The same kind of wording as a plain runtime_error: the exception type, not the text, makes the
  // difference.
  EXPECT_EQ(classify(std::runtime_error("the camera refused SetWhiteLed (code 404): HTTP 404 Not Found")).code,
            NvErrorCode::streamNotFound);
}

TEST(TextValue, TolerantText) {
  EXPECT_EQ(textValue(nlohmann::json("x")), "x");
  EXPECT_EQ(textValue(nlohmann::json("")), std::nullopt);
  // An empty `$` does not end the search: the object's `value` is used instead. An empty string
  // alone counts as no text, and numbers are not converted.
  EXPECT_EQ(textValue(nlohmann::json{{"$", ""}, {"value", "v"}}), "v");
  EXPECT_EQ(textValue(nlohmann::json(5)), std::nullopt);
  EXPECT_EQ(textValue(nlohmann::json{{"other", "v"}}), std::nullopt);
}

}  // namespace
}  // namespace nv
