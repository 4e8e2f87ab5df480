#pragma once
// The failure a camera maker's own interface raises when the camera, or the profile the client reads, says no.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace nv {

// What a refusal carries beside its text; unless a client says otherwise, no code and both flags false.
struct VendorRefusalDetails {
  std::optional<int> code = std::nullopt;  // the HTTP status or the maker's own answer code
  bool sessionEnded = false;               // the camera ended the session; the next call signs in afresh
  std::optional<std::chrono::seconds> lockedFor = std::nullopt;  // how long the camera said it locks sign-ins
  bool signInRefused = false;                                    // a refused or locked sign-in
};

class VendorControlRefused : public std::runtime_error {
 public:
  using Details = VendorRefusalDetails;

  VendorControlRefused(std::string what, std::string message, Details details = {});

  // The command, element or operation refused ("SetWhiteLed", "Lighting_V2", ...).
  const std::string& refusedWhat() const noexcept { return what_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<int>& code() const noexcept { return details_.code; }
  bool sessionEnded() const noexcept { return details_.sessionEnded; }
  const std::optional<std::chrono::seconds>& lockedFor() const noexcept { return details_.lockedFor; }
  bool signInRefused() const noexcept { return details_.signInRefused; }
  // The camera does not serve this at all (404), as opposed to refusing the caller.
  bool notServed() const noexcept { return details_.code == 404 && !details_.signInRefused; }

 private:
  std::string what_;
  std::string message_;
  Details details_;
};

}  // namespace nv
