#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kHubVersion = "0.12.6";
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("nvhub %s\n", kHubVersion);
    return 0;
  }
  return 0;
}
