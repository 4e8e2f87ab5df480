#include "walls/tv_card.h"

#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kep {

nlohmann::ordered_json TvCard::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["body"] = body;
  j["headline"] = headline;
  j["modules"] = modules;
  j["subtitle"] = subtitle ? nlohmann::ordered_json(*subtitle) : nlohmann::ordered_json(nullptr);
  j["url"] = url;
  return j;
}

std::vector<std::string> qrModules(std::string_view text) {
  const std::string data(text);
  // Version 0 asks for the smallest version that holds the data; 8-bit mode keeps the text byte for byte.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M),
                                                       &QRcode_free);
  if (!code) throw std::runtime_error("the text does not fit a QR code");
  std::vector<std::string> rows;
  rows.reserve(static_cast<std::size_t>(code->width));
  for (int r = 0; r < code->width; ++r) {
    std::string row;
    row.reserve(static_cast<std::size_t>(code->width));
    for (int c = 0; c < code->width; ++c) row.push_back((code->data[r * code->width + c] & 1) ? '1' : '0');
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kep
