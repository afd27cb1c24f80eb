// The stored-record decoders: the fast reader (RecordDecoder, simdjson) against the strict
// decoders, on the same text. Both must take or refuse it alike and read the same figures.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "quillon/records.h"
#include "record_decoder.h"

namespace {

using namespace quillon;

// One decoder for the whole run, as the store keeps one per thread: its reused buffers and
// parser state are part of what is checked.
RecordDecoder& decoder() {
  static RecordDecoder d;
  return d;
}

std::string_view load(const std::uint8_t* data, std::size_t size) {
  char* buffer = decoder().buffer(size);
  if (size > 0) std::memcpy(buffer, data, size);
  return {buffer, size};
}

std::string describe(const TrafficFigures& f) {
  std::string s = "day " + std::to_string(f.day) + " views " + std::to_string(f.views) + "/" +
                  std::to_string(f.unique_views) + " clones " + std::to_string(f.clones) + "/" +
                  std::to_string(f.unique_clones) + " referrers";
  for (const auto& r : f.referrers) {
    s += " " + r.referrer + ":" + std::to_string(r.count) + "/" + std::to_string(r.uniques);
  }
  return s;
}

std::string describe(const HistoryFigures& f) {
  std::string s = f.has_daily ? "daily" : "no daily";
  for (const auto& [day, stars] : f.days) {
    s += " " + std::to_string(day) + ":" + std::to_string(stars);
  }
  for (const auto& [key, stars] : f.odd) s += " \"" + key + "\":" + std::to_string(stars);
  return s;
}

void check_snapshot(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = load(data, size);
  const auto fast = decoder().snapshot(size);
  const auto strict = decode_snapshot(text);
  fuzz_require(fast.has_value() == strict.has_value(), "snapshot: the readers disagree",
               strict ? "the strict decoder takes it" : strict.error().message);
  if (fast) {
    fuzz_require(*fast == *strict, "snapshot: the readers read different records",
                 encode(*fast) + "\n---\n" + encode(*strict));
  }
}

void check_traffic(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = load(data, size);
  const auto fast = decoder().traffic(size);
  const auto strict = decode_traffic(text);
  fuzz_require(fast.has_value() == strict.has_value(), "traffic: the readers disagree",
               strict ? "the strict decoder takes it" : strict.error().message);
  if (fast) {
    const TrafficFigures expected = figures_of(*strict);
    fuzz_require(*fast == expected, "traffic: the readers read different figures",
                 describe(*fast) + "\n---\n" + describe(expected));
    fuzz_require(decoder().traffic_repo() == strict->repo, "traffic: the readers read another repo",
                 decoder().traffic_repo() + "\n---\n" + strict->repo);
  }
}

void check_history(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = load(data, size);
  const auto fast = decoder().history(size);
  const auto strict = decode_star_history(text);
  fuzz_require(fast.has_value() == strict.has_value(), "star history: the readers disagree",
               strict ? "the strict decoder takes it" : strict.error().message);
  if (fast) {
    const HistoryFigures expected = figures_of(*strict);
    fuzz_require(*fast == expected, "star history: the readers read different figures",
                 describe(*fast) + "\n---\n" + describe(expected));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every input is tried as each kind of record: a text of one kind is a broken one of another.
  check_snapshot(data, size);
  check_traffic(data, size);
  check_history(data, size);
  return 0;
}
