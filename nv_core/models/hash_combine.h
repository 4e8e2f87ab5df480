#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace nv::detail {

template <class T>
void hashCombine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class... T>
std::size_t hashAll(const T&... values) {
  std::size_t seed = 0;
  (hashCombine(seed, values), ...);
  return seed;
}

}  // namespace nv::detail
