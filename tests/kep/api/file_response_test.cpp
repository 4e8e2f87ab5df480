/*
 * Checks byte-range handling in three layers: parseRange turns a header into inclusive positions,
 * fileAnswer turns those into status, headers and a file slice, and serveFile does the same for a
 * file on disk. The first two are given the size as an argument, so only the last test needs a
 * real file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/file_response.h"
#include "run_handler.h"

namespace kep {
namespace {

TEST(ParseRange, AgainstATenByteFile) {
  struct Case {
    const char* header;
    std::optional<ByteRange> want;
  };
  // Both ends are inclusive: "bytes=-3" of ten bytes is 10 - 3 = 7 up to 9, and a suffix longer
  // than the file starts at 0. "bytes=10-" and "bytes=7-3" still yield a range, with first after
  // last, and are left for the caller to judge; nullopt means that no single range could be read.
  const Case cases[] = {
      {"bytes=0-0", ByteRange{0, 0}}, {"bytes=5-", ByteRange{5, 9}},   {"bytes=-3", ByteRange{7, 9}},
      {"bytes=-20", ByteRange{0, 9}}, {"bytes=0-99", ByteRange{0, 9}}, {"bytes=10-", ByteRange{10, 9}},
      {"bytes=7-3", ByteRange{7, 3}}, {"bytes=0-1,3-4", std::nullopt}, {"items=0-1", std::nullopt},
      {"bytes=-0", std::nullopt},     {"bytes=-", std::nullopt},       {"bytes=1-2-3", std::nullopt},
      {"bytes=a-3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRange(std::string_view(c.header), 10), c.want) << c.header;
  EXPECT_EQ(parseRange(std::nullopt, 10), std::nullopt);
}

TEST(FileAnswer, StatusesAndHeaders) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    std::uint64_t offset, length;
  };
  // The two backward ranges part here: start 10 is not below the size 10, so it gives 416, while
  // start 7 lies inside the file and the header is ignored, giving all ten bytes. Lengths count
  // both ends: 7 to 9 is 3 bytes.
  const Case cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/10", 0, 1}, {"bytes=-3", 206, "bytes 7-9/10", 7, 3},
      {"bytes=10-", 416, "bytes */10", 0, 0},   {"bytes=7-3", 200, "", 0, 10},
      {"bytes=0-1,3-4", 200, "", 0, 10},        {"", 200, "", 0, 10},
  };
  for (const auto& c : cases) {
    Request req = test::request("GET", "/f");
    if (*c.range) req.headers.set("range", c.range);
    Headers extra;
    extra.set("cache-control", "no-store");
    Response r = fileAnswer(req, "/f", 10, "video/mp4", &extra);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers.get("content-range").value_or(""), c.contentRange) << c.range;
    EXPECT_EQ(r.headers.get("accept-ranges").value_or(""), "bytes");
    EXPECT_EQ(r.headers.get("cache-control").value_or(""), "no-store");
    // A 416 has no file slice, so the zero offset and length in its row are not compared.
    if (c.status == 416) {
      EXPECT_FALSE(r.file.has_value());
    } else {
      ASSERT_TRUE(r.file.has_value()) << c.range;
      EXPECT_EQ(r.file->offset, c.offset) << c.range;
      EXPECT_EQ(r.file->length, c.length) << c.range;
    }
  }
}

// With size 0 no position can be met, so even "bytes=-3", which is a 206 on ten bytes, is refused.
TEST(FileAnswer, EmptyFileWithAnyRangeIs416) {
  for (const char* range : {"bytes=0-0", "bytes=-3", "bytes=0-"}) {
    Request req = test::request("GET", "/f");
    req.headers.set("range", range);
    Response r = fileAnswer(req, "/f", 0, "text/plain");
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.headers.get("content-range").value_or(""), "bytes */0");
  }
}

TEST(ServeFile, RealFileAndMissingFile) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kep-serve-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  { std::ofstream(dir / "ten") << "0123456789"; }
  Request req = test::request("GET", "/f");
  req.headers.set("range", "bytes=5-");
  std::string path = (dir / "ten").string();
  // Holds path by reference, so assigning a new path below redirects this same handler.
  Handler h = [&](Request& r) { return serveFile(r, path, "application/octet-stream"); };
  Response r = test::run(h, req);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers.get("content-range").value_or(""), "bytes 5-9/10");

  path = (dir / "missing").string();
  Request plain = test::request("GET", "/f");
  Response gone = test::run(h, plain);
  // A file that cannot be opened gives 503, not 404, with the system's error text as the body.
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, "No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kep
