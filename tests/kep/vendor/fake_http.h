#pragma once
// A scripted camera behind the maker clients' exchange: every request is kept, every answer comes from the
// test's function.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../run_on.h"
#include "vendor/vendor_client.h"

namespace kep::test {

struct FakeHttp {
  std::vector<VendorRequest> seen;
  std::function<VendorResponse(const VendorRequest&)> answer;

  VendorHttp http() {
    return [this](VendorRequest r) -> boost::asio::awaitable<VendorResponse> {
      seen.push_back(r);
      co_return answer(seen.back());
    };
  }
  // The path and query of the n-th request, without "http://host".
  std::string target(std::size_t n) const {
    const std::string& url = seen.at(n).url;
    return url.substr(url.find('/', 7));
  }
};

inline VendorResponse answer(int status, std::string body = "") { return VendorResponse{status, std::move(body), {}}; }

template <typename F>
bool runVoid(boost::asio::io_context& io, F op) {
  return runOn(io, [op]() -> boost::asio::awaitable<bool> {
    co_await op();
    co_return true;
  }());
}

// The refusal an operation failed with; fails the test when it did not fail so.
template <typename F>
VendorControlRefused refusalOf(boost::asio::io_context& io, F op) {
  try {
    runVoid(io, op);
  } catch (const VendorControlRefused& r) {
    return r;
  }
  ADD_FAILURE() << "no refusal";
  return VendorControlRefused("none", "none");
}

}  // namespace kep::test
