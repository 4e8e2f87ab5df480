/*
 * Reads a regular file into memory up to a limit. The text is handed over only once the end is
 * reached, so a failed read never yields half a file.
 */
#include "nvwall_render/src/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nvwall {

FileText read_file_text(const std::string& path, std::size_t max_bytes) {
    FileText out;
    // Non-blocking, so that a pipe put at the path cannot hold the renderer at open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return out;
    struct stat st {};
    // Checks the open descriptor, not the path, so the file tested is the one read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return out;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return out;
        }
        if (n == 0) break;
        // Counts the bytes read because /proc files report size 0; exactly max_bytes still passes.
        if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            out.too_large = true;
            return out;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out.text = std::move(text);
    return out;
}

}  // namespace nvwall
