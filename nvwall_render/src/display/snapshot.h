// Images of what a screen shows: reading back a composed frame and writing it as a binary PPM (P6),
// for the one-off capture and the rotating snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nvwall {

// Reads the framebuffer (after glFinish) as RGB rows, top row first: width*height*3 bytes.
std::vector<std::uint8_t> read_frame_rgb(std::uint32_t framebuffer, std::uint32_t width, std::uint32_t height);

// "P6\n{w} {h}\n255\n" followed by the RGB rows.
std::string encode_ppm(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb);

// Reads the framebuffer back and writes the PPM in one piece. Returns the error text on failure
// (a missing folder, a short write); nothing on success.
std::optional<std::string> write_ppm(const std::string& path, std::uint32_t framebuffer, std::uint32_t width,
                                     std::uint32_t height);

// The image path of one screen: the path itself for the pass's first screen, else "stem-NAME.ext"
// (or "path-NAME" when the last component has no extension).
std::string screen_image_path(const std::string& path, const std::string& connector, bool first);

// The rotating snapshots: NVWALL_SNAPSHOT_DIR / NVWALL_SNAPSHOT_SECS, 48 files "{dir}/wall-{:02}.ppm".
class SnapshotSchedule {
public:
    using Clock = std::chrono::steady_clock;
    SnapshotSchedule(std::optional<std::string> dir, std::uint64_t every_secs, Clock::time_point start);
    // Reads the two variables (unset dir: never due; secs default 1800).
    static SnapshotSchedule from_env(Clock::time_point start);

    // At the start of a pass: the pass's snapshot path when one is due (the folder is created then).
    std::optional<std::string> due(Clock::time_point now);

private:
    std::optional<std::string> dir_;
    std::uint64_t every_secs_;
    Clock::time_point last_;
    unsigned index_ = 0;
};

// The one-off capture: NVWALL_CAPTURE / NVWALL_CAPTURE_AT (default 900), read every pass.
class CaptureCounter {
public:
    // At the start of a pass: the capture path when this pass is the capture pass.
    std::optional<std::string> pass();

private:
    std::uint64_t seen_ = 0;
};

}  // namespace nvwall
