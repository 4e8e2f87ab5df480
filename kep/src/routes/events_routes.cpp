/*
 * Serves the event history over HTTP: a page of events with the state of the motion watches, the
 * still of one event, posted detections, edits of a stored event, and a retry of a camera's watch.
 * eventsRouter builds an inner router and returns a handler that dispatches into it; the routes
 * work through an EventLog and a MotionService that the caller owns. Listing writes its JSON
 * straight as text by way of writeEventJson and keeps one spare EventPage whose buffers pass from
 * request to request.
 */
#include "routes/events_routes.h"

#include <charconv>

#include "api/auth.h"
#include "http/file_response.h"
#include "http/json_text.h"
#include "http/kep_error.h"
#include "events/event_log.h"
#include "events/event_stills.h"
#include "events/motion_service.h"
#include "footage/footage_io.h"
#include "nv_core/models/iso_time.h"
#include "state/db_time.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

// The types a posted detection or an edit may carry. acceptedType tests against this list and
// typeMessage prints it, so both follow a change made here.
constexpr std::array<std::string_view, 5> kTypes = {"motion", "person", "vehicle", "package", "animal"};

std::string typeMessage() {
  std::string text = "type must be one of ";
  for (std::size_t i = 0; i < kTypes.size(); ++i) text += (i ? ", " : "") + std::string(kTypes[i]);
  return text;
}

// The match is exact, so "Person" is refused. The string test comes first because get_ref throws
// on a value of another JSON type.
bool acceptedType(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(kTypes.begin(), kTypes.end(), text) != kTypes.end();
}

// Gives nothing both for an absent parameter and for text that does not parse, so in listRoute a
// malformed from or to falls back to its default instead of failing the request.
std::optional<UtcTime> instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return nv::parseIsoTime(*text);
}

// Page size held to 1..1000. Absent, empty or not wholly a number ("20x", "+5") gives 500; "0"
// gives 1 and "5000" gives 1000.
int limitOf(const std::optional<std::string>& text) {
  if (!text) return 500;
  long long n = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, ec] = std::from_chars(first, last, n);
  // On overflow from_chars leaves n at 0, so the sign is read from the text: twenty nines give
  // 1000, the same with a minus in front gives 1.
  if (ec == std::errc::result_out_of_range) return n < 0 || (!text->empty() && text->front() == '-') ? 1 : 1000;
  if (ec != std::errc() || end != last) return 500;
  return static_cast<int>(std::clamp<long long>(n, 1, 1000));
}

// A list of texts, other entries skipped.
std::vector<std::string> textsOf(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Errors of the image route must not be cached, since the same URL can work later, for instance
// once the disk answers again.
Response noStore(std::string_view message, int status) {
  Headers headers;
  headers.set("cache-control", "no-store");
  return errorResponse(message, status, Json::object(), &headers);
}

asio::awaitable<Response> listRoute(EventLog& log, MotionService& motion, EventPage& spare, Request& req) {
  const UtcTime now = time_point_cast<microseconds>(system_clock::now());
  const UtcTime from = instant(req.queryParam("from")).value_or(now - hours(24));
  const UtcTime to = instant(req.queryParam("to")).value_or(now);
  // The last page's events are read over (at most a thousand are kept): each is some texts and two lists.
  EventPage page = std::move(spare);
  log.page(page, req.queryParam("camera"), from, to, limitOf(req.queryParam("limit")), req.queryParam("before"));
  // Written straight into the body, as okResponse would dump it: a page holds up to a thousand events.
  Response res = jsonTextResponse();
  std::string& body = res.body;
  // Reserves about 256 bytes an event, 256,256 for a full page of 1000, so that appending seldom
  // has to reallocate; longer texts still fit, as the string grows.
  body.reserve(256 + page.events.size() * 256);
  body += R"({"events":[)";
  for (std::size_t i = 0; i < page.events.size(); ++i) {
    if (i) body += ',';
    writeEventJson(body, page.events[i]);
  }
  body += R"(],"total":)";
  writeJsonInteger(body, page.total);
  // The key is left out when the log gives no cursor, so a client has to test for its presence.
  if (page.nextCursor) {
    body += R"(,"nextCursor":)";
    writeJsonString(body, *page.nextCursor);
  }
  body += R"(,"watches":)";
  writeJsonValue(body, motion.toJson());
  body += ",\"ok\":true}\n";
  // Hands the buffers back for the next listing. There is no co_await in this body, so the page is
  // taken and returned in one run of the coroutine.
  spare = std::move(page);
  co_return res;
}

asio::awaitable<Response> imageRoute(const std::function<std::string()>& root, EventLog& log, Request& req) {
  const auto event = log.byId(req.params["id"]);
  // The stored path is joined to the root below, so one that safeImagePath refuses is answered
  // like an event without a still.
  if (!event || !event->imagePath || !safeImagePath(*event->imagePath)) co_return noStore("no image", 404);
  // root is called on each request, so a changed recordings folder takes effect without building
  // the routes again.
  const std::string file = root() + "/" + *event->imagePath;
  const FileHealth health = co_await fileHealth(file);
  if (std::holds_alternative<FileStalled>(health))
    co_return noStore("the recording disk is not answering. Try again in a moment.", 503);
  if (const auto* unreadable = std::get_if<FileUnreadable>(&health))
    co_return noStore("the recording disk is not answering (" + unreadable->reason + ")", 503);
  if (std::holds_alternative<FileEmpty>(health)) co_return noStore("that image was never finished", 410);
  if (std::holds_alternative<FileGone>(health)) co_return noStore("that image has been evicted", 410);
  std::string type = "image/jpeg";
  Headers none;
  co_return co_await serveFile(req, file, std::move(type), std::move(none));
}

// Camera and type are required, and a time that is present must parse. Source and labels are
// lenient: an unusable source becomes "sidecar" and labels that are not text are dropped.
asio::awaitable<Response> detectionRoute(MotionService& motion, Request& req) {
  if (!callerIsAdmin(req)) co_return errorResponse("detections are accepted from this hub or an admin only", 403);
  auto body = parseJsonObject(req.body);
  if (!body) co_return errorResponse("body must be JSON", 400);
  const Json& b = *body;
  if (!b.contains("cameraId") || !b["cameraId"].is_string() || b["cameraId"].get_ref<const std::string&>().empty())
    co_return errorResponse("cameraId is required", 400);
  if (!b.contains("type") || !acceptedType(b["type"])) co_return errorResponse(typeMessage(), 400);
  UtcTime time = time_point_cast<microseconds>(system_clock::now());
  if (b.contains("time")) {
    const Json& t = b["time"];
    // A time of the wrong JSON type ends as nullopt and gets the same 400 as text that does not
    // parse; only a missing key means now.
    auto parsed = t.is_string() ? nv::parseIsoTime(t.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) co_return errorResponse("time must be an ISO 8601 instant", 400);
    time = *parsed;
  }
  std::string source = "sidecar";
  if (b.contains("source") && b["source"].is_string() && !b["source"].get_ref<const std::string&>().empty())
    source = b["source"].get<std::string>();
  std::vector<std::string> labels = b.contains("labels") ? textsOf(b["labels"]) : std::vector<std::string>{};
  std::string camera = b["cameraId"].get<std::string>();
  std::string type = b["type"].get<std::string>();
  auto stored =
      co_await motion.recordDetection(time, std::move(camera), std::move(labels), std::move(source), std::move(type));
  if (!stored) co_return errorResponse("no such camera", 404);
  co_return okResponse(stored->toJson());
}

// Builds a fresh event under the stored id, camera and time and passes it to log.record. The type
// stays as stored unless the body names a new one, and the answer shows what record gives back.
asio::awaitable<Response> patchRoute(EventLog& log, Request& req) {
  auto body = parseJsonObject(req.body);
  if (!body) co_return errorResponse("body must be JSON", 400);
  const Json& b = *body;
  auto stored = log.byId(req.params["id"]);
  if (!stored) co_return errorResponse("no such event", 404);
  if (b.contains("type") && !acceptedType(b["type"])) co_return errorResponse(typeMessage(), 400);
  HubEvent note;
  note.id = stored->id;
  note.cameraId = stored->cameraId;
  note.time = stored->time;
  note.type = b.contains("type") ? b["type"].get<std::string>() : stored->type;
  note.source = "app";
  // A field of the wrong JSON type is the caller's fault: the frame answers it 400.
  if (b.contains("caption")) note.caption = b["caption"].get<std::string>();
  // Stricter than textsOf: one entry that is not text fails the whole request instead of being
  // skipped.
  if (b.contains("labels")) note.labels = b["labels"].get<std::vector<std::string>>();
  co_return okResponse(log.record(note).toJson());
}

}  // namespace

// Optional parts are left out when empty, not written as null or []. The first five keys are
// written for every event, so each optional part can begin with a comma.
void writeEventJson(std::string& out, const HubEvent& e) {
  out += R"({"id":)";
  writeJsonString(out, e.id);
  out += R"(,"cameraId":)";
  writeJsonString(out, e.cameraId);
  out += R"(,"time":)";
  writeJsonString(out, formatDbTime(e.time));
  out += R"(,"type":)";
  writeJsonString(out, e.type);
  out += R"(,"source":)";
  writeJsonString(out, e.source);
  if (e.imagePath) {
    out += R"(,"imagePath":)";
    writeJsonString(out, *e.imagePath);
  }
  if (e.caption) {
    out += R"(,"caption":)";
    writeJsonString(out, *e.caption);
  }
  if (!e.labels.empty()) {
    out += R"(,"labels":[)";
    for (std::size_t i = 0; i < e.labels.size(); ++i) {
      if (i) out += ',';
      writeJsonString(out, e.labels[i]);
    }
    out += ']';
  }
  if (!e.boxes.empty()) {
    out += R"(,"boxes":)";
    // Appended without quoting or escaping, so motionRegionsText has to give complete JSON.
    out += motionRegionsText(e.boxes);
  }
  if (e.imagePath) {
    out += R"(,"image":)";
    writeJsonString(out, eventImageRoute(e.id));
  }
  out += '}';
}

// The routes keep plain pointers to log and motion, so both must outlive the returned handler.
GroupHandler eventsRouter(std::function<std::string()> recordingsRoot, EventLog& log, MotionService& motion) {
  auto router = std::make_shared<Router>();
  EventLog* events = &log;
  MotionService* service = &motion;
  auto spare = std::make_shared<EventPage>();
  router->add("GET", "/", [events, service, spare](Request& req) { return listRoute(*events, *service, *spare, req); });
  router->add("POST", "/watches/<rawId>/retry", [service](Request& req) -> asio::awaitable<Response> {
    const std::string id = req.params["rawId"];
    const bool asked = co_await service->askAgain(id);
    if (!asked) co_return errorResponse("no motion watch for that camera", 404);
    co_return okResponse(Json{{"cameraId", id}, {"watches", service->toJson()}});
  });
  router->add("GET", "/<id>/image.jpg",
              [recordingsRoot, events](Request& req) { return imageRoute(recordingsRoot, *events, req); });
  router->add("POST", "/detections", [service](Request& req) { return detectionRoute(*service, req); });
  router->add("PATCH", "/<id>", [events](Request& req) { return patchRoute(*events, req); });
  // The captured shared_ptr keeps the inner router and its routes alive after this function
  // returns.
  return [router](Request& req) { return router->dispatch(req); };
}

void addEventsRoutes(Router& router, std::function<std::string()> recordingsRoot, EventLog& log,
                     MotionService& motion) {
  router.mount("/api/v1/events", eventsRouter(std::move(recordingsRoot), log, motion));
}

}  // namespace kep
