// The updater of the Windows program, run once as a silent check would run it, for the
// installer test under wine:
//   win_update_check FEED_URL PUBKEY_BASE64 RUNNING_VERSION DOWNLOAD_DIR
// It reads the feed with the program's own HTTP client, checks the manifest and the
// installer against the key, saves the installer in DOWNLOAD_DIR and starts it in the
// progress-only mode, exactly as the program does. Prints every updater line and status, and
// "quit" when the updater hands over to the installer. Exits 0 only then.
#include <windows.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/files.h"
#include "quillon/http_client.h"
#include "quillon/process.h"
#include "quillon/win_text.h"
#include "trellis/updater/updater.h"

namespace {

// The desktop shell reduced to what a silent check uses: everything it is told is printed.
class PrintingShell final : public quillon::UpdaterShell {
 public:
  void emit(std::string_view event, const quillon::Json& payload) override {
    say(std::string(event) + " " + payload.dump());
  }
  void show_message(std::string_view title, std::string_view text, quillon::NoticeLevel) override {
    say("message " + std::string(title) + ": " + std::string(text));
  }
  void ask(std::string_view title, std::string_view, std::string_view,
           std::function<void(bool)> answer) override {
    // A silent check never asks; a question would be a fault of the check.
    say("asked " + std::string(title));
    answer(false);
  }
  void set_quitting(bool quitting) override { say(quitting ? "quitting" : "not quitting"); }
  bool prereleases_wanted() override { return false; }
  void run_before_quit_hook() override {}
  quillon::Status restart(const std::filesystem::path&) override {
    say("restart");
    return quillon::Error{"this check only runs installers"};
  }
  void quit() override {
    say("quit");
    quit_ = true;
  }
  void open_url(const std::string& url) override { say("open " + url); }
  void show_notice(const std::string& line) override { say("notice " + line); }

  bool quit_asked() const { return quit_; }

 private:
  void say(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::cout << line << "\n" << std::flush;
  }

  std::mutex mutex_;
  bool quit_ = false;
};

}  // namespace

int main() {
  const std::vector<std::string> args = quillon::command_line_arguments();
  if (args.size() != 4) {
    std::cerr << "usage: win_update_check FEED_URL PUBKEY_BASE64 RUNNING_VERSION DOWNLOAD_DIR\n";
    return 2;
  }
  // The program's own settings for an installed copy, with the test's feed, key and version.
  quillon::UpdaterConfig config = quillon::built_in_updater_config("Quillon");
  config.endpoint = args[0];
  config.pubkey = args[1];
  config.current_version = args[2];
  config.download_dir = quillon::path_from_utf8(args[3]);
  config.installer_kind = "nsis";
  config.release_build = true;

  PrintingShell shell;
  quillon::Updater updater(config, shell, quillon::default_http_client(),
                           quillon::real_process_runner(), std::cout);
  updater.check_for_updates(false);
  return shell.quit_asked() ? 0 : 1;
}
