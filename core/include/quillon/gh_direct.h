#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/gh_runner.h"
#include "quillon/http_client.h"

namespace quillon {

// Where gh sends API requests for a host: https://api.github.com/ for github.com, else
// https://HOST/api/v3/ (an enterprise host).
std::string gh_api_base(std::string_view host);

// The host the gh children of this process go to: the one set_gh_host names when it is not
// github.com, else the environment's GH_HOST, else github.com.
std::string gh_child_host();

struct GhDirectOptions {
  // The host to ask; read when the first request needs it. Default: gh_child_host.
  std::function<std::string()> host = gh_child_host;
  // Told once why requests go through gh after all, or that they go straight to the host.
  // Never handed the token.
  std::function<void(const std::string&)> note;
};

// What a DirectGhRunner did so far.
struct GhDirectStats {
  std::uint64_t direct = 0;  // calls answered without a gh process
  std::uint64_t handed = 0;  // calls left to gh (sign-in, GraphQL, unknown forms, fallbacks)
  bool off = false;          // the direct path was given up for the rest of the runner's life
};

// A GhRunner that answers the REST reads of a fetch (`gh api PATH` with -H headers,
// --include, --paginate and the --jq expressions collection uses) itself, through `http`, and
// prints exactly what gh would: the body, the jq results as gh formats them, the headers as
// gh lists them, or for a refused request the failure text gh ends with ("gh: Not Found
// (HTTP 404)", GitHub's error list, "gh: HTTP 500"). Every other call, and every answer it
// cannot vouch for (a redirect, a body Go would not read, a jq error, a scope hint), is handed
// to `gh` unchanged, so callers see no difference but speed.
//
// The token is asked of gh once (`gh auth token --hostname HOST`), kept in memory only,
// wiped when the runner ends, and sent only to gh_api_base(HOST) over HTTPS. Without a
// token, or once a request gets no answer at all, every call goes to gh (noted once).
// Safe to call from several threads; `gh` and `http` must outlive it.
class DirectGhRunner final : public GhRunner {
 public:
  DirectGhRunner(GhRunner& gh, HttpClient& http, GhDirectOptions options = {});
  ~DirectGhRunner() override;
  DirectGhRunner(const DirectGhRunner&) = delete;
  DirectGhRunner& operator=(const DirectGhRunner&) = delete;

  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout_secs) override;
  Result<std::string> run_or_stop(const std::vector<std::string>& args, unsigned timeout_secs,
                                  const StopSignal& stop) override;

  GhDirectStats stats() const;

 private:
  struct Call;
  enum class State { kUnknown, kOn, kOff };
  // The state after the first setup: reads the token when nobody has yet.
  State ready(const StopSignal& stop);
  void give_up(const std::string& why);
  Result<std::string> hand_to_gh(const std::vector<std::string>& args, unsigned timeout_secs,
                                 const StopSignal& stop);

  GhRunner& gh_;
  HttpClient& http_;
  GhDirectOptions options_;

  std::mutex setup_;  // held while the token is read
  mutable std::mutex mutex_;
  State state_ = State::kUnknown;
  std::string token_;
  std::string base_;
  GhDirectStats stats_;
};

}  // namespace quillon
