// The names a clip gets on the disk and in a download.

#include <gtest/gtest.h>

#include "routes/clips_routes.h"
#include "routes/recordings_footage_routes.h"
#include "footage/footage_test_support.h"

namespace kep {
namespace {

using test::at;

TEST(ClipNames, TheFileNameTakesTheCameraFolderTheLensAndTheSecond) {
  EXPECT_EQ(clipFileName("192.168.1.20", std::nullopt, at("2025-03-01T08:00:00.250Z")),
            "192-168-1-20_2025-03-01T08-00-00.mkv");
  EXPECT_EQ(clipFileName("192.168.1.20", std::string("2"), at("2025-03-01T08:00:00.000Z")),
            "192-168-1-20_2_2025-03-01T08-00-00.mkv");
  // Nothing of an id or a lens climbs out of the clips folder.
  EXPECT_EQ(clipFileName("../x", std::string("a/b"), at("2025-03-01T08:00:00.000Z")).find('/'), std::string::npos);
}

TEST(ClipNames, TheDownloadNameIsInTheViewersTimeWithAnAsciiFallback) {
  EXPECT_EQ(clipDownloadName("Front  door", at("2025-03-01T23:30:00.000Z"), 60), "Front door 2025-03-02 00-30-00.mkv");
  EXPECT_EQ(clipDownloadName(" a/b:c ", at("2025-03-01T08:00:00.000Z"), std::nullopt), "a-b-c 2025-03-01 08-00-00.mkv");
  EXPECT_EQ(clipDownloadName("   ", at("2025-03-01T08:00:00.000Z"), -60), "clip 2025-03-01 07-00-00.mkv");
  EXPECT_EQ(attachmentHeader("Café « 1 » 2025-03-01 08-00-00.mkv"),
            "attachment; filename=\"Caf- - 1 - 2025-03-01 08-00-00.mkv\"; "
            "filename*=UTF-8''Caf%C3%A9%20%C2%AB%201%20%C2%BB%202025-03-01%2008-00-00.mkv");
  // A quote or a line break never reaches the header as it came.
  EXPECT_EQ(attachmentHeader("a\"b'\r\n.mkv"),
            "attachment; filename=\"a'b'--.mkv\"; filename*=UTF-8''a%22b%27%0D%0A.mkv");
  EXPECT_EQ(fileNameSafe("cam:1\n\"x\"|y"), "cam-1--x--y");
}

}  // namespace
}  // namespace kep
