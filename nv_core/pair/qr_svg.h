#pragma once

// QR symbols of the pairing texts (level M, smallest version, one segment in the narrowest mode) and the
// SVG image the pairing routes serve.

#include <string>
#include <string_view>
#include <vector>

namespace nv {

struct QrSymbol {
  int size = 0;            // modules on a side
  std::vector<bool> dark;  // row by row from the top left

  bool at(int row, int column) const { return dark[static_cast<std::size_t>(row * size + column)]; }
  // One text per row, "1" for a dark module and "0" for a light one.
  std::vector<std::string> rows() const;
};

// Throws std::length_error when the text does not fit version 40, std::runtime_error when encoding fails.
QrSymbol makeQrSymbol(std::string_view text);

// 6-pixel modules inside a 24-pixel quiet zone: (6n + 48) pixels square.
std::string codeSvg(std::string_view text);

}  // namespace nv
