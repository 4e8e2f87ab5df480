#pragma once
// The hub's own web page, icon and logo images, built into the program from kep/share/web.

#include <string_view>

namespace kep {

// The bytes of the shipped file of that name ("index.html", "favicon.svg", "logo-1x.png", ...); empty when the
// name is unknown. The bytes live for the whole process.
std::string_view webAsset(std::string_view name);

}  // namespace kep
