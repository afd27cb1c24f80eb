/*
 * Parses a small part of jq by recursive descent into a tree of nodes, then evaluates that tree
 * against one JSON value and prints the results as gh would. JqProgram::parse runs JqParser over
 * the whole expression; JqProgram::run walks the tree with eval, which appends results to a
 * vector, and turns each into a line through gh_result_text. Unsupported can be thrown by parsing
 * or evaluation, JqError only by evaluation. The ? and // operators catch JqError alone, so
 * Unsupported still reaches parse or run, which answer nullopt.
 */
#include "gh_jq.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace quillon {

namespace {

// The part of jq known here.

struct JqError {};      // jq fails here: gh prints its error and fails too
struct Unsupported {};  // a case left to gh

enum class Kind {
  kIdentity,     // .
  kField,        // term .name
  kIndex,        // term [n]
  kIterate,      // term []
  kSlice,        // term [a:b]
  kTry,          // term ?
  kPipe,         // a | b
  kComma,        // a , b
  kAlternative,  // a // b
  kArray,        // [a] or []
  kObject,       // {k: v, ...}
  kLiteral,      // a number, text, true, false or null
  kLength,
  kAdd,
};

}  // namespace

// Which members are set depends on kind. a is null for kIdentity, kLiteral, kObject, kLength, kAdd
// and the empty kArray; eval dereferences it without a check for the other kinds, so the parser
// must set it there. b is set only for kPipe, kComma and kAlternative.
struct JqProgram::Node {
  Kind kind = Kind::kIdentity;
  std::unique_ptr<Node> a;               // the term a suffix applies to, or the left side
  std::unique_ptr<Node> b;               // the right side
  std::string name;                      // kField
  Json value;                            // kLiteral; kIndex's index
  std::optional<std::int64_t> from, to;  // kSlice
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> pairs;  // kObject
};

namespace {

using Node = JqProgram::Node;
using NodePtr = std::unique_ptr<Node>;

NodePtr make(Kind kind, NodePtr a = nullptr, NodePtr b = nullptr) {
  auto node = std::make_unique<Node>();
  node->kind = kind;
  node->a = std::move(a);
  node->b = std::move(b);
  return node;
}

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// One method per precedence level, loosest first: pipe calls comma, comma calls alternative,
// alternative calls term, and term calls primary and then wraps suffixes around it. at_ is the
// index of the next unread byte and is not reset between calls, so one parser serves one
// expression.
class JqParser {
 public:
  explicit JqParser(std::string_view text) : s_(text) {}

  NodePtr program() {
    NodePtr root = pipe();
    space();
    // Input left over means the grammar stopped early. For ". foo" the dot parses as the identity
    // and foo stays unread, so the expression is refused instead of losing its tail.
    if (at_ != s_.size()) throw Unsupported{};
    return root;
  }

 private:
  void space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
      ++at_;
    }
  }
  // Skips blanks even when the token does not match. substr throws if at_ lies past the end, so
  // at_ must not exceed the size; at the end it gives an empty view, which matches no token.
  bool peek(std::string_view token) {
    space();
    return s_.substr(at_, token.size()) == token;
  }
  bool take(std::string_view token) {
    if (!peek(token)) return false;
    at_ += token.size();
    return true;
  }
  void expect(std::string_view token) {
    if (!take(token)) throw Unsupported{};
  }
  std::string ident() {
    space();
    if (at_ >= s_.size() || !is_ident_start(s_[at_])) throw Unsupported{};
    const std::size_t from = at_;
    while (at_ < s_.size() && is_ident_char(s_[at_])) ++at_;
    return std::string(s_.substr(from, at_ - from));
  }
  // A plain text literal: escapes of quote and backslash only, no interpolation.
  std::string text() {
    expect("\"");
    std::string out;
    while (at_ < s_.size() && s_[at_] != '"') {
      if (s_[at_] == '\\') {
        if (at_ + 1 >= s_.size() || (s_[at_ + 1] != '"' && s_[at_ + 1] != '\\')) {
          throw Unsupported{};
        }
        // Steps over the backslash so that the append below takes the escaped character, and an
        // escaped quote does not end the loop.
        ++at_;
      }
      out += s_[at_++];
    }
    expect("\"");
    return out;
  }
  // Gives nullopt when no number starts here, having consumed only blanks, so the caller can try
  // something else. A lone minus sign or a value outside 64 bits fails in from_chars and is
  // refused.
  std::optional<std::int64_t> integer() {
    space();
    const std::size_t from = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    if (at_ == from) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, error] = std::from_chars(s_.data() + from, s_.data() + at_, v);
    if (error != std::errc() || end != s_.data() + at_) throw Unsupported{};
    return v;
  }

  NodePtr pipe() {
    NodePtr left = comma();
    // Recursing on the right makes a | b | c into a | (b | c). An update operator such as |= is
    // first taken for a pipe, but no term can start with =, so primary then refuses it.
    if (take("|")) return make(Kind::kPipe, std::move(left), pipe());
    return left;
  }
  NodePtr comma() {
    NodePtr left = alternative();
    while (take(",")) left = make(Kind::kComma, std::move(left), alternative());
    return left;
  }
  NodePtr alternative() {
    NodePtr left = term();
    // Groups to the right, so in a // b // c the last choice is reached only when both a and b
    // give nothing usable.
    if (take("//")) return make(Kind::kAlternative, std::move(left), alternative());
    // Any other operator is outside the part known here.
    space();
    if (at_ < s_.size() &&
        std::string_view("+-*/%=<>!;$#@`'").find(s_[at_]) != std::string_view::npos) {
      throw Unsupported{};
    }
    return left;
  }
  // An object's value: terms joined by pipes, as jq's grammar allows there.
  NodePtr object_value() {
    // Starts at term, not comma, because a comma here separates pairs: {a: 1, b: 2} has two keys.
    // A value using a comma or // must be in parentheses, which primary hands to pipe.
    NodePtr left = term();
    if (take("|")) return make(Kind::kPipe, std::move(left), object_value());
    return left;
  }

  NodePtr term() {
    // Each suffix wraps the tree built so far, so the last one ends up outermost: .a[0]? becomes
    // kTry over kIndex over kField over kIdentity. Evaluation then descends to the identity and
    // applies the suffixes in written order.
    NodePtr t = primary();
    for (;;) {
      space();
      if (at_ >= s_.size()) return t;
      if (s_[at_] == '?') {
        ++at_;
        t = make(Kind::kTry, std::move(t));
      } else if (s_[at_] == '[') {
        t = bracket(std::move(t));
      } else if (s_[at_] == '.' && at_ + 1 < s_.size() &&
                 (is_ident_start(s_[at_ + 1]) || s_[at_ + 1] == '"')) {
        ++at_;
        t = field(std::move(t));
      } else {
        return t;
      }
    }
  }
  NodePtr field(NodePtr of) {
    NodePtr node = make(Kind::kField, std::move(of));
    node->name = peek("\"") ? text() : ident();
    return node;
  }
  // `[` … `]` after a term: iteration, an index or a slice.
  NodePtr bracket(NodePtr of) {
    expect("[");
    if (take("]")) return make(Kind::kIterate, std::move(of));
    if (peek("\"")) {
      NodePtr node = make(Kind::kField, std::move(of));
      node->name = text();
      expect("]");
      return node;
    }
    // A missing bound stays nullopt, unlike a 0: [2:] has only from and [:2] has only to, and eval
    // fills in the other from the array's size.
    const std::optional<std::int64_t> from = integer();
    if (take(":")) {
      NodePtr node = make(Kind::kSlice, std::move(of));
      node->from = from;
      node->to = integer();
      expect("]");
      return node;
    }
    // Computed keys such as .[.x] end here, since integer finds no digit and no colon follows.
    if (!from) throw Unsupported{};
    NodePtr node = make(Kind::kIndex, std::move(of));
    node->value = *from;
    expect("]");
    return node;
  }

  NodePtr primary() {
    space();
    if (at_ >= s_.size()) throw Unsupported{};
    const char c = s_[at_];
    if (c == '.') {
      ++at_;
      if (at_ < s_.size() && s_[at_] == '.') throw Unsupported{};  // recursion
      NodePtr self = make(Kind::kIdentity);
      // No blanks are skipped before this test, so a name must touch its dot. For .[0] the
      // identity is returned and term adds the index.
      if (at_ < s_.size() && (is_ident_start(s_[at_]) || s_[at_] == '"'))
        return field(std::move(self));
      return self;
    }
    if (c == '(') {
      ++at_;
      NodePtr inner = pipe();
      expect(")");
      return inner;
    }
    if (c == '[') {
      ++at_;
      if (take("]")) return make(Kind::kArray);
      NodePtr node = make(Kind::kArray, pipe());
      expect("]");
      return node;
    }
    if (c == '{') return object();
    if (c == '"') {
      NodePtr node = make(Kind::kLiteral);
      node->value = text();
      return node;
    }
    if ((c >= '0' && c <= '9')) {
      const std::size_t from = at_;
      const std::optional<std::int64_t> v = integer();
      // Fractions and exponents are refused: 1.5 would otherwise be read as 1 with .5 left over.
      if (!v || (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E'))) {
        at_ = from;
        throw Unsupported{};
      }
      NodePtr node = make(Kind::kLiteral);
      node->value = *v;
      return node;
    }
    // Anything not matched above must be a known word. A negative literal is refused here, because
    // a minus sign starts no identifier.
    const std::string word = ident();
    if (word == "length") return make(Kind::kLength);
    if (word == "add") return make(Kind::kAdd);
    NodePtr node = make(Kind::kLiteral);
    if (word == "null") {
      node->value = nullptr;
    } else if (word == "true" || word == "false") {
      node->value = word == "true";
    } else {
      throw Unsupported{};
    }
    return node;
  }

  NodePtr object() {
    expect("{");
    NodePtr node = make(Kind::kObject);
    if (take("}")) return node;
    for (;;) {
      std::string key = peek("\"") ? text() : ident();
      NodePtr value;
      if (take(":")) {
        value = object_value();
      } else {  // {name} is {name: .name}
        value = make(Kind::kField, make(Kind::kIdentity));
        value->name = key;
      }
      node->pairs.emplace_back(std::move(key), std::move(value));
      if (take("}")) return node;
      expect(",");
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

// ---- Evaluation: every output of a node for one input, appended in order ----

bool truthy(const Json& v) { return !(v.is_null() || (v.is_boolean() && !v.get<bool>())); }

// The + behind add. Null is neutral on either side, objects merge with b's value winning for a
// shared key, and mixed types such as text and number are a JqError.
Json plus(const Json& a, const Json& b) {
  if (a.is_null()) return b;
  if (b.is_null()) return a;
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() + b.get<double>();
    if (a.is_number_integer() && b.is_number_integer()) {
      std::int64_t sum = 0;
      // Integer sums stay exact while they fit in 64 bits; on overflow the code falls through to a
      // sum of doubles, which may round.
      if (!__builtin_add_overflow(a.get<std::int64_t>(), b.get<std::int64_t>(), &sum)) return sum;
    }
    return a.get<double>() + b.get<double>();
  }
  if (a.is_string() && b.is_string()) return a.get<std::string>() + b.get<std::string>();
  if (a.is_array() && b.is_array()) {
    Json out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  if (a.is_object() && b.is_object()) {
    Json out = a;
    for (const auto& [key, value] : b.items()) out[key] = value;
    return out;
  }
  throw JqError{};
}

void eval(const Node& node, const Json& in, std::vector<Json>& out);

// Collects into a list of its own for callers that need a child's results as input. If eval
// throws, that list is lost with it.
std::vector<Json> outputs(const Node& node, const Json& in) {
  std::vector<Json> out;
  eval(node, in, out);
  return out;
}

// Appends to out without clearing it, so several nodes can write to one list in turn. After a
// JqError, out keeps what was already appended: kTry relies on that, while run throws it all away.
void eval(const Node& node, const Json& in, std::vector<Json>& out) {
  switch (node.kind) {
    case Kind::kIdentity:
      out.push_back(in);
      return;
    case Kind::kLiteral:
      out.push_back(node.value);
      return;
    case Kind::kField:
      for (const Json& v : outputs(*node.a, in)) {
        if (v.is_null()) {
          out.push_back(nullptr);
        } else if (v.is_object()) {
          const auto it = v.find(node.name);
          out.push_back(it == v.end() ? Json(nullptr) : *it);
        } else {
          throw JqError{};
        }
      }
      return;
    case Kind::kIndex:
      for (const Json& v : outputs(*node.a, in)) {
        if (v.is_null()) {
          out.push_back(nullptr);
          continue;
        }
        if (!v.is_array()) throw JqError{};
        std::int64_t i = node.value.get<std::int64_t>();
        const auto size = static_cast<std::int64_t>(v.size());
        // Negative indexes count from the end: with 3 elements, -1 becomes 2 and gives the last
        // one, while -4 becomes -1 and gives null, as 3 does.
        if (i < 0) i += size;
        out.push_back(i >= 0 && i < size ? v[static_cast<std::size_t>(i)] : Json(nullptr));
      }
      return;
    case Kind::kIterate:
      for (const Json& v : outputs(*node.a, in)) {
        if (!v.is_array() && !v.is_object()) throw JqError{};
        for (const Json& element : v) out.push_back(element);
      }
      return;
    case Kind::kSlice:
      for (const Json& v : outputs(*node.a, in)) {
        if (v.is_null()) {
          out.push_back(nullptr);
          continue;
        }
        if (!v.is_array()) throw Unsupported{};  // text slices count characters: left to gh
        const auto size = static_cast<std::int64_t>(v.size());
        // A negative bound counts from the end, then both are held within 0 and size. With 5
        // elements, [-2:] gives 3 to 5, the last two, and [-9:2] gives 0 to 2.
        const auto clamp = [&](std::optional<std::int64_t> bound, std::int64_t otherwise) {
          std::int64_t b = bound.value_or(otherwise);
          if (b < 0) b += size;
          return std::clamp<std::int64_t>(b, 0, size);
        };
        const std::int64_t from = clamp(node.from, 0);
        // Raising to up to from keeps the iterator range valid: [3:1] becomes 3 to 3, an empty
        // array.
        const std::int64_t to = std::max(from, clamp(node.to, size));
        out.push_back(Json(v.begin() + from, v.begin() + to));
      }
      return;
    case Kind::kTry:
      try {
        eval(*node.a, in, out);  // what came out before an error stays
      } catch (const JqError&) {
      }
      return;
    case Kind::kPipe:
      for (const Json& v : outputs(*node.a, in)) eval(*node.b, v, out);
      return;
    case Kind::kComma:
      eval(*node.a, in, out);
      eval(*node.b, in, out);
      return;
    case Kind::kAlternative: {
      std::vector<Json> left;
      try {
        eval(*node.a, in, left);
      } catch (const JqError&) {
      }
      bool any = false;
      for (Json& v : left) {
        // Only null and false count as missing, so for .a // 5 a value of 0 or an empty text is
        // kept, while false gives 5. Falsy results are dropped even when others are kept.
        if (!truthy(v)) continue;
        any = true;
        out.push_back(std::move(v));
      }
      if (!any) eval(*node.b, in, out);
      return;
    }
    case Kind::kArray:
      out.push_back(node.a ? Json(outputs(*node.a, in)) : Json::array());
      return;
    case Kind::kObject: {
      // Every combination of the values' outputs, the first key's varying slowest.
      std::vector<std::vector<Json>> values;
      for (const auto& pair : node.pairs) values.push_back(outputs(*pair.second, in));
      // Fixes one key per level and recurses for the rest: {a: (1, 2), b: (3, 4)} gives 1 3, 1 4,
      // 2 3, 2 4. A value without outputs gives no object at all, and a repeated key takes its
      // later value. It is a std::function because it must call itself.
      std::function<void(std::size_t, Json&)> combine = [&](std::size_t k, Json& partial) {
        if (k == values.size()) {
          out.push_back(partial);
          return;
        }
        for (const Json& v : values[k]) {
          Json next = partial;
          next[node.pairs[k].first] = v;
          combine(k + 1, next);
        }
      };
      Json start = Json::object();
      combine(0, start);
      return;
    }
    case Kind::kLength:
      if (in.is_null()) {
        out.push_back(0);
      } else if (in.is_array() || in.is_object()) {
        out.push_back(static_cast<std::int64_t>(in.size()));
      } else if (in.is_number_float()) {
        out.push_back(std::fabs(in.get<double>()));
      } else if (in.is_number()) {
        throw Unsupported{};
      } else if (in.is_string()) {
        std::int64_t n = 0;
        for (const char c : in.get_ref<const std::string&>()) {
          // Counts characters, not bytes, by skipping UTF-8 continuation bytes, those of the form
          // 10xxxxxx: a two-byte é adds 1.
          if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
        }
        out.push_back(n);
      } else {
        throw JqError{};
      }
      return;
    case Kind::kAdd: {
      if (in.is_null()) {
        out.push_back(nullptr);
        return;
      }
      if (!in.is_array() && !in.is_object()) throw JqError{};
      // Starting from null makes an empty array or object add up to null, and lets the first
      // element set the type.
      Json sum = nullptr;
      for (const Json& v : in) sum = plus(sum, v);
      out.push_back(std::move(sum));
      return;
    }
  }
}

}  // namespace

JqProgram::JqProgram(std::unique_ptr<Node> root) : root_(std::move(root)) {}
// Defined here, where Node is complete; the header only declares it, and unique_ptr needs the full
// type to delete it.
JqProgram::~JqProgram() = default;
JqProgram::JqProgram(JqProgram&&) noexcept = default;
JqProgram& JqProgram::operator=(JqProgram&&) noexcept = default;

std::optional<JqProgram> JqProgram::parse(std::string_view expression) {
  try {
    return JqProgram(JqParser(expression).program());
  } catch (const Unsupported&) {
    return std::nullopt;
  }
}

// All or nothing: one failing result discards the lines before it, so a caller never gets partial
// output. An expression without results gives an empty string, which differs from nullopt.
std::optional<std::string> JqProgram::run(const Json& input) const {
  std::vector<Json> results;
  try {
    eval(*root_, input, results);
  } catch (const JqError&) {
    return std::nullopt;
  } catch (const Unsupported&) {
    return std::nullopt;
  }
  std::string printed;
  for (const Json& result : results) {
    const std::optional<std::string> text = gh_result_text(result);
    if (!text) return std::nullopt;
    printed += *text;
    printed += '\n';
  }
  return printed;
}

}  // namespace quillon
