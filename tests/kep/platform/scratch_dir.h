#pragma once

// A private folder per test, with helpers to drop small /bin/sh stand-in programs into it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kep::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "kep-platform-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!previousCwd_.empty()) std::filesystem::current_path(previousCwd_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Makes a folder below this one the working directory until this one goes away.
  void enter(const std::string& sub = "") {
    if (previousCwd_.empty()) previousCwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(path_ / sub);
    std::filesystem::current_path(path_ / sub);
  }
  std::string str() const { return path_.string(); }

  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  // An executable shell script with the given body.
  std::string script(const std::string& name, const std::string& body) const {
    return write(name, "#!/bin/sh\n" + body + "\n", 0755);
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path previousCwd_;
};

}  // namespace kep::testing
