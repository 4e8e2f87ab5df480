#pragma once
// The relay's frames read and written without the JSON library's tree, for the frames that come by the
// thousand: the relay's {"c","f"}, an opened request, an answer. Text that is not read plainly here goes to the
// library, which reads every JSON text; what is written is the library's text byte for byte.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nv {
struct RemoteSession;
}

namespace kep {

// One JSON object whose members are strings, integers, true, false, null or objects of strings. read() gives
// false for any other text (another kind of value, a \u escape, a byte past ASCII, a key given twice, text
// that is not JSON), which the caller then hands to the JSON library. What read() gives points into the text
// read and into this object, until the next read().
class PlainJsonObject {
 public:
  enum class Kind { string, integer, literal, object };
  struct Member {
    std::string_view key;
    Kind kind = Kind::string;
    std::string_view text;             // a string unescaped; an integer or a literal as written
    std::size_t first = 0, count = 0;  // an object: its members in inner()
  };

  bool read(std::string_view json);
  const Member* find(std::string_view key) const;
  std::span<const Member> members() const { return members_; }
  // The members of an object member, in the order written.
  std::span<const std::pair<std::string_view, std::string_view>> inner(const Member& object) const {
    return std::span(inner_).subspan(object.first, object.count);
  }

 private:
  std::vector<Member> members_;
  std::vector<std::pair<std::string_view, std::string_view>> inner_;
  std::string unescaped_;
};

// The members of an opened app frame that the hub reads.
struct AppFrame {
  enum class Shape { none, plain, other };  // absent or null; of the kind read; of another kind
  std::optional<std::string> t;
  nlohmann::json id;  // null when absent
  std::optional<std::string> method, path;
  Shape headersShape = Shape::none;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in the JSON library's order
  Shape bodyShape = Shape::none;
  std::string body;   // base64
  bool kdf2 = false;  // `kdf` is the integer 2
};

AppFrame appFrameOf(const nlohmann::json& frame);
// The same of a plain object; false for one whose id is an object, which the JSON library reads.
bool appFrameOf(const PlainJsonObject& object, AppFrame& frame);

// `text` as the JSON library writes a string (compact, invalid UTF-8 replaced), onto the end of `out`.
void appendJsonString(std::string& out, std::string_view text);

// {"c": connection, "f": frame} as the JSON library writes it.
std::string relayFrameText(std::string_view connection, std::string_view frame);
// The same with `f` the sealed frame of `text`: written straight into its place, with the next counter.
std::string sealedRelayFrameText(std::string_view connection, nv::RemoteSession& session, std::string_view text);

}  // namespace kep
