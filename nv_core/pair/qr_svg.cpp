#include "nv_core/pair/qr_svg.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace nv {

namespace {

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool allAlphanumeric(std::string_view s) {
  static constexpr std::string_view extra = " $%*+-./:";
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || extra.find(c) != std::string_view::npos)) return false;
  return true;
}

// A code point above U+00FF, whose UTF-8 lead byte is 0xC4 or more; such a text is announced as UTF-8.
bool needsUtf8Eci(std::string_view s) {
  for (char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0xC4 && b < 0xF8) return true;
  }
  return false;
}

struct InputFree {
  void operator()(QRinput* p) const { QRinput_free(p); }
};
struct CodeFree {
  void operator()(QRcode* p) const { QRcode_free(p); }
};

}  // namespace

std::vector<std::string> QrSymbol::rows() const {
  std::vector<std::string> out;
  for (int i = 0; i < size; ++i) {
    std::string row;
    for (int j = 0; j < size; ++j) row += at(i, j) ? '1' : '0';
    out.push_back(std::move(row));
  }
  return out;
}

QrSymbol makeQrSymbol(std::string_view text) {
  std::unique_ptr<QRinput, InputFree> input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) throw std::runtime_error("cannot make a QR code: out of memory");
  QRencodeMode mode = QR_MODE_8;
  if (!text.empty() && allDigits(text))
    mode = QR_MODE_NUM;
  else if (!text.empty() && allAlphanumeric(text))
    mode = QR_MODE_AN;
  else if (needsUtf8Eci(text) && QRinput_appendECIheader(input.get(), 26) != 0)
    throw std::runtime_error("cannot make a QR code: the ECI header was refused");
  if (QRinput_append(input.get(), mode, static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0)
    throw std::runtime_error("cannot make a QR code of this text");
  errno = 0;
  std::unique_ptr<QRcode, CodeFree> code(QRcode_encodeInput(input.get()));
  if (!code) {
    if (errno == ERANGE) throw std::length_error("the text is too long for a QR code");
    throw std::runtime_error("cannot make a QR code of this text");
  }
  QrSymbol s;
  s.size = code->width;
  s.dark.resize(static_cast<std::size_t>(s.size) * static_cast<std::size_t>(s.size));
  for (std::size_t k = 0; k < s.dark.size(); ++k) s.dark[k] = (code->data[k] & 1) != 0;
  return s;
}

std::string codeSvg(std::string_view text) {
  const QrSymbol s = makeQrSymbol(text);
  const std::string n = std::to_string(6 * s.size + 48);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + n + "\" height=\"" + n +
                    "\" viewBox=\"0 0 " + n + " " + n + "\" role=\"img\" aria-label=\"Pairing code\">";
  out += "<rect width=\"" + n + "\" height=\"" + n + "\" fill=\"#ffffff\"/>";
  out += "<path fill=\"#000000\" d=\"";
  for (int i = 0; i < s.size; ++i) {
    for (int j = 0; j < s.size; ++j) {
      if (!s.at(i, j)) continue;
      out += 'M' + std::to_string(24 + 6 * j) + ' ' + std::to_string(24 + 6 * i) + "h6v6h-6z";
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace nv
