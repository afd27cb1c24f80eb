// The stand-in GitHub (support/stand_in_server.h) as a program of its own, for the desktop
// smoke test, which runs the real gh against it:
//   stand_in_github REPO STARS
// The signed-in user "octo" owns REPO with STARS stars; every other REST request is answered
// 404, as GitHub answers a path it does not know. Prints what points gh here, one NAME=VALUE a
// line, then "ready", and serves on 127.0.0.1 until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "support/stand_in_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: stand_in_github REPO STARS\n";
    return 2;
  }
  const std::string_view stars_text = argv[2];
  std::uint64_t stars = 0;
  const auto parsed =
      std::from_chars(stars_text.data(), stars_text.data() + stars_text.size(), stars);
  if (parsed.ec != std::errc() || parsed.ptr != stars_text.data() + stars_text.size()) {
    std::cerr << "stand_in_github: STARS is not a number: " << stars_text << "\n";
    return 2;
  }
  // Blocked before the server's threads start, so that they inherit it and only sigwait
  // below takes the signal.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quillon::testing::StandInGitHub github;
  github.repositories =
      quillon::Json::array({{{"nameWithOwner", argv[1]}, {"stargazerCount", stars}}});
  github.start();
  github.point_gh_here();
  for (const char* name : {"GH_HOST", "GH_ENTERPRISE_TOKEN", "SSL_CERT_FILE", "GH_CONFIG_DIR",
                           "TMPDIR", "GH_NO_UPDATE_NOTIFIER"}) {
    const char* value = std::getenv(name);
    std::cout << name << "=" << (value != nullptr ? value : "") << "\n";
  }
  std::cout << "ready" << std::endl;

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
