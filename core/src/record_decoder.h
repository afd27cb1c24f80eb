#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillon/records.h"

namespace quillon {

// One traffic day reduced to what the dashboard reads.
struct TrafficFigures {
  std::int32_t day = 0;    // days since 1970-01-01
  std::uint32_t repo = 0;  // the repository's name as interned by the index
  std::uint64_t views = 0;
  std::uint64_t unique_views = 0;
  std::uint64_t clones = 0;
  std::uint64_t unique_clones = 0;
  std::vector<ReferrerEntry> referrers;
  bool operator==(const TrafficFigures&) const = default;
};

// A star history reduced to what the dashboard reads: the daily counts, with every value
// that is not a count read as 0, as the dashboard reads it.
struct HistoryFigures {
  bool has_daily = false;  // `daily` is a JSON object
  // The keys of `daily` that are "%Y-%m-%d" calendar days, ascending.
  std::vector<std::pair<std::int32_t, std::uint64_t>> days;
  // Every other key, ascending as texts: the dashboard compares them with day texts as texts.
  std::vector<std::pair<std::string, std::uint64_t>> odd;
  bool operator==(const HistoryFigures&) const = default;
};

TrafficFigures figures_of(const TrafficSnapshot& t);
HistoryFigures figures_of(const StarHistory& h);

// Decodes stored record files quickly and exactly as decode_snapshot, decode_traffic and
// decode_star_history do: a text that the fast parser takes as an ordinary record is read
// by it, anything else (an unusual number, a repeated key, broken text, …) is handed to
// those strict decoders, which decide. One per thread: it reuses its buffers.
class RecordDecoder {
 public:
  RecordDecoder();
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  // A buffer for `size` bytes of file content, followed by the parser's padding. Valid
  // until the next call.
  char* buffer(std::size_t size);

  // Decode the first `size` bytes of buffer(); nullopt when the text is not a record.
  std::optional<Snapshot> snapshot(std::size_t size);
  std::optional<TrafficFigures> traffic(std::size_t size);
  // The `repo` of the last record that traffic() decoded; the caller interns it.
  const std::string& traffic_repo() const { return traffic_repo_; }
  std::optional<HistoryFigures> history(std::size_t size);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::vector<char> buffer_;
  std::string traffic_repo_;
};

}  // namespace quillon
