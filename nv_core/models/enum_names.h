#pragma once

// Wire names of the model enumerations. Every enumeration is written in JSON by its member name and read back by
// an exact, case-sensitive comparison; its text form for logs is the type name, a point and the member name.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace nv {

// Specialised next to each enumeration: `type` and `names`, the member names in declaration order.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  { EnumNames<E>::type } -> std::convertible_to<std::string_view>;
  EnumNames<E>::names.size();
};

template <NamedEnum E>
constexpr std::string_view wireName(E e) {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

template <NamedEnum E>
constexpr std::optional<E> enumFromName(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "StreamTransport.tcp"
template <NamedEnum E>
std::string toString(E e) {
  std::string out(EnumNames<E>::type);
  out += '.';
  out += wireName(e);
  return out;
}

}  // namespace nv
