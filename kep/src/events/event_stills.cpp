/*
 * Writes event stills to storage and, in a separate walk, compares the stored image paths with the
 * files that exist. A write puts the file down first and indexes it afterwards. The walk pages
 * through events with an image, newest first, and sizes each file: one with content is indexed if
 * need be, an empty one is released and deleted, and one that is not found is only counted. A
 * stalled storage ends the walk early.
 */
#include "events/event_stills.h"

#include <chrono>

#include "events/event_log.h"
#include "footage/segment_files.h"
#include "footage/segment_index.h"
#include "nv_core/logging.h"
#include "nv_core/models/iso_time.h"

namespace kep {

using namespace std::chrono;

// The check is on the text alone and does not touch the disk. Backslashes and zero bytes are
// refused outright.
bool safeImagePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Only a whole part equal to ".." is refused: "cam/../x.jpg" fails while "cam/a..b.jpg"
    // passes.
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

boost::asio::awaitable<std::optional<std::string>> EventStills::write(UtcTime at, std::string bytes, nv::Camera camera,
                                                                      std::string eventId) {
  const std::string relative = cameraDirName(camera.id()) + "/events/" + eventId + ".jpg";
  // Taken before the bytes are moved into the write below, after which their size can no longer be
  // relied on.
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  const std::string full = root_() + "/" + relative;
  auto error = co_await io_->writeAtomically(full, std::move(bytes));
  // A failed write returns before the index is touched, so no segment is added for it.
  if (error) {
    nv::coreLog("motion still for " + camera.name + " not written: " + *error);
    co_return std::nullopt;
  }
  Segment row;
  row.cameraId = camera.id();
  row.start = at;
  row.durationMs = 0;
  row.bytes = size;
  row.path = relative;
  row.kind = SegmentKind::eventImage;
  row.quality = "sub";
  index_.add(row);
  co_return relative;
}

// `index` and `log` are held by reference across each suspension, so both must outlive the
// coroutine; `root` is a copy of its own.
boost::asio::awaitable<int> walkEventStills(std::string root, SegmentIndex& index, EventLog& log,
                                            std::function<bool()> stopping, StillsWalkOptions options) {
  FootageIoOptions ioOptions;
  ioOptions.hangSwitch = options.hangSwitch;
  FootageIo io(ioOptions);
  const UtcTime from = nv::parseIsoTime("2000-01-01T00:00:00").value_or(UtcTime{});
  // Reaches a day past the present, so events stamped somewhat ahead of this clock are included.
  const UtcTime to = time_point_cast<microseconds>(system_clock::now()) + hours(24);
  const std::int64_t events = log.countWithImages(from, to);
  const auto started = steady_clock::now();
  int rowsSeen = 0, notOnStorage = 0, readopted = 0, emptied = 0;
  bool stalled = false, stop = false;
  std::optional<std::pair<std::string, std::string>> cursor;
  while (!stalled && !stop) {
    const std::vector<HubEvent> batch = log.withImagesBefore(from, to, cursor, options.pageSize);
    if (batch.empty()) break;
    // Set from the batch before its events are handled, so each pass moves on even when no row in
    // it is changed.
    cursor.emplace(formatDbTime(batch.back().time), batch.back().id);
    for (const HubEvent& event : batch) {
      if (!event.imagePath) continue;
      const std::string& path = *event.imagePath;
      std::optional<std::int64_t> size;
      const std::string full = root + "/" + path;
      std::string label = "sizing " + full;
      // A path that fails the check is never looked up; its size stays empty and it is counted as
      // not on storage, with row and index left alone.
      if (safeImagePath(path)) size = co_await io.fileLength(full, std::move(label));
      ++rowsSeen;
      // Tested before the size is used: a missing answer from a stalled storage says nothing about
      // the file.
      if (io.isStalled()) {
        stalled = true;
        break;
      }
      io.clearStall();
      if (stopping && stopping()) {
        stop = true;
        break;
      }
      // The row keeps its image path when no size came back, so the still can be found again at a
      // later walk.
      if (!size) {
        ++notOnStorage;
      } else if (*size > 0) {
        if (!index.contains(path)) {
          Segment row;
          row.cameraId = event.cameraId;
          row.start = event.time;
          row.bytes = *size;
          row.path = path;
          row.kind = SegmentKind::eventImage;
          row.quality = "sub";
          index.add(row);
          ++readopted;
        }
      } else {
        // The event lets go of the path first, then the index, and the file is deleted last, so
        // the walk never deletes a file that the event still names.
        log.dropImage(event.id);
        index.deleteByPath(path);
        co_await io.deleteFile(full);
        ++emptied;
      }
    }
  }
  if (stalled)
    nv::coreLog("event stills: the storage stopped answering at row " + std::to_string(rowsSeen) + " of " +
                std::to_string(events) + "; the walk ended there and runs again at the next start");
  const auto took = duration_cast<seconds>(steady_clock::now() - started);
  if (took >= seconds(2))
    nv::coreLog("event stills: " + std::to_string(rowsSeen) + " row(s) checked against this storage in " +
                std::to_string(took.count()) + " s, " + std::to_string(notOnStorage) + " not on it");
  if (readopted > 0) nv::coreLog(std::to_string(readopted) + " event still(s) re-adopted into the index");
  if (emptied > 0)
    nv::coreLog(std::to_string(emptied) +
                " event still(s) were zero bytes and are no longer claimed; those events keep their place and show "
                "no picture");
  co_return readopted;
}

}  // namespace kep
