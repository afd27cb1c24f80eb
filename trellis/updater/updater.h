#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "quillon/clock.h"
#include "quillon/http_client.h"
#include "quillon/json_text.h"
#include "quillon/process.h"
#include "quillon/result.h"
#include "trellis/updater/manifest.h"
#include "trellis/updater/minisign.h"

namespace quillon {

// How a verified download is put in place.
enum class InstallMethod {
  // The download is the program itself: it replaces the running executable, and the
  // program restarts itself.
  kReplaceExecutable,
  // The download is an installer: it is saved and started in the install mode, and the
  // program quits so that the installer can replace it and start it again.
  kRunInstaller,
};

// Everything an update check starts from. built_in_updater_config() gives the release
// settings this program was built with; tests build their own.
struct UpdaterConfig {
  std::string app_name = "App";
  // The running program's version (a semantic version).
  std::string current_version;
  // The release manifest's address.
  std::string endpoint;
  // The minisign public key: the Base64 of the whole public-key file.
  std::string pubkey;
  // Why this build cannot update (it was made without an update key or feed), or nullopt.
  std::optional<std::string> updates_turned_off(const UpdaterConfig& config);

  // The target key of this build ("linux-x86_64", "windows-x86_64") and the kind of
  // installer the running program came from ("nsis", "msi", or empty).
  std::string target;
  std::string installer_kind;
  InstallMethod install_method = InstallMethod::kReplaceExecutable;
  // kRunInstaller: the installer's mode ("passive": progress shown, nothing asked) and the
  // folder it is saved in (empty: the system's temporary folder).
  std::string install_mode = "passive";
  std::filesystem::path download_dir;
  // kReplaceExecutable: the running program's file.
  std::filesystem::path executable;
  // A development build finds updates but never downloads them.
  bool release_build = false;
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds download_timeout{600'000};
  // Limits of the feed's answers: the manifest and its signature; every download (the size its
  // entry states, and never past the ceiling); the silence that abandons either request.
  std::uint64_t max_manifest_bytes = 64 * 1024;
  std::uint64_t max_download_bytes = std::uint64_t{256} << 20;
  std::chrono::milliseconds stall_timeout{30'000};
  // kReplaceExecutable: how long the new program may take to answer `--version` before it is
  // installed.
  std::chrono::milliseconds probe_timeout{10'000};
  // A version that was installed, failed to start and was rolled back: never offered again.
  std::string skipped_version;
};

// The release settings of this build: the feed address, the public key, the target, the
// installer kind and whether this is a release build are fixed when the program is built;
// the executable is the running one.
UpdaterConfig built_in_updater_config(std::string app_name);

// The target key of this build: operating system and architecture joined by a hyphen.
std::string build_target();

// A release newer than the running program.
struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The release's web page: the manifest's `page`, else the folder of the feed.
  std::string page;
  ReleaseDownload download;
};

// What the program does once an update is in place.
enum class AfterInstall { kRestart, kQuit };

// Fetches the manifest, picks this target's download, compares versions, downloads,
// verifies and installs. Made afresh from the configuration for every check.
class UpdateComponent {
 public:
  // Fails when the configuration cannot work: no feed address, a public key that is not a
  // minisign key, a running version that is not a semantic version. Setting `*cancel`
  // abandons the request under way; it must outlive the component.
  static Result<UpdateComponent> create(const UpdaterConfig& config, HttpClient& http,
                                        ProcessRunner& runner,
                                        const std::atomic<bool>* cancel = nullptr);

  // The newer release, or nullopt when the feed has nothing newer (a 204 answer included). A
  // pre-release counts only when `prereleases` is set.
  Result<std::optional<FoundUpdate>> check(bool prereleases = false);

  // Downloads the release, checks its signature and only then installs it.
  Result<AfterInstall> download_and_install(const FoundUpdate& update);

  // The release's file, received within its limits and checked against its signature and
  // version. Nothing is written anywhere before this returns.
  Result<std::string> download(const FoundUpdate& update);
  // Puts a downloaded release in place. The program's own file is replaced only by one that
  // starts and answers `--version` with exactly the release's version; the file it replaces is
  // kept beside it with a trial record until the new version confirms its start.
  Result<AfterInstall> install(const FoundUpdate& update, std::string_view content);

 private:
  // Whether this program can install a download of that kind: its own file replaced by an
  // "executable", or an installer of the kind it came from ("nsis" or "msi"; either when the
  // program does not know).
  Status accepts(const ReleaseDownload& download) const;
  // kReplaceExecutable: stages the new file, tries it, keeps the old one and renames it in.
  Status replace_executable(const FoundUpdate& update, std::string_view content);

  UpdateComponent(UpdaterConfig config, HttpClient& http, ProcessRunner& runner,
                  SemanticVersion current, MinisignPublicKey key, const std::atomic<bool>* cancel);

  UpdaterConfig config_;
  HttpClient* http_;
  ProcessRunner* runner_;
  SemanticVersion current_;
  MinisignPublicKey key_;
  const std::atomic<bool>* cancel_;
};

enum class NoticeLevel { kInfo, kError };

// What the updater needs from the desktop shell. Every member may be called from any thread.
class UpdaterShell {
 public:
  virtual ~UpdaterShell() = default;
  // Sends an event to the page.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Shows a message box on the user-interface thread without waiting for it.
  virtual void show_message(std::string_view title, std::string_view text, NoticeLevel level) = 0;
  // Asks a yes/no question without waiting; `answer` gets the reply once, on any thread
  // (false for a question closed unanswered).
  virtual void ask(std::string_view title, std::string_view text, std::string_view yes_label,
                   std::function<void(bool)> answer) = 0;
  // The quitting flag: while it is set, closing the main window closes it instead of hiding.
  virtual void set_quitting(bool quitting) = 0;
  // Whether the user asked for pre-releases; read afresh at every check.
  virtual bool prereleases_wanted() = 0;
  // Runs the application's before-quit hook, waiting for it at most 5 seconds.
  virtual void run_before_quit_hook() = 0;
  // Ends the program and starts `program` in its place with the same command line. Returns
  // only on failure.
  virtual Status restart(const std::filesystem::path& program) = 0;
  // Ends the program (an installer takes over).
  virtual void quit() = 0;
  // Hands a web address to the user's browser.
  virtual void open_url(const std::string& url) = 0;
  // The quiet line that says how the last check ended ("Version 1.2.0 available", "Update
  // failed: …"); empty when there is nothing to say.
  virtual void show_notice(const std::string& line) = 0;
};

// Receives every outcome of the updater as one line, with its level (the program's log).
using UpdateLog = std::function<void(NoticeLevel level, const std::string& line)>;

// The tray library's side of updating: when checks run, what the user sees, and the
// "updater:status" events. Checks run one at a time; a check asked for while another runs
// waits for it.
class Updater {
 public:
  // `err` and `log` receive a line for every outcome. Everything given must outlive it.
  Updater(UpdaterConfig config, UpdaterShell& shell, HttpClient& http, ProcessRunner& runner,
          std::ostream& err, UpdateLog log = nullptr);
  // Stops the background loop: its pause ends at once, a check under way is waited for.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One check. Interactive checks show message boxes and the "checking" status, and ask
  // before installing; silent ones only send status events and install what they find. An
  // update is installed in a release build only.
  void check_for_updates(bool interactive);

  // A silent check, then a pause of 86 400 s, and again; `rounds` checks in all (until the
  // updater stops when nullopt).
  void run_background_loop(Sleeper& sleeper, std::optional<int> rounds = std::nullopt);
  // The loop on a thread of its own, pausing on the real clock, until the updater is destroyed.
  // Called at most once.
  void start_background_loop();

  // The program is quitting: the download under way is abandoned (nothing of it stays on
  // disk), the loop's pause ends, and no check starts from now on. Returns at once; any
  // thread may call it, more than once.
  void stop();

 private:
  void check_locked(bool interactive);
  void line(const std::string& text, NoticeLevel level = NoticeLevel::kInfo);
  // Ends a check with a failure: the line, the notice, the status and, for an interactive
  // check, a message box.
  void fail(std::string_view topic, const std::string& intro, const std::string& error,
            bool interactive, const char* line_prefix);
  void status(std::string_view status, const Json& detail);
  // Asks the user whether to install; false for no, and when the program quits first.
  bool ask_to_install(const std::string& text);
  void message(std::string_view topic, const std::string& text, NoticeLevel level);

  const UpdaterConfig config_;
  UpdaterShell& shell_;
  HttpClient& http_;
  ProcessRunner& runner_;
  std::ostream& err_;
  const UpdateLog log_;
  std::mutex check_mutex_;
  std::mutex err_mutex_;
  std::atomic<bool> stopping_{false};

  // The background loop's pause, which the destructor cuts short.
  class StoppableSleeper final : public Sleeper {
   public:
    void sleep_ms(std::int64_t ms) override;
    void stop();
    bool stopped() const;

   private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
  };
  StoppableSleeper pause_;
  // The question waiting for the user's answer, which stop() gives up on.
  struct Question {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> answer;
  };
  std::mutex question_mutex_;
  std::shared_ptr<Question> question_;
  std::thread loop_;
};

inline constexpr std::int64_t kUpdateCheckIntervalMs = 86'400'000;

}  // namespace quillon
