/*
 * Turns a pattern into a parse tree, flattens the tree into a list of instructions, and steps
 * through the text once while keeping a set of live instruction positions. Parser reads by
 * recursive descent over one shared cursor, and Compiler then fills its code and sets, which the
 * search reads until it returns. Syntax that the parser refuses and programs that grow too large
 * both surface as Unsupported, which patternSearch turns into an empty optional. The match
 * instruction is added after compiling, so the last open jumps and splits land on it.
 */
#include "vendor/label_pattern.h"

#include <array>
#include <bitset>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kep {

namespace {

// Checked on entry to each emit call, so the list can end slightly above this. Nested counts are
// what reach it: "x{100}{100}" would need 10,000 instructions and is refused part of the way
// through.
constexpr std::size_t kMaxProgram = 4000;
// A counted repeat is compiled by copying its body, so this bounds the copies one quantifier can
// ask for.
constexpr int kMaxRepeat = 100;

struct Unsupported : std::runtime_error {
  Unsupported() : std::runtime_error("unsupported pattern") {}
};

using CharSet = std::bitset<256>;

// The kind decides which fields count: chars for set, parts for concat and alternate, and min, max
// and exactly one part for repeat.
struct Node {
  enum Kind { set, begin, end, concat, alternate, repeat, empty } kind = empty;
  CharSet chars;
  std::vector<std::unique_ptr<Node>> parts;
  int min = 0, max = -1;  // repeat; -1: no upper bound
};
using NodePtr = std::unique_ptr<Node>;

CharSet classOf(char c) {
  CharSet s;
  // Tests all 256 byte values, so a class works on bytes and not on multi-byte characters. A
  // capital letter builds the same set as its small one and is flipped at the end.
  for (int i = 0; i < 256; ++i) {
    const auto u = static_cast<unsigned char>(i);
    bool in = false;
    switch (c) {
      case 'd':
      case 'D': in = u >= '0' && u <= '9'; break;
      case 'w':
      case 'W': in = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_'; break;
      case 's':
      case 'S': in = u == ' ' || (u >= '\t' && u <= '\r'); break;
      default: break;
    }
    s[i] = in;
  }
  if (c == 'D' || c == 'W' || c == 'S') s.flip();
  return s;
}

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}
  // A cursor left short of the end means that the top level stopped at a ")" nobody opened, as in
  // "a)b".
  NodePtr parse() {
    NodePtr n = alternation();
    if (at_ != p_.size()) throw Unsupported();
    return n;
  }

 private:
  bool more() const { return at_ < p_.size(); }
  // Reads without a bounds check, so callers test more() first.
  char peek() const { return p_[at_]; }

  NodePtr alternation() {
    NodePtr first = sequence();
    // A single branch is returned as it is, so an alternate node has at least two parts.
    if (!more() || peek() != '|') return first;
    auto alt = std::make_unique<Node>();
    alt->kind = Node::alternate;
    alt->parts.push_back(std::move(first));
    while (more() && peek() == '|') {
      ++at_;
      alt->parts.push_back(sequence());
    }
    return alt;
  }

  // May return a concat with no parts, which is how "a|" and "()" come to match the empty string.
  NodePtr sequence() {
    auto seq = std::make_unique<Node>();
    seq->kind = Node::concat;
    while (more() && peek() != '|' && peek() != ')') seq->parts.push_back(quantified());
    return seq;
  }

  NodePtr quantified() {
    NodePtr atom = this->atom();
    // Loops so that quantifiers can stack, each wrapping the node built so far. "a{2,4}" gives min
    // 2 and max 4, "a{2}" gives 2 and 2, and "a{2,}" keeps max at -1.
    while (more()) {
      int min = 0, max = -1;
      const char c = peek();
      if (c == '*') {
        ++at_;
      } else if (c == '+') {
        ++at_;
        min = 1;
      } else if (c == '?') {
        ++at_;
        max = 1;
      } else if (c == '{') {
        ++at_;
        min = number();
        max = min;
        if (more() && peek() == ',') {
          ++at_;
          max = more() && peek() == '}' ? -1 : number();
        }
        // The test on max skips -1, which stands for no upper bound. "{4,2}" and "{101}" are both
        // refused here.
        if (!more() || peek() != '}' || (max >= 0 && max < min) || min > kMaxRepeat || max > kMaxRepeat)
          throw Unsupported();
        ++at_;
      } else {
        break;
      }
      if (more() && peek() == '?') ++at_;  // lazy: the same for a yes-or-no search
      // Refuses a quantifier directly on an anchor, such as "^*".
      if (atom->kind == Node::begin || atom->kind == Node::end) throw Unsupported();
      auto r = std::make_unique<Node>();
      r->kind = Node::repeat;
      r->min = min;
      r->max = max;
      r->parts.push_back(std::move(atom));
      atom = std::move(r);
    }
    return atom;
  }

  int number() {
    int n = 0;
    const std::size_t start = at_;
    while (more() && peek() >= '0' && peek() <= '9' && at_ - start < 4) n = n * 10 + (p_[at_++] - '0');
    if (at_ == start) throw Unsupported();
    return n;
  }

  NodePtr single(const CharSet& s) {
    auto n = std::make_unique<Node>();
    n->kind = Node::set;
    n->chars = s;
    return n;
  }

  CharSet escaped() {
    if (!more()) throw Unsupported();
    const char c = p_[at_++];
    // Must come before the letter test below, which would refuse these letters as unknown escapes.
    if (std::string_view("dDwWsS").find(c) != std::string_view::npos) return classOf(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      CharSet s;
      if (c == 't')
        s['\t'] = true;
      else if (c == 'n')
        s['\n'] = true;
      else if (c == 'r')
        s['\r'] = true;
      else
        throw Unsupported();  // \b, back-references and the like
      return s;
    }
    CharSet s;
    s[static_cast<unsigned char>(c)] = true;
    return s;
  }

  NodePtr atom() {
    // Reads unchecked: quantified() is reached only from sequence(), which has already seen that a
    // character is left.
    const char c = p_[at_++];
    switch (c) {
      case '^': {
        auto n = std::make_unique<Node>();
        n->kind = Node::begin;
        return n;
      }
      case '$': {
        auto n = std::make_unique<Node>();
        n->kind = Node::end;
        return n;
      }
      case '.': {
        CharSet s;
        s.set();
        s['\n'] = false;
        s['\r'] = false;
        return single(s);
      }
      case '(': {
        // Here the cursor is on "?", so the ":" is looked for one further on and both are skipped
        // together.
        if (more() && peek() == '?') {
          if (at_ + 1 < p_.size() && p_[at_ + 1] == ':')
            at_ += 2;
          else
            throw Unsupported();  // look-arounds and named groups
        }
        NodePtr inner = alternation();
        if (!more() || peek() != ')') throw Unsupported();
        ++at_;
        return inner;
      }
      case '[': return single(bracket());
      case '\\': return single(escaped());
      case '*':
      case '+':
      case '?':
      case '{':
      case ')': throw Unsupported();
      default: {
        CharSet s;
        s[static_cast<unsigned char>(c)] = true;
        return single(s);
      }
    }
  }

  CharSet bracket() {
    CharSet s;
    bool negate = false;
    if (more() && peek() == '^') {
      negate = true;
      ++at_;
    }
    // A "]" in first place is a literal, also after "^": "[]a]" holds "]" and "a". Only a later
    // one closes the class.
    bool first = true;
    while (true) {
      if (!more()) throw Unsupported();
      char c = p_[at_++];
      if (c == ']' && !first) break;
      first = false;
      if (c == '\\') {
        const CharSet e = escaped();
        // A class such as \d is merged whole and cannot start a range. A one-character escape
        // falls through instead, so that it can be the lower end of one.
        if (e.count() != 1) {
          s |= e;
          continue;
        }
        for (int i = 0; i < 256; ++i)
          if (e[i]) c = static_cast<char>(i);
      }
      // A "-" just before the closing "]" is a literal, so "[a-]" holds "a" and "-".
      if (at_ + 1 < p_.size() && peek() == '-' && p_[at_ + 1] != ']') {
        ++at_;
        char hi = p_[at_++];
        if (hi == '\\') {
          const CharSet e = escaped();
          if (e.count() != 1) throw Unsupported();
          for (int i = 0; i < 256; ++i)
            if (e[i]) hi = static_cast<char>(i);
        }
        // Compared as unsigned bytes, since a signed char would put values above 127 below the
        // ASCII ones.
        const auto lo = static_cast<unsigned char>(c), up = static_cast<unsigned char>(hi);
        if (up < lo) throw Unsupported();
        for (int i = lo; i <= up; ++i) s[i] = true;
      } else {
        s[static_cast<unsigned char>(c)] = true;
      }
    }
    // Flipped last, once the whole set is known. A negated class therefore also takes in line
    // breaks unless they are listed.
    if (negate) s.flip();
    return s;
  }

  std::string_view p_;
  std::size_t at_ = 0;
};

// The automaton: one instruction list, run with every live state at once.
struct Inst {
  // split continues at both x and y, jump at x, and the others fall through to the next
  // instruction, except match, which ends the search.
  enum Op { chars, split, jump, begin, end, match } op;
  int set = -1;  // index into sets
  int x = 0, y = 0;
};

class Compiler {
 public:
  std::vector<Inst> code;
  std::vector<CharSet> sets;

  // Appends the code for one node so that control leaves by running off its end. Targets are
  // patched by index and not by reference, because nested calls grow the vector and may move it.
  void emit(const Node& n) {
    if (code.size() > kMaxProgram) throw Unsupported();
    switch (n.kind) {
      case Node::set:
        sets.push_back(n.chars);
        code.push_back({Inst::chars, static_cast<int>(sets.size() - 1)});
        break;
      case Node::begin: code.push_back({Inst::begin}); break;
      case Node::end: code.push_back({Inst::end}); break;
      case Node::empty: break;
      case Node::concat:
        for (const auto& p : n.parts) emit(*p);
        break;
      // For "a|b" this yields 0 split to 1 and 3, 1 chars a, 2 jump to 4, 3 chars b. The jumps
      // wait in a list because the common end is known only after the last branch.
      case Node::alternate: {
        std::vector<std::size_t> jumps;
        for (std::size_t i = 0; i < n.parts.size(); ++i) {
          if (i + 1 < n.parts.size()) {
            const std::size_t split = code.size();
            code.push_back({Inst::split});
            code[split].x = static_cast<int>(code.size());
            emit(*n.parts[i]);
            jumps.push_back(code.size());
            code.push_back({Inst::jump});
            code[split].y = static_cast<int>(code.size());
          } else {
            emit(*n.parts[i]);
          }
        }
        for (auto j : jumps) code[j].x = static_cast<int>(code.size());
        break;
      }
      case Node::repeat: {
        const Node& body = *n.parts.front();
        for (int i = 0; i < n.min; ++i) emit(body);
        // After the required copies comes a loop: "a+" becomes 0 chars, 1 split to 2 and 4, 2
        // chars, 3 jump to 1.
        if (n.max < 0) {
          const std::size_t split = code.size();
          code.push_back({Inst::split});
          code[split].x = static_cast<int>(code.size());
          emit(body);
          code.push_back({Inst::jump, -1, static_cast<int>(split)});
          code[split].y = static_cast<int>(code.size());
        } else {
          // Each optional copy has its own split, and all of them leave to the same end. "a{2,4}"
          // becomes two plain copies, then split and copy twice, with both splits leaving to 6.
          std::vector<std::size_t> splits;
          for (int i = n.min; i < n.max; ++i) {
            splits.push_back(code.size());
            code.push_back({Inst::split});
            code[splits.back()].x = static_cast<int>(code.size());
            emit(body);
          }
          for (auto s : splits) code[s].y = static_cast<int>(code.size());
        }
        break;
      }
    }
  }
};

// Follows the instructions that consume no character and lists the chars and match ones reached.
// The mark stops loops such as that of "(a*)*" and keeps one instruction from being listed twice
// under the same mark.
void addState(const std::vector<Inst>& code, std::vector<int>& list, std::vector<std::size_t>& seen, std::size_t mark,
              int pc, std::size_t pos, std::size_t size) {
  std::vector<int> stack{pc};
  while (!stack.empty()) {
    const int at = stack.back();
    stack.pop_back();
    if (seen[at] == mark) continue;
    seen[at] = mark;
    const Inst& in = code[at];
    switch (in.op) {
      case Inst::split:
        stack.push_back(in.y);
        stack.push_back(in.x);
        break;
      case Inst::jump: stack.push_back(in.x); break;
      case Inst::begin:
        // A failed anchor drops the path here, since pos stays the same for the whole walk.
        if (pos == 0) stack.push_back(at + 1);
        break;
      case Inst::end:
        if (pos == size) stack.push_back(at + 1);
        break;
      default: list.push_back(at);
    }
  }
}

}  // namespace

std::optional<bool> patternSearch(std::string_view pattern, std::string_view text) {
  Compiler c;
  try {
    const NodePtr tree = Parser(pattern).parse();
    c.emit(*tree);
  } catch (const Unsupported&) {
    return std::nullopt;
  }
  // Added before seen is sized, because seen needs one slot for each instruction.
  c.code.push_back({Inst::match});
  std::vector<std::size_t> seen(c.code.size(), 0);
  // Raised before each use, so no mark equals the 0 that seen starts with.
  std::size_t mark = 0;
  std::vector<int> now, next;
  for (std::size_t pos = 0;; ++pos) {
    addState(c.code, now, seen, ++mark, 0, pos, text.size());  // a match may begin anywhere
    for (int pc : now)
      if (c.code[pc].op == Inst::match) return true;
    // Tested after the match check, so an empty text and a match ending on the last character are
    // still found.
    if (pos == text.size()) return false;
    next.clear();
    ++mark;
    const auto ch = static_cast<unsigned char>(text[pos]);
    for (int pc : now) {
      const Inst& in = c.code[pc];
      // Passes pos + 1 because the character is consumed by then. With "b$" on "ab", the "b" at 1
      // leads to position 2, which equals the size, and the end anchor lets the path through.
      if (in.op == Inst::chars && c.sets[in.set][ch]) addState(c.code, next, seen, mark, pc + 1, pos + 1, text.size());
    }
    now.swap(next);
  }
}

}  // namespace kep
