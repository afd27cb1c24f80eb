/*
 * Looks up a response header without regard to ASCII case, giving the first match or nullopt if
 * there is none.
 */
#include "quillon/http_client.h"

#include "quillon/text.h"

namespace quillon {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ascii_lower(key) == ascii_lower(name)) return value;
  }
  return std::nullopt;
}

}  // namespace quillon
