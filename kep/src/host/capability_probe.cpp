/*
 * Finds out which encoder and decoders work by running short ffmpeg commands, and turns the
 * outcomes into capability records that can be written to JSON and read back. The probe makes a
 * scratch folder and takes the stages one after another; a decode stage first makes its own
 * sample, then goes through the same proposal loop as encoding. That loop takes names from the
 * host family and command lines from a Builder, and hands them to the runner. A runner that
 * returns none leaves the stage unknown, while a non-zero exit moves on to the next device or
 * name.
 */
#include "host/capability_probe.h"

#include <cstdlib>
#include <filesystem>

#include "host/sysfs.h"
#include "platform/async_process.h"

namespace kep {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// With only errors logged, the first line of stderr can serve as the reason for a refusal. A run
// must not wait on the terminal or on an overwrite question, hence -nostdin and -y.
const std::vector<std::string> kBase{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};

std::string firstLineOf(const std::string& err) {
  auto t = sysfs::trim(err);
  t = sysfs::trim(std::string_view(t).substr(0, t.find('\n')));
  return t.empty() ? "no output" : t;
}

// These options come first because ffmpeg ties options to the input or output that follows them;
// the caller's list then keeps its own order.
std::vector<std::string> withBase(std::vector<std::string> rest) {
  std::vector<std::string> all = kBase;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

using Builder = std::function<std::optional<std::vector<std::string>>(const std::string& name,
                                                                      const std::optional<std::string>& device)>;

// None means no command fits: VAAPI without a device, or a name that is no encoder here, such as
// "software". The encoded frame goes to the null muxer, so nothing is written to disk.
std::optional<std::vector<std::string>> encodeArgs(const std::string& name, const std::optional<std::string>& d) {
  if (name == "h264_vaapi") {
    if (!d) return std::nullopt;
    // The test picture is made in system memory while h264_vaapi takes GPU surfaces, so the frame
    // is converted to nv12 and uploaded first.
    return withBase({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=1", "-frames:v", "1", "-vaapi_device", *d, "-vf",
                     "format=nv12,hwupload", "-c:v", "h264_vaapi", "-f", "null", "-"});
  }
  if (name == "libx264")
    return withBase(
        {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=1", "-frames:v", "1", "-c:v", "libx264", "-f", "null", "-"});
  return std::nullopt;
}

// The returned function outlives this call, so it holds its own copies of the codec and the sample
// path.
Builder decodeArgs(std::string codec, std::string sample) {
  return [codec, sample](const std::string& name,
                         const std::optional<std::string>& d) -> std::optional<std::vector<std::string>> {
    if (name == "vaapi") {
      if (!d) return std::nullopt;
      return withBase({"-hwaccel", "vaapi", "-hwaccel_device", *d, "-hwaccel_output_format", "vaapi", "-i", sample,
                       "-f", "null", "-"});
    }
    // Placed before -i, -c:v picks the decoder: codec "hevc" gives "hevc_v4l2m2m". The software
    // case names none and leaves the choice to ffmpeg.
    if (name == "v4l2m2m") return withBase({"-c:v", codec + "_v4l2m2m", "-i", sample, "-f", "null", "-"});
    if (name == "software") return withBase({"-i", sample, "-f", "null", "-"});
    return std::nullopt;
  };
}

// No output format is given, so ffmpeg derives it from the extension of the sample, ".h264" or
// ".hevc".
std::vector<std::string> sampleArgs(const std::string& encoder, const std::string& sample) {
  return withBase({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5", "-frames:v", "5", "-c:v", encoder, sample});
}

StageCapability neverAsked(const std::string& program) {
  StageCapability s;
  s.reason = "could not run " + program + ", so the stage was never asked";
  return s;
}

// Holds the names of both builders together, so a name can pass here and still get no command for
// a given stage. A new implementation has to be added here as well as in its builder, or it is
// demoted before the builder is asked.
bool knownName(const std::string& n) {
  return n == "h264_vaapi" || n == "libx264" || n == "vaapi" || n == "v4l2m2m" || n == "software";
}

}  // namespace

// 90500 ms becomes 90500000 us, which splits into 0 h, 1 min, 30 s and 500000 us:
// "0:01:30.500000". Hours are not wrapped into days, so 25 hours starts with "25:".
std::string formatLimit(std::chrono::milliseconds limit) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  long long h = us / 3600000000LL, m = us / 60000000LL % 60, s = us / 1000000LL % 60, f = us % 1000000LL;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%06lld", h, m, s, f);
  return buf;
}

ProbeRunner defaultProbeRunner() {
  return [](std::string program, std::vector<std::string> args,
            std::chrono::milliseconds limit) -> asio::awaitable<std::optional<ProcessResult>> {
    try {
      co_return co_await runProcess(std::move(program), std::move(args), RunOptions{limit, 64 * 1024});
    } catch (const ProcessStartError&) {
      co_return std::nullopt;
    } catch (const ProcessTimeoutError&) {
      // runProcess has killed and reaped the child.
      ProcessResult r;
      // Shaped as an ordinary failed run, so a hanging proposal is demoted with this text and the
      // next one still gets its turn.
      r.exitCode = 1;
      r.err = "gave no answer within " + formatLimit(limit);
      co_return r;
    }
  };
}

StageCapability StageCapability::unprobed() {
  StageCapability s;
  s.reason = "this stage has not been probed";
  return s;
}

// Lenient reader: a missing or wrongly typed field keeps its default, and demoted entries that are
// not strings are dropped.
StageCapability StageCapability::fromJson(const nlohmann::json& j) {
  StageCapability s;
  if (!j.is_object()) return s;
  if (auto it = j.find("capability"); it != j.end() && it->is_string())
    s.capability = capabilityFromWire(it->get<std::string>());
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  s.implementation = text("implementation");
  s.device = text("device");
  s.reason = text("reason");
  if (auto it = j.find("demoted"); it != j.end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_string()) s.demoted.push_back(d.get<std::string>());
  return s;
}

nlohmann::ordered_json StageCapability::toJson() const {
  nlohmann::ordered_json j;
  j["capability"] = wireName(capability);
  if (implementation) j["implementation"] = *implementation;
  if (device) j["device"] = *device;
  if (reason) j["reason"] = *reason;
  if (!demoted.empty()) j["demoted"] = demoted;
  return j;
}

StageCapability HostCapabilities::operator[](HostStage s) const {
  auto it = stages.find(s);
  return it == stages.end() ? StageCapability::unprobed() : it->second;
}

HostCapabilities HostCapabilities::fromJson(const nlohmann::json& j) {
  HostCapabilities c;
  if (!j.is_object()) return c;
  for (auto s : kHostStages)
    if (auto it = j.find(std::string(wireName(s))); it != j.end() && it->is_object())
      c.stages[s] = StageCapability::fromJson(*it);
  return c;
}

// Writes each stage of kHostStages, so one absent from the map appears as unprobed; after reading
// back it is a real entry with that reason.
nlohmann::ordered_json HostCapabilities::toJson() const {
  nlohmann::ordered_json j;
  for (auto s : kHostStages) j[std::string(wireName(s))] = (*this)[s].toJson();
  return j;
}

namespace {

// `p` is held by reference across suspensions and must outlive the coroutine. Names are tried in
// the family's order, and the first exit code 0 ends the search.
asio::awaitable<StageCapability> tryProposals(const CapabilityProbe& p, HostStage stage, Builder build,
                                              std::string evidence) {
  auto proposals = p.family.implementationsFor(stage);
  if (proposals.empty()) {
    StageCapability s;
    s.reason = "no implementation was proposed for this stage";
    co_return s;
  }
  std::vector<std::string> demoted;
  for (const auto& name : proposals) {
    if (!knownName(name)) {
      demoted.push_back(name + ": this hub does not know that name");
      continue;
    }
    std::vector<std::optional<std::string>> devices;
    if (name == "h264_vaapi" || name == "vaapi") {
      for (const auto& n : p.identity.drm)
        if (n.isRenderNode()) devices.emplace_back(n.path);
      if (devices.empty()) {
        demoted.push_back(name + ": this box has no render node");
        continue;
      }
    } else {
      // One empty device makes the loop below run exactly once for names that need no render node.
      devices.emplace_back(std::nullopt);
    }
    for (const auto& device : devices) {
      auto args = build(name, device);
      if (!args) {
        demoted.push_back(name + ": nothing here builds that probe");
        continue;
      }
      auto r = co_await p.runner(p.ffmpeg, std::move(*args), p.timeout);
      // Each further proposal would start the same program, so the stage ends here as unknown
      // rather than unsupported.
      if (!r) co_return neverAsked(p.ffmpeg);
      if (r->exitCode == 0) {
        StageCapability s;
        s.capability = Capability::supported;
        s.implementation = name;
        s.device = device;
        s.reason = evidence + (device ? " on " + *device : "") + " with " + name;
        // Lists what was refused before the success; names after the winner are not tried and do
        // not appear.
        s.demoted = demoted;
        co_return s;
      }
      demoted.push_back(name + (device ? " on " + *device : "") + ": " + firstLineOf(r->err));
    }
  }
  StageCapability s;
  s.capability = Capability::unsupported;
  s.reason = "every proposal for this stage was refused";
  s.demoted = demoted;
  co_return s;
}

asio::awaitable<StageCapability> decodeStage(const CapabilityProbe& p, HostStage stage, std::string codec,
                                             std::string encoder, fs::path folder) {
  const std::string sample = (folder / ("sample." + codec)).string();
  auto r = co_await p.runner(p.ffmpeg, sampleArgs(encoder, sample), p.timeout);
  if (!r) co_return neverAsked(p.ffmpeg);
  std::error_code ec;
  // Exit code 0 alone is not enough, the sample must exist too. Without one the stage stays
  // unknown, since no decoder was put to the test.
  if (r->exitCode == 0 && fs::exists(sample, ec))
    co_return co_await tryProposals(p, stage, decodeArgs(codec, sample), "decoded a " + codec + " sample");
  StageCapability s;
  s.reason =
      "this ffmpeg has no " + encoder + ", so no " + codec + " sample could be made to decode: " + firstLineOf(r->err);
  co_return s;
}

}  // namespace

asio::awaitable<HostCapabilities> CapabilityProbe::probe() const {
  HostCapabilities caps;
  if (!identity.tools.ffmpegFound) {
    for (auto s : kHostStages) {
      StageCapability v;
      v.reason = "ffmpeg is not on the PATH, so nothing was asked";
      caps.stages[s] = v;
    }
    co_return caps;
  }
  std::string pattern = (fs::temp_directory_path() / "nvhub-probe-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name only after
  // this call and is copied afterwards.
  if (!::mkdtemp(pattern.data()))
    throw fs::filesystem_error("could not make the probe folder", pattern,
                               std::error_code(errno, std::generic_category()));
  const fs::path folder = pattern;
  // Removes the folder when the coroutine finishes or throws, thus after the last run that reads a
  // sample. The error_code overload keeps a failed removal from throwing out of the destructor.
  struct Cleanup {
    fs::path f;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(f, ec);
    }
  } cleanup{folder};
  caps.stages[HostStage::encodeH264] =
      co_await tryProposals(*this, HostStage::encodeH264, encodeArgs, "encoded a test frame");
  caps.stages[HostStage::decodeH264] = co_await decodeStage(*this, HostStage::decodeH264, "h264", "libx264", folder);
  caps.stages[HostStage::decodeHevc] = co_await decodeStage(*this, HostStage::decodeHevc, "hevc", "libx265", folder);
  co_return caps;
}

}  // namespace kep
