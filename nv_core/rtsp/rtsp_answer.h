#pragma once

// The pure half of the RTSP probe: the DESCRIBE request text, when an answer is complete, how an answer is
// classified, and the challenge and authorization of HTTP Digest (RFC 2617, MD5). No sockets here, so every
// reader of camera bytes can be tested and fuzzed on its own.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

enum class RtspProbeVerdict {
  confirmed,  // success, and the stream is video (or the answer carries no SDP)
  ambiguous,  // 401 or 403: the path may exist, the credentials are not accepted
  absent,     // anything else
};

std::string toString(RtspProbeVerdict v);          // "RtspProbeVerdict.confirmed"
std::string_view verdictName(RtspProbeVerdict v);  // "confirmed", as log lines write it

// Answers are cut off past this many bytes and classified from what arrived.
inline constexpr std::size_t kRtspAnswerLimit = 8192;

std::string rtspDescribeRequest(std::string_view requestUrl, int cseq, const std::optional<std::string>& authorization);

// The end of the headers has arrived, with all of the body that Content-Length announces (if any).
bool rtspAnswerComplete(std::string_view buffer);

RtspProbeVerdict classifyRtspAnswer(std::string_view answer);

// The parameters (lower-case names) of the first "WWW-Authenticate: Digest" header; none without one or when
// it has no nonce.
using DigestChallenge = std::map<std::string, std::string>;
std::optional<DigestChallenge> readDigestChallenge(std::string_view answer);

// A "WWW-Authenticate: Basic" header is present.
bool offersBasicAuth(std::string_view answer);

// "Digest username=..., response=..." for a DESCRIBE (or `method`) of `requestUrl`; `cnonce` is the client nonce.
std::string digestAuthorization(const DigestChallenge& challenge, std::string_view username, std::string_view password,
                                std::string_view requestUrl, std::string_view cnonce,
                                std::string_view method = "DESCRIBE");

std::string basicAuthorization(std::string_view username, std::string_view password);

// 16 lower-case hexadecimal digits from 8 random bytes.
std::string makeClientNonce();

}  // namespace nv
