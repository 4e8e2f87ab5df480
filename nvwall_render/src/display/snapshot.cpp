/*
 * Reads a framebuffer back through GL, flips it to image order and writes it as one PPM file; the
 * two small classes decide in which pass that happens and under which path. Each expects a single
 * call at the start of a pass, because the call itself advances its clock or count. A returned
 * path means the image is due now, and screen_image_path then gives every further screen of that
 * pass a name of its own.
 */
#include "nvwall_render/src/display/snapshot.h"

#include <GLES2/gl2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "nvwall_render/src/env.h"

namespace nvwall {
namespace {

std::string system_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Unset, not UTF-8 or empty: none. An empty folder would put the files in the root directory.
std::optional<std::string> env_path(const char* name) {
    auto v = env_text(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace

std::vector<std::uint8_t> read_frame_rgb(std::uint32_t framebuffer, std::uint32_t width, std::uint32_t height) {
    const std::size_t w = width, h = height;
    std::vector<std::uint8_t> rgba(w * h * 4, 0);
    glFinish();
    // The framebuffer stays bound after the read, so a caller that draws elsewhere has to bind its
    // own target again.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    // A row is width*4 bytes, already a multiple of 4, so this alignment adds no padding and the
    // offsets below hold for any width.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba.data());
    // GL hands the bottom row first; images start at the top.
    std::vector<std::uint8_t> rgb(w * h * 3);
    for (std::size_t row = 0; row < h; ++row) {
        // With h = 3, image row 0 comes from GL row 2 and row 2 from GL row 0.
        const std::uint8_t* src = rgba.data() + (h - 1 - row) * w * 4;
        std::uint8_t* dst = rgb.data() + row * w * 3;
        for (std::size_t x = 0; x < w; ++x) {
            dst[x * 3 + 0] = src[x * 4 + 0];
            dst[x * 3 + 1] = src[x * 4 + 1];
            dst[x * 3 + 2] = src[x * 4 + 2];
        }
    }
    return rgb;
}

std::string encode_ppm(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    out.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    return out;
}

std::optional<std::string> write_ppm(const std::string& path, std::uint32_t framebuffer, std::uint32_t width,
                                     std::uint32_t height) {
    const std::string file = encode_ppm(width, height, read_frame_rgb(framebuffer, width, height));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return "cannot write " + path + ": " + system_error(errno);
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // Saved before fclose, which may overwrite errno. The close is checked too, because buffered
    // bytes may reach the disk then and a full disk may show up no earlier.
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) return "cannot write " + path + ": " + system_error(written ? errno : write_errno);
    return std::nullopt;
}

std::string screen_image_path(const std::string& path, const std::string& connector, bool first) {
    if (first) return path;
    const std::size_t slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string last = path.substr(start);
    const std::size_t dot = last.rfind('.');
    // Looks at the last path component alone, so a dot in a folder name is no extension. For
    // HDMI-A-2, "/tmp/wall.ppm" gives "/tmp/wall-HDMI-A-2.ppm", while "/tmp/.wall" has its dot at
    // position 0 and gives "/tmp/.wall-HDMI-A-2".
    if (last != ".." && dot != std::string::npos && dot > 0) {
        return path.substr(0, start) + last.substr(0, dot) + "-" + connector + "." + last.substr(dot + 1);
    }
    return path + "-" + connector;
}

SnapshotSchedule::SnapshotSchedule(std::optional<std::string> dir, std::uint64_t every_secs, Clock::time_point start)
    : dir_(std::move(dir)), every_secs_(every_secs), last_(start) {}

SnapshotSchedule SnapshotSchedule::from_env(Clock::time_point start) {
    return SnapshotSchedule(env_path("NVWALL_SNAPSHOT_DIR"), env_unsigned("NVWALL_SNAPSHOT_SECS", 1800), start);
}

std::optional<std::string> SnapshotSchedule::due(Clock::time_point now) {
    if (!dir_) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_).count();
    if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < every_secs_) return std::nullopt;
    // Counting restarts from this pass, so a long stall yields one snapshot and no burst to catch
    // up. A folder that cannot be created is ignored here; opening the file then fails and
    // write_ppm reports it.
    last_ = now;
    std::error_code ignored;
    std::filesystem::create_directories(*dir_, ignored);
    // Raised before use: the first file is wall-01, wall-47 is followed by wall-00, and then the
    // oldest are overwritten.
    index_ = (index_ + 1) % 48;
    char name[16];
    std::snprintf(name, sizeof name, "/wall-%02u.ppm", index_);
    return *dir_ + name;
}

std::optional<std::string> CaptureCounter::pass() {
    auto path = env_path("NVWALL_CAPTURE");
    if (!path) return std::nullopt;
    // Passes count while the variable is set. The equality below lets a single pass match, and a
    // setting of 0 turns the capture off.
    ++seen_;
    const std::uint64_t at = env_unsigned("NVWALL_CAPTURE_AT", 900);
    if (at == 0 || seen_ != at) return std::nullopt;
    return path;
}

}  // namespace nvwall
