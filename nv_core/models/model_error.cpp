#include "nv_core/models/model_error.h"

namespace nv {

namespace {
std::string describe(const std::string& path, const std::string& problem) {
  return path.empty() ? problem : path + ": " + problem;
}
}  // namespace

JsonTypeError::JsonTypeError(std::string path, std::string problem)
    : std::runtime_error(describe(path, problem)), path_(std::move(path)), problem_(std::move(problem)) {}

JsonTypeError JsonTypeError::within(std::string_view outer) const {
  std::string path(outer);
  if (!path_.empty()) {
    if (path_.front() != '[') path += '.';
    path += path_;
  }
  return JsonTypeError(std::move(path), problem_);
}

}  // namespace nv
