#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace nv {

// A stored or received document whose value has the wrong JSON type. The message names the field by its path
// from the document's root ("capabilities.ptz.detail: expected a string"), so a damaged document can be found and
// repaired instead of being lost.
class JsonTypeError : public std::runtime_error {
 public:
  JsonTypeError(std::string path, std::string problem);

  const std::string& path() const noexcept { return path_; }
  const std::string& problem() const noexcept { return problem_; }

  // The same error one level further out: "ptz.detail" inside "capabilities" becomes "capabilities.ptz.detail".
  JsonTypeError within(std::string_view outer) const;

 private:
  std::string path_{};
  std::string problem_{};
};

}  // namespace nv
