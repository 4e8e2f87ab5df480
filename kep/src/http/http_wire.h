#pragma once
// The server's reading of one HTTP request from the wire: the framing rules and the step from Beast's message to
// the hub's Request. Only the server and its fuzz harness include this; stages and routes see only Request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http_types.h"

namespace kep {

// RFC 9112: a request body is framed by Content-Length or by a final "chunked" alone, and a request names exactly
// one host. Anything else can be read two ways by two parsers (request smuggling), or leaves the host, and with
// it the caller's rights, to whichever copy is read. Such a request is answered 400 and its connection closed.
// A Content-Length list ("2, 2") or a repeated Content-Length is refused the same way.
bool framedSoundly(const boost::beast::http::fields& fields, unsigned version);

// The length of the header block at the start of the bytes, through its empty line; 0 while it is incomplete.
std::size_t headerEnd(std::string_view bytes);

// Whether a header block (request line included) holds a folded line, which is refused as framing is.
bool foldedHeader(std::string_view header);

// The hub's Request for a parsed message; its body is moved out.
Request toRequest(boost::beast::http::request<boost::beast::http::string_body>& message, std::string peerAddress,
                  bool https);

// Appends an answer's status line and header block as Beast writes them: the route's headers in their order, each
// name's repeats kept together, less the framing ones (content-length, connection, transfer-encoding), which the
// server sets: Content-Length when given, "Transfer-Encoding: chunked" when asked, then Connection as `keep` and
// the version need it. Written straight into `out`, with no header object in between.
void appendResponseHead(std::string& out, unsigned version, int status, const Headers& headers,
                        std::optional<std::uint64_t> contentLength, bool chunked, bool keep);

}  // namespace kep
