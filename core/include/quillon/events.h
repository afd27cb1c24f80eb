#pragma once

#include <string_view>

#include "quillon/json_text.h"

namespace quillon {

// Where the core sends events meant for the page ("fetch:progress", …). The fetch run hands
// in the host's sink; tests hand in a recorder. Implementations must accept calls from any
// thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace quillon
