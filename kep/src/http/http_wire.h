#pragma once
// The server's reading of one HTTP request from the wire: Beast's parser with the fields kept as views, the
// framing rules, the filling of the hub's Request, and an answer's header block. Only the server, its tests and
// its fuzz harness include this; stages and routes see only Request.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http_types.h"

namespace kep {

// One request read by Beast's parser (its syntax checks and limits), kept as views into the bytes it was given
// rather than as a message with a copy of each field: the views hold while those bytes stay where they are (the
// server fills the Request from them before it reads on). The body goes into `body`.
class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;
  struct Field {
    boost::beast::http::field name;
    std::string_view nameText;
    std::string_view value;
  };
  // `fields` is room lent by the connection: cleared here, its capacity kept from one request to the next.
  RequestReader(std::vector<Field>& fields, std::string& body) : fields_(fields), body_(body) {
    fields_.clear();
    body_.clear();
  }

  boost::beast::http::verb method() const noexcept { return method_; }
  std::string_view methodText() const noexcept { return methodText_; }
  std::string_view target() const noexcept { return target_; }
  unsigned version() const noexcept { return version_; }
  const std::vector<Field>& fields() const noexcept { return fields_; }
  // The first value of a field, empty when there is none, as a Beast message gives it.
  std::string_view operator[](boost::beast::http::field name) const noexcept;
  // Whether the connection stays open after the answer, read as a Beast message reads it: from the first
  // Connection field and the version.
  bool keepsAlive() const;

  // Beast's own put, with the bytes given noted: a value it hands from elsewhere (a folded one, joined in a buffer
  // of its own that the next call reuses) is copied.
  std::size_t put(boost::asio::const_buffer bytes, error_code& ec) {
    given_ = {static_cast<const char*>(bytes.data()), bytes.size()};
    return basic_parser::put(bytes, ec);
  }

 private:
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::vector<Field>& fields_;
  std::string& body_;
  std::string_view given_;
  std::deque<std::string> copied_;
  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::string_view methodText_, target_;
  unsigned version_ = 11;
};

// RFC 9112: a request body is framed by Content-Length or by a final "chunked" alone, and a request names exactly
// one host. Anything else can be read two ways by two parsers (request smuggling), or leaves the host, and with
// it the caller's rights, to whichever copy is read. Such a request is answered 400 and its connection closed.
// A Content-Length list ("2, 2") or a repeated Content-Length is refused the same way.
bool framedSoundly(const std::vector<RequestReader::Field>& fields, unsigned version);

// The length of the header block at the start of the bytes, through its empty line; 0 while it is incomplete.
std::size_t headerEnd(std::string_view bytes);

// Whether a header block (request line included) holds a folded line, which is refused as framing is.
bool foldedHeader(std::string_view header);

// Fills a Request (one of a connection's, its room reused) from what the reader read; the body is the reader's.
void fillRequest(Request& req, const RequestReader& reader, std::string_view peerAddress, bool https);

// Appends an answer's status line and header block as Beast writes them: the route's headers in their order, each
// name's repeats kept together, less the framing ones (content-length, connection, transfer-encoding), which the
// server sets: Content-Length when given, "Transfer-Encoding: chunked" when asked, then Connection as `keep` and
// the version need it. Written straight into `out`, with no header object in between.
void appendResponseHead(std::string& out, unsigned version, int status, const Headers& headers,
                        std::optional<std::uint64_t> contentLength, bool chunked, bool keep);

}  // namespace kep
