#include "record_decoder.h"

#include <algorithm>
#include <string_view>

#include "quillon/dates.h"
#include "quillon/json_text.h"

// Builds without simdjson (the Windows cross-build) read every file with the strict decoders.
#if QUILLON_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace quillon {

#if QUILLON_HAVE_SIMDJSON
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The fast reading either takes a text as an ordinary record or gives up and leaves the
// text to the strict decoder; it never rejects a text on its own.
enum class Fast { kTaken, kGiveUp };

// Every object under `e` holds each key once (the strict decoder fails a record otherwise,
// even inside members that it ignores).
bool keys_unique(object obj) {
  std::string_view keys[24];
  std::size_t n = 0;
  std::vector<std::string_view> many;
  for (const auto field : obj) {
    if (n < std::size(keys)) {
      for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] == field.key) return false;
      }
      keys[n++] = field.key;
    } else {
      if (many.empty()) many.assign(keys, keys + n);
      many.push_back(field.key);
    }
  }
  if (many.empty()) return true;
  std::sort(many.begin(), many.end());
  return std::adjacent_find(many.begin(), many.end()) == many.end();
}

bool clean(element e) {
  if (e.type() == element_type::OBJECT) {
    object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS || !keys_unique(obj)) return false;
    for (const auto field : obj) {
      if (!clean(field.value)) return false;
    }
  } else if (e.type() == element_type::ARRAY) {
    array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS) return false;
    for (const element item : arr) {
      if (!clean(item)) return false;
    }
  }
  return true;
}

bool count_of(element e, std::uint64_t& out) {
  if (e.type() == element_type::INT64) {
    std::int64_t v = 0;
    if (e.get_int64().get(v) != simdjson::SUCCESS || v < 0) return false;
    out = static_cast<std::uint64_t>(v);
    return true;
  }
  if (e.type() == element_type::UINT64) return e.get_uint64().get(out) == simdjson::SUCCESS;
  return false;
}

// Values that the dashboard reads as counts: anything but a count is 0.
std::uint64_t count_or_zero(element e) {
  std::uint64_t v = 0;
  return count_of(e, v) ? v : 0;
}

bool instant_of(element e, std::int64_t& out) {
  return e.type() == element_type::INT64 && e.get_int64().get(out) == simdjson::SUCCESS;
}

bool text_of(element e, std::string_view& out) {
  return e.type() == element_type::STRING && e.get_string().get(out) == simdjson::SUCCESS;
}

bool day_of(element e, std::int32_t& out) {
  std::string_view text;
  if (!text_of(e, text)) return false;
  const auto day = parse_day(text);
  if (!day) return false;
  out = static_cast<std::int32_t>(*day);
  return true;
}

// Walks the members of `e`, which must be an object with unique keys, calling
// `member(key, value)` for each; that returns false to give up.
template <class Member>
bool members(element e, Member member) {
  object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS || !keys_unique(obj)) return false;
  for (const auto field : obj) {
    if (!member(field.key, field.value)) return false;
  }
  return true;
}

template <class Item>
bool items(element e, Item item) {
  array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return false;
  for (const element value : arr) {
    if (!item(value)) return false;
  }
  return true;
}

// A referrer or path row: its text member, `count` and `uniques`.
template <class Row>
bool row_of(element e, const char* text_key, Row& row, std::string& text) {
  unsigned seen = 0;
  const bool ok = members(e, [&](std::string_view key, element value) {
    std::string_view s;
    if (key == text_key) {
      if (!text_of(value, s)) return false;
      text.assign(s);
      seen |= 1;
    } else if (key == "count") {
      if (!count_of(value, row.count)) return false;
      seen |= 2;
    } else if (key == "uniques") {
      if (!count_of(value, row.uniques)) return false;
      seen |= 4;
    } else {
      return clean(value);
    }
    return true;
  });
  return ok && seen == 7;
}

Fast fast_traffic(element root, TrafficFigures& out, std::string& repo) {
  unsigned seen = 0;
  const bool ok = members(root, [&](std::string_view key, element value) {
    std::string_view text;
    if (key == "repo") {
      if (!text_of(value, text)) return false;
      repo.assign(text);
      seen |= 1 << 0;
    } else if (key == "date") {
      if (!day_of(value, out.day)) return false;
      seen |= 1 << 1;
    } else if (key == "timestamp") {
      std::int64_t ts = 0;
      if (!instant_of(value, ts)) return false;
      seen |= 1 << 2;
    } else if (key == "views") {
      if (!count_of(value, out.views)) return false;
      seen |= 1 << 3;
    } else if (key == "uniqueViews") {
      if (!count_of(value, out.unique_views)) return false;
      seen |= 1 << 4;
    } else if (key == "clones") {
      if (!count_of(value, out.clones)) return false;
      seen |= 1 << 5;
    } else if (key == "uniqueClones") {
      if (!count_of(value, out.unique_clones)) return false;
      seen |= 1 << 6;
    } else if (key == "referrers") {
      if (!items(value, [&](element item) {
            ReferrerEntry r;
            if (!row_of(item, "referrer", r, r.referrer)) return false;
            out.referrers.push_back(std::move(r));
            return true;
          })) {
        return false;
      }
      seen |= 1 << 7;
    } else if (key == "paths") {
      std::string path;
      if (!items(value, [&](element item) {
            PathEntry p;
            return row_of(item, "path", p, path);
          })) {
        return false;
      }
      seen |= 1 << 8;
    } else {
      return clean(value);
    }
    return true;
  });
  return ok && seen == (1u << 9) - 1 ? Fast::kTaken : Fast::kGiveUp;
}

bool optional_count_of(element e, std::optional<std::uint64_t>& out) {
  if (e.type() == element_type::NULL_VALUE) return true;
  std::uint64_t v = 0;
  if (!count_of(e, v)) return false;
  out = v;
  return true;
}

bool repo_totals_of(element e, RepoTotals& r) {
  unsigned seen = 0;
  const bool ok = members(e, [&](std::string_view key, element value) {
    std::string_view text;
    if (key == "name") {
      if (!text_of(value, text)) return false;
      r.name.assign(text);
      seen |= 1;
    } else if (key == "stars") {
      if (!count_of(value, r.stars)) return false;
      seen |= 2;
    } else if (key == "downloads") {
      if (!count_of(value, r.downloads)) return false;
      seen |= 4;
    } else if (key == "npmDownloads") {
      return optional_count_of(value, r.npm_downloads);
    } else if (key == "pypiDownloads") {
      return optional_count_of(value, r.pypi_downloads);
    } else if (key == "crateDownloads") {
      return optional_count_of(value, r.crate_downloads);
    } else {
      return clean(value);
    }
    return true;
  });
  return ok && seen == 7;
}

Fast fast_snapshot(element root, Snapshot& out) {
  unsigned seen = 0;
  const bool ok = members(root, [&](std::string_view key, element value) {
    std::string_view text;
    if (key == "timestamp") {
      if (!instant_of(value, out.timestamp)) return false;
      seen |= 1;
    } else if (key == "date") {
      if (!text_of(value, text) || !parse_day(text)) return false;
      out.date.assign(text);
      seen |= 2;
    } else if (key == "repos") {
      if (!items(value, [&](element item) {
            RepoTotals r;
            if (!repo_totals_of(item, r)) return false;
            out.repos.push_back(std::move(r));
            return true;
          })) {
        return false;
      }
      seen |= 4;
    } else if (key == "totals") {
      unsigned totals_seen = 0;
      if (!members(value,
                   [&](std::string_view k, element v) {
                     if (k == "stars") {
                       if (!count_of(v, out.totals.stars)) return false;
                       totals_seen |= 1;
                     } else if (k == "downloads") {
                       if (!count_of(v, out.totals.downloads)) return false;
                       totals_seen |= 2;
                     } else {
                       return clean(v);
                     }
                     return true;
                   }) ||
          totals_seen != 3) {
        return false;
      }
      seen |= 8;
    } else {
      return clean(value);
    }
    return true;
  });
  return ok && seen == 15 ? Fast::kTaken : Fast::kGiveUp;
}

Fast fast_history(element root, HistoryFigures& out) {
  unsigned seen = 0;
  bool ascending = true;
  const bool ok = members(root, [&](std::string_view key, element value) {
    std::string_view text;
    if (key == "repo") {
      if (!text_of(value, text)) return false;
      seen |= 1;
    } else if (key == "fetchedAt") {
      std::int64_t at = 0;
      if (!instant_of(value, at)) return false;
      seen |= 2;
    } else if (key == "daily") {
      seen |= 4;
      if (value.type() != element_type::OBJECT) return clean(value);
      out.has_daily = true;
      // Keys are compared as days; a key that is not one is left to the strict decoder.
      return members(value, [&](std::string_view day_key, element v) {
        const auto day = parse_day(day_key);
        if (!day) return false;
        if (!clean(v)) return false;
        const auto d = static_cast<std::int32_t>(*day);
        if (!out.days.empty() && out.days.back().first >= d) ascending = false;
        out.days.emplace_back(d, count_or_zero(v));
        return true;
      });
    } else if (key == "totalStars") {
      std::uint64_t total = 0;
      if (!count_of(value, total)) return false;
      seen |= 8;
    } else {
      return clean(value);
    }
    return true;
  });
  if (!ok || seen != 15) return Fast::kGiveUp;
  if (!ascending) std::sort(out.days.begin(), out.days.end());
  return Fast::kTaken;
}

}  // namespace
#endif

TrafficFigures figures_of(const TrafficSnapshot& t) {
  TrafficFigures f;
  f.day = static_cast<std::int32_t>(parse_day(t.date).value_or(0));
  f.views = t.views;
  f.unique_views = t.unique_views;
  f.clones = t.clones;
  f.unique_clones = t.unique_clones;
  f.referrers = t.referrers;
  return f;
}

HistoryFigures figures_of(const StarHistory& h) {
  HistoryFigures f;
  if (!h.daily.is_object()) return f;
  f.has_daily = true;
  for (const auto& [key, value] : h.daily.items()) {
    const std::uint64_t count = as_count(value).value_or(0);
    if (const auto day = parse_day(key)) {
      f.days.emplace_back(static_cast<std::int32_t>(*day), count);
    } else {
      f.odd.emplace_back(key, count);
    }
  }
  return f;
}

struct RecordDecoder::Parser {
#if QUILLON_HAVE_SIMDJSON
  simdjson::dom::parser dom;
#endif
};

RecordDecoder::RecordDecoder() : parser_(std::make_unique<Parser>()) {
#if QUILLON_HAVE_SIMDJSON
  // The fast path takes no record that the strict parser refuses for its depth (and its
  // recursive walks stay shallow). The parser keeps this depth as it grows; should the
  // allocation fail here, parse() allocates later with simdjson's own, larger limit.
  const simdjson::error_code allocated =
      parser_->dom.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxJsonDepth);
  static_cast<void>(allocated);
#endif
}
RecordDecoder::~RecordDecoder() = default;

char* RecordDecoder::buffer(std::size_t size) {
#if QUILLON_HAVE_SIMDJSON
  constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
#else
  constexpr std::size_t kPadding = 0;
#endif
  if (buffer_.size() < size + kPadding) buffer_.resize(size + kPadding);
  return buffer_.data();
}

#if QUILLON_HAVE_SIMDJSON
namespace {

template <class Record, class FastRead>
bool try_fast(simdjson::dom::parser& parser, const char* data, std::size_t size, Record& out,
              FastRead read) {
  element root;
  if (parser.parse(data, size, false).get(root) != simdjson::SUCCESS) return false;
  return read(root, out) == Fast::kTaken;
}

}  // namespace
#define QUILLON_TRY_FAST(record, read) try_fast(parser_->dom, buffer_.data(), size, record, read)
#else
#define QUILLON_TRY_FAST(record, read) false
#endif

std::optional<Snapshot> RecordDecoder::snapshot(std::size_t size) {
  Snapshot s;
  if (QUILLON_TRY_FAST(s, fast_snapshot)) return s;
  auto decoded = decode_snapshot(std::string_view(buffer_.data(), size));
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

std::optional<TrafficFigures> RecordDecoder::traffic(std::size_t size) {
  TrafficFigures t;
#if QUILLON_HAVE_SIMDJSON
  const auto fast = [this](element root, TrafficFigures& out) {
    return fast_traffic(root, out, traffic_repo_);
  };
  if (QUILLON_TRY_FAST(t, fast)) return t;
#endif
  auto decoded = decode_traffic(std::string_view(buffer_.data(), size));
  if (!decoded) return std::nullopt;
  traffic_repo_ = decoded->repo;
  return figures_of(*decoded);
}

std::optional<HistoryFigures> RecordDecoder::history(std::size_t size) {
  HistoryFigures h;
  if (QUILLON_TRY_FAST(h, fast_history)) return h;
  auto decoded = decode_star_history(std::string_view(buffer_.data(), size));
  if (!decoded) return std::nullopt;
  return figures_of(*decoded);
}

}  // namespace quillon
