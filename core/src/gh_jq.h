#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/json_text.h"

namespace quillon {

// What gh 2.23 does with an answer's body and a --jq expression, for the expressions collection
// hands it, so that an answer read without gh can be printed as gh would print it.
//
// gh reads the body as Go reads JSON (every number a 64-bit float, an invalid UTF-8 byte a
// U+FFFD) and prints each result on its own line: text as it is, null as nothing, a whole
// number without decimals, another number with two, anything else as compact JSON with sorted
// keys and Go's escapes. Only a small part of the language is known here (paths, iteration,
// slices, pipes, commas, object and array construction, `//`, `?`, `length`, `add`); whatever
// lies outside it, or could come out in an order this code cannot vouch for, is refused, and
// the caller then leaves the call to gh.

// A body read as gh reads it: nullopt when Go would refuse it (gh then fails with Go's own
// words, which are not repeated here).
std::optional<Json> read_go_json(std::string_view body);

// Compact JSON as gh prints a composite jq result.
std::string go_json_text(const Json& value);

// One jq result as gh prints it, without its line feed; nullopt for a value Go cannot print
// (a number out of range).
std::optional<std::string> gh_result_text(const Json& value);

class JqProgram {
 public:
  ~JqProgram();
  JqProgram(JqProgram&&) noexcept;
  JqProgram& operator=(JqProgram&&) noexcept;

  // nullopt when the expression is outside the part known here.
  static std::optional<JqProgram> parse(std::string_view expression);

  // What gh prints for `input`; nullopt when evaluation fails (gh then fails with an error of
  // its own) or reaches a case this code leaves to gh.
  std::optional<std::string> run(const Json& input) const;

  struct Node;

 private:
  explicit JqProgram(std::unique_ptr<Node> root);
  std::unique_ptr<Node> root_;
};

}  // namespace quillon
