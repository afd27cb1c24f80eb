/*
 * Finds a newer signed release, fetches it and puts it in place, reporting through the shell, the
 * log and the error stream. Updater runs one check at a time under check_mutex_: it builds an
 * UpdateComponent, calls check(), asks the user when the check is interactive, then calls
 * download() and install(). The component does the network, signature and file work and leaves
 * every message to Updater. stopping_ links the threads: stop() sets it, the component's requests
 * carry its address, and a waiting question is answered with no.
 */
#include "trellis/updater/updater.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "quillon/files.h"
#include "quillon/text.h"
#include "trellis/updater/install.h"
#include "trellis/updater/update_trial.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// Covers 200 to 299, so a redirect status such as 302 that reaches this point counts as a failure,
// while 204 counts as success and needs its own test where an empty body matters.
bool is_success(long status) { return status >= 200 && status < 300; }

// The version a program's `--version` answer names: the last word of its first line.
std::string version_answered(std::string_view out) {
  // Without a newline find gives npos and substr takes the whole text. For "App 1.5.0\r\n" the
  // line is "App 1.5.0\r", the loop drops the carriage return, and the text after the last space
  // is "1.5.0".
  std::string_view line = out.substr(0, out.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  const std::size_t space = line.find_last_of(" \t");
  return std::string(space == std::string_view::npos ? line : line.substr(space + 1));
}

// Keeps the slash: "a/b/latest.json" gives "a/b/". check() uses it as the release page when the
// manifest names none.
std::string feed_folder(const std::string& endpoint) {
  const std::size_t slash = endpoint.rfind('/');
  return slash == std::string::npos ? endpoint : endpoint.substr(0, slash + 1);
}

}  // namespace

// Keeps the addresses of the client, the runner and the cancel flag, so all three must outlive the
// component. The version and key arrive already parsed; create() does that work and its failures.
UpdateComponent::UpdateComponent(UpdaterConfig config, HttpClient& http, ProcessRunner& runner,
                                 SemanticVersion current, MinisignPublicKey key,
                                 const std::atomic<bool>* cancel)
    : config_(std::move(config)),
      http_(&http),
      runner_(&runner),
      current_(std::move(current)),
      key_(key),
      cancel_(cancel) {}

// The key is tested first, so a build lacking both settings reports the key. Updater asks this
// before create() so that it can treat the answer as information, where create() turns the same
// text into an error.
std::optional<std::string> updates_turned_off(const UpdaterConfig& config) {
  if (config.pubkey.empty()) {
    return "this build has no update key: updates are turned off; see README 'Releases'";
  }
  if (config.endpoint.empty()) {
    return "this build has no update feed: updates are turned off; see README 'Releases'";
  }
  return std::nullopt;
}

// Settles every configuration problem before any request is made. The program's own path is
// required only when the update replaces that file; an installer does not need it.
Result<UpdateComponent> UpdateComponent::create(const UpdaterConfig& config, HttpClient& http,
                                                ProcessRunner& runner,
                                                const std::atomic<bool>* cancel) {
  if (std::optional<std::string> off = updates_turned_off(config)) return Error{*off};
  const std::optional<SemanticVersion> current = parse_semantic_version(config.current_version);
  if (!current) {
    return Error{"the running version \"" + config.current_version +
                 "\" is not a semantic version"};
  }
  Result<MinisignPublicKey> key = decode_minisign_public_key(config.pubkey);
  if (!key) return Error{"the update public key is invalid: " + key.message()};
  if (config.install_method == InstallMethod::kReplaceExecutable && config.executable.empty()) {
    return Error{"the program's own file could not be found"};
  }
  return UpdateComponent(config, http, runner, *current, *key, cancel);
}

// An empty optional means there is nothing to offer, an error means the question could not be
// answered. Callers must keep the two apart, because only the second is shown as a failure.
Result<std::optional<FoundUpdate>> UpdateComponent::check(bool prereleases) {
  HttpRequest request;
  request.url = config_.endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.overall_timeout = config_.manifest_timeout;
  request.max_body_bytes = config_.max_manifest_bytes;
  request.stall_timeout = config_.stall_timeout;
  // The request watches the flag that Updater::stop() sets, so quitting does not have to wait for
  // the timeouts.
  request.cancel = cancel_;
  Result<HttpResponse> response = http_->get(request);
  if (!response) return response.error();
  // Has to come before the success test, which 204 would pass, sending its empty body on to the
  // signature check.
  if (response->status == 204) return std::optional<FoundUpdate>();
  if (!is_success(response->status)) {
    return Error{"the update feed answered with status " + std::to_string(response->status)};
  }
  // Nothing in the manifest is read before its own signature checks out: a manifest that named
  // another version than the signed files it lists could loop or downgrade the program.
  HttpRequest signature_request;
  signature_request.url = config_.endpoint + ".minisig";
  signature_request.overall_timeout = config_.manifest_timeout;
  signature_request.max_body_bytes = config_.max_manifest_bytes;
  signature_request.stall_timeout = config_.stall_timeout;
  signature_request.cancel = cancel_;
  Result<HttpResponse> signature = http_->get(signature_request);
  if (!signature) {
    return Error{"could not fetch the release manifest's signature: " + signature.message()};
  }
  if (!is_success(signature->status)) {
    return Error{"the release manifest is not signed: " + signature_request.url +
                 " answered with status " + std::to_string(signature->status)};
  }
  if (Result<std::string> verified = verify_minisign(key_, signature->body, response->body);
      !verified) {
    return Error{"the release manifest's signature is refused: " + verified.message()};
  }
  Result<ReleaseManifest> manifest = parse_release_manifest(response->body);
  if (!manifest) return manifest.error();
  // The manifest was checked to hold a semantic version, and its signature holds; the
  // download's own signed comment must name the same version before it is installed.
  const SemanticVersion offered = *parse_semantic_version(manifest->version);
  // Equal versions compare as 0 and older ones below it, so running 1.4.0 is offered neither 1.4.0
  // nor 1.3.9. By semantic version order 1.4.0-beta.1 also comes before 1.4.0.
  if (compare_versions(offered, current_) <= 0) return std::optional<FoundUpdate>();
  // With prereleases off, 1.5.0-beta.1 is passed over as if the feed had nothing new.
  if (!offered.pre_release.empty() && !prereleases) return std::optional<FoundUpdate>();
  // A version that was rolled back here would fail the same way again.
  if (manifest->version == config_.skipped_version) return std::optional<FoundUpdate>();
  // Chosen only after the version tests, so a copy that is up to date reports no error about a
  // release that lacks a download for its target.
  Result<ReleaseDownload> download =
      select_release_download(*manifest, config_.target, config_.installer_kind);
  if (!download) return download.error();
  if (Status fits = accepts(*download); !fits) return fits.error();
  // Refuses an oversized release before the user is asked about it. An entry without a size passes
  // here and is held to the same limit while it downloads.
  if (download->size && *download->size > config_.max_download_bytes) {
    return Error{"the release's download is " + std::to_string(*download->size) +
                 " bytes, more than the limit of " + std::to_string(config_.max_download_bytes) +
                 " bytes"};
  }
  return std::optional<FoundUpdate>(
      FoundUpdate{manifest->version, manifest->notes, manifest->pub_date,
                  manifest->page.value_or(feed_folder(config_.endpoint)), std::move(*download)});
}

// Matches the download's kind to the way this copy was installed. With installer kind "nsis" an
// "msi" download is refused; with no kind configured either one fits. check() uses it to avoid
// offering such a release, and download() repeats it for an update built elsewhere.
Status UpdateComponent::accepts(const ReleaseDownload& download) const {
  const std::string& kind = download.kind;
  bool fits = false;
  std::string how;
  if (config_.install_method == InstallMethod::kReplaceExecutable) {
    fits = kind == "executable";
    how = "it replaces its own program file";
  } else {
    fits = (kind == "nsis" || kind == "msi") &&
           (config_.installer_kind.empty() || kind == config_.installer_kind);
    how = config_.installer_kind.empty()
              ? "it runs an installer"
              : "it came from a " + config_.installer_kind + " installer";
  }
  if (fits) return {};
  const std::string what =
      kind.empty() ? "does not say what kind of file it is" : "is of kind \"" + kind + "\"";
  return Error{"the release's download " + what + ", which this copy of " + config_.app_name +
               " cannot install (" + how + "); install the new version the way this one was " +
               "installed"};
}

// Runs both steps with nothing in between. Updater calls them separately so that it can look at
// stopping_ and prepare the shell to quit once the content is verified.
Result<AfterInstall> UpdateComponent::download_and_install(const FoundUpdate& update) {
  Result<std::string> content = download(update);
  if (!content) return content.error();
  return install(update, *content);
}

// Returns the file's bytes only after the version, kind, size, signature and signed comment have
// all passed. The cheap tests come before the request, so an update that cannot be used costs no
// transfer.
Result<std::string> UpdateComponent::download(const FoundUpdate& update) {
  // Never a downgrade or a reinstall, whoever built `update`.
  const std::optional<SemanticVersion> offered = parse_semantic_version(update.version);
  // A version that does not parse is refused together with the older and equal ones, since it
  // cannot be shown to be newer.
  if (!offered || compare_versions(*offered, current_) <= 0) {
    return Error{"version " + update.version + " is not newer than the running " +
                 config_.current_version + "; it is not installed"};
  }
  if (Status fits = accepts(update.download); !fits) return fits.error();
  // Decoded before the request, so a malformed signature is found without fetching the file.
  // Trimming lets surrounding whitespace in the manifest's text pass.
  const std::optional<std::string> signature = decode_base64(trim(update.download.signature));
  if (!signature) return Error{"the release's signature is not valid Base64"};
  // Fail before a long download that could not be put in place anyway.
  if (config_.install_method == InstallMethod::kReplaceExecutable) {
    if (Status writable = check_replaceable(config_.executable); !writable) {
      return writable.error();
    }
  }

  HttpRequest request;
  request.url = update.download.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.overall_timeout = config_.download_timeout;
  // What the entry states is the limit; without a size, the ceiling.
  request.max_body_bytes = std::min(update.download.size.value_or(config_.max_download_bytes),
                                    config_.max_download_bytes);
  request.stall_timeout = config_.stall_timeout;
  // The download is held in memory until it is verified, so an abandoned one leaves no file.
  request.cancel = cancel_;
  Result<HttpResponse> response = http_->get(request);
  if (!response) return Error{"could not download the update: " + response.message()};
  if (!is_success(response->status)) {
    return Error{"Download request failed with status: " + std::to_string(response->status)};
  }
  // The body limit above stops a response that is too long; this catches one that is too short. If
  // the entry states 5000 bytes and 4000 arrive, the update ends here with both numbers in the
  // message.
  if (update.download.size && response->body.size() != *update.download.size) {
    return Error{"the download is " + std::to_string(response->body.size()) + " bytes, not the " +
                 std::to_string(*update.download.size) + " bytes its manifest entry states"};
  }
  // Nothing downloaded is written anywhere or run before its signature checks out.
  Result<std::string> comment = verify_minisign(key_, *signature, response->body);
  if (!comment) return comment.error();
  // The signed comment ties the file to its version; the manifest's word alone is not enough.
  if (!trusted_comment_names_version(*comment, update.version)) {
    // A genuine 1.2.0 file listed under an entry for 1.5.0 has a valid signature, but its comment
    // names 1.2.0, so it stops here.
    return Error{"the download's signed comment \"" + *comment + "\" does not name version " +
                 update.version + "; the release is refused"};
  }
  return std::move(response->body);
}

// `content` must be what download() returned for this same update: the signature is not looked at
// again. The result tells the caller how to finish, by restarting into the replaced file or by
// quitting for the installer.
Result<AfterInstall> UpdateComponent::install(const FoundUpdate& update, std::string_view content) {
  if (config_.install_method == InstallMethod::kReplaceExecutable) {
    if (Status replaced = replace_executable(update, content); !replaced) return replaced.error();
    return AfterInstall::kRestart;
  }

  std::error_code ec;
  fs::path folder = config_.download_dir;
  // Only an empty setting asks for the system's temporary folder, so ec can hold an error only in
  // that case.
  if (folder.empty()) folder = fs::temp_directory_path(ec);
  if (ec) return Error{"no folder for the installer: " + ec.message()};
  // The name is built from checked parts only, never from the download address.
  const std::string& kind = update.download.kind;
  // accepts() lets through only "nsis" and "msi" for this method, so anything but "msi" is an
  // executable installer. An "msi" of version 1.5.0 for an app named App is saved as
  // "App-1.5.0-installer.msi".
  const std::string extension = kind == "msi" ? ".msi" : ".exe";
  const fs::path installer =
      folder / (config_.app_name + "-" + update.version + "-installer" + extension);
  if (Status saved = write_file_atomic(installer, content); !saved) return saved.error();
  if (const auto failure =
          runner_->launch(installer_command(kind, config_.install_mode, installer))) {
    return Error{"could not start the installer: " + describe_start_failure(*failure)};
  }
  // Reached only once the installer has started; after a failed launch the error goes back and the
  // program keeps running.
  return AfterInstall::kQuit;
}

// The order is stage, try, record, swap. Every failure before the swap leaves the program's file
// untouched, and the trial record is written only for a file that has already started once and
// named the right version.
Status UpdateComponent::replace_executable(const FoundUpdate& update, std::string_view content) {
  const fs::path& program = config_.executable;
  Result<fs::path> staged = stage_program(program, content);
  if (!staged) return staged.error();
  std::error_code ec;
  // Drops the staged file and completes the sentence, so `why` must begin with a verb, as in
  // "version 1.5.0 cannot start: ...". It fits only the steps before the swap, because it promises
  // that nothing was replaced.
  auto refuse = [&](const std::string& why) -> Status {
    fs::remove(*staged, ec);
    return Error{"version " + update.version + " " + why + "; nothing was replaced"};
  };
  // A signed release can still fail to start here (a shared library this system lacks): it is
  // tried before it can take the program's place.
  const std::optional<ProcessResult> probe = run_with_time_limit(
      *runner_, ProcessRequest{*staged, {"--version"}, {}}, config_.probe_timeout);
  // No result means that the time limit passed. The limit is in milliseconds and the division
  // drops the remainder: 10000 reads as 10 s, 1500 as 1 s.
  if (!probe) {
    return refuse("did not answer `--version` within " +
                  std::to_string(config_.probe_timeout.count() / 1000) + " s");
  }
  if (probe->start_failure) {
    return refuse("cannot start: " + describe_start_failure(*probe->start_failure));
  }
  if (!probe->status.success()) {
    // At most 300 bytes of the error output are kept, enough for a loader's message without
    // filling the message box.
    std::string detail = std::string(trim(probe->err)).substr(0, 300);
    return refuse("cannot start (" + describe_exit_status(probe->status) + ")" +
                  (detail.empty() ? "" : ": " + detail));
  }
  // Compared as text, not by version order, so the answer must match the manifest's spelling
  // exactly: "1.5.0" does not pass for "1.5.0-beta.1".
  if (const std::string named = version_answered(probe->out); named != update.version) {
    return refuse("names itself \"" + named + "\" when started");
  }
  // Must precede the swap, while the program's path still holds the old file to copy. If the
  // process ends between the two steps, the old version finds a record naming another version at
  // its next start and discards it.
  if (Status kept = begin_update_trial(program, config_.current_version, update.version,
                                       system_clock().now_ms());
      !kept) {
    return refuse("could not be installed: " + kept.message());
  }
  // The old program goes on running after a failed swap, so no trial may stay open. Only the
  // record is removed; the previous copy stays.
  if (Status put = put_staged_program(*staged, program); !put) {
    fs::remove(UpdateTrialFiles(program).record, ec);
    return put;
  }
  return {};
}

// Stores references to the shell, client, runner and stream, which must outlive the updater. No
// thread starts here; that waits for start_background_loop().
Updater::Updater(UpdaterConfig config, UpdaterShell& shell, HttpClient& http, ProcessRunner& runner,
                 std::ostream& err, UpdateLog log)
    : config_(std::move(config)),
      shell_(shell),
      http_(http),
      runner_(runner),
      err_(err),
      log_(std::move(log)) {}

// Checks and the quitting thread may write at the same time; the lock keeps lines whole and gives
// the stream and the log the same order. The log callback is optional and runs while the lock is
// held.
void Updater::line(const std::string& text, NoticeLevel level) {
  std::lock_guard lock(err_mutex_);
  err_ << text + "\n" << std::flush;
  if (log_) log_(level, text);
}

// `detail` depends on the status: a version for "available" and "uptodate", the error text for
// "error", and null for "checking".
void Updater::status(std::string_view name, const Json& detail) {
  shell_.emit("updater:status", Json{{"status", name}, {"detail", detail}});
}

void Updater::message(std::string_view topic, const std::string& text, NoticeLevel level) {
  shell_.show_message(config_.app_name + " \u2014 " + std::string(topic), text, level);
}

// The log, the notice and the "error" status get every failure, while the message box is kept for
// a check the user asked for. `line_prefix` goes only to the log and `intro` only to the box.
void Updater::fail(std::string_view topic, const std::string& intro, const std::string& error,
                   bool interactive, const char* line_prefix) {
  line(line_prefix + error, NoticeLevel::kError);
  if (interactive) message(topic, intro + "\n\n" + error, NoticeLevel::kError);
  shell_.show_notice("Update failed: " + error);
  status("error", error);
}

// The lock is held for the whole check, including the wait for the user's answer, so a daily check
// that falls due during an open question starts only after that check has ended.
void Updater::check_for_updates(bool interactive) {
  std::lock_guard lock(check_mutex_);
  // Nothing thrown may leave a worker thread; it ends the check like any failure.
  try {
    check_locked(interactive);
  } catch (const std::exception& e) {
    fail("Check for Updates", "Could not check for updates.", e.what(), interactive,
         "[updater] check failed: ");
  } catch (...) {
    fail("Check for Updates", "Could not check for updates.", "unknown error", interactive,
         "[updater] check failed: ");
  }
}

// Expects check_mutex_ to be held. Each early return is a finished outcome that has already been
// reported where it needs to be; the path that reaches the end has tried to install.
void Updater::check_locked(bool interactive) {
  const std::string& running = config_.current_version;
  // A check may have waited for the lock while the program began to quit; it then ends without a
  // request or a message.
  if (stopping_) return;
  // A build made without release settings has nothing to check: the silent checks only log
  // why, and the tray and page stay quiet instead of reporting a failure at every start.
  if (std::optional<std::string> off = updates_turned_off(config_)) {
    line("[updater] " + *off, NoticeLevel::kInfo);
    if (interactive) {
      message("Check for Updates", "Updates are turned off.\n\n" + *off, NoticeLevel::kInfo);
    }
    return;
  }
  // Built anew for each check and holding the address of stopping_, which is how stop() reaches a
  // request in progress.
  Result<UpdateComponent> component = UpdateComponent::create(config_, http_, runner_, &stopping_);
  if (!component) {
    fail("Check for Updates", "Could not check for updates.", component.message(), interactive,
         "[updater] unavailable: ");
    return;
  }
  if (interactive) status("checking", nullptr);

  Result<std::optional<FoundUpdate>> found = component->check(shell_.prereleases_wanted());
  if (!found) {
    // Stopping cancels the request, which then comes back as an error; that is no failure to tell
    // the user about.
    if (stopping_) return;
    fail("Check for Updates", "Could not check for updates.", found.message(), interactive,
         "[updater] check failed: ");
    return;
  }
  if (!found->has_value()) {
    line("[updater] up to date (" + running + ")");
    if (interactive) {
      message("Up to Date", "You're running the latest version (" + running + ").",
              NoticeLevel::kInfo);
    }
    shell_.show_notice("");
    // Sent by silent checks too, although only an interactive one announced "checking" first.
    status("uptodate", running);
    return;
  }

  const FoundUpdate& update = **found;
  const std::string& next = update.version;
  line("[updater] found " + running + " -> " + next + ", downloading\u2026");
  shell_.show_notice("Version " + next + " available");
  std::string available = "Version " + next + " is available (you have " + running + ").";
  if (update.notes && !update.notes->empty()) available += "\n\nWhat's new:\n" + *update.notes;
  // A build that is not a release reports the new version and stops here, before any question or
  // download.
  if (!config_.release_build) {
    if (interactive) {
      message("Update Available", available + "\n\nInstall a release build to apply updates.",
              NoticeLevel::kInfo);
    }
    status("available", next);
    return;
  }
  // A copy installed by a package manager cannot replace itself: the update is reported, and the
  // user who asked is taken to the release's page.
  if (config_.install_method == InstallMethod::kReplaceExecutable) {
    // Asked before the question, so the user is not offered an install that cannot happen.
    // download() asks again, as the answer may change while the question is open.
    if (Status writable = check_replaceable(config_.executable); !writable) {
      line("[updater] " + next + " cannot be installed here: " + writable.message());
      if (interactive) {
        message("Update Available",
                available + "\n\nThis copy was installed by a package manager; install the " +
                    "new version the same way. Its page is opening in your browser.",
                NoticeLevel::kInfo);
        shell_.open_url(update.page);
      }
      status("available", next);
      return;
    }
  }
  status("available", next);
  // A silent check skips the question and goes straight on to download and install. In an
  // interactive one a refusal and a quitting program both come back as false, and stopping_ tells
  // them apart for the log.
  if (interactive && !ask_to_install(available + "\n\nInstall it now? " + config_.app_name +
                                     (config_.install_method == InstallMethod::kReplaceExecutable
                                          ? " restarts when it is done."
                                          : " closes while the installer runs."))) {
    line("[updater] " + next + " not installed now: " +
         (stopping_ ? "the program is quitting" : "the user chose not to"));
    return;
  }

  // While the download runs the program is not quitting: closing the window hides it, and
  // Quit abandons the download.
  Result<std::string> content = component->download(update);
  // Tested before the result, because it settles both cases: a cancelled download is not reported
  // as a failure, and one that finished just in time is not installed.
  if (stopping_) {
    line("[updater] update to " + next + " abandoned: the program is quitting");
    return;
  }
  // Starts as success and takes the first failure of download, install or restart, so that all
  // three end in the single report below.
  Status done = Status{};
  if (!content) {
    done = content.error();
  } else {
    line("[updater] " + next + " downloaded and verified, installing");
    // Set before the restart or quit below, so that closing the window no longer just hides it;
    // every failure after this point has to clear it again.
    shell_.set_quitting(true);
    shell_.run_before_quit_hook();
    Result<AfterInstall> installed = component->install(update, *content);
    if (!installed) {
      done = installed.error();
    } else if (*installed == AfterInstall::kRestart) {
      done = shell_.restart(config_.executable);
    } else {
      shell_.quit();
    }
    // The program goes on running, so closing the window must hide it again.
    if (!done) shell_.set_quitting(false);
  }
  if (!done) {
    fail("Update Failed", "Could not install the update.", done.message(), interactive,
         "[updater] install failed: ");
  }
}

// Blocks the checking thread until the user answers or stop() answers instead. Question is shared
// with the callback, so it stays valid even if the shell answers after this method has returned.
bool Updater::ask_to_install(const std::string& text) {
  auto question = std::make_shared<Question>();
  {
    std::lock_guard lock(question_mutex_);
    // stop() sets stopping_ under the same mutex. Either the flag is seen here, or stop() finds
    // question_ and answers it; without the shared lock a stop in between could leave the wait
    // below without an answer.
    if (stopping_) return false;
    question_ = question;
  }
  // The answer may come long after this check is over (or never, when the program quits
  // first); it only ever touches the shared question.
  shell_.ask(config_.app_name + " \u2014 Update Available", text, "Install", [question](bool yes) {
    {
      std::lock_guard lock(question->mutex);
      // The first answer stands: once stop() has put false here, a later click on Install changes
      // nothing.
      if (!question->answer) question->answer = yes;
    }
    question->answered.notify_all();
  });
  bool yes = false;
  {
    std::unique_lock lock(question->mutex);
    // The condition is tested before sleeping, so an answer given during ask() itself is not
    // missed.
    question->answered.wait(lock, [&] { return question->answer.has_value(); });
    yes = *question->answer;
  }
  std::lock_guard lock(question_mutex_);
  question_.reset();
  // A yes that arrives as the program begins to quit still counts as no.
  return yes && !stopping_;
}

// May be called again, as the destructor does after an earlier stop. question_mutex_ is taken
// before the question's own mutex; ask_to_install never holds both at once, so the two cannot
// block each other.
void Updater::stop() {
  {
    std::lock_guard lock(question_mutex_);
    stopping_ = true;
    if (question_) {
      {
        std::lock_guard answer_lock(question_->mutex);
        if (!question_->answer) question_->answer = false;
      }
      question_->answered.notify_all();
    }
  }
  // Wakes the daily loop from its sleep, so joining it does not wait for the rest of the interval.
  pause_.stop();
}

// Waits for the daily loop only. Checks running on other threads must be over before this, since
// they use the members being destroyed.
Updater::~Updater() {
  stop();
  if (loop_.joinable()) loop_.join();
}

// The first check comes at once and a sleep follows each one: two rounds are check, sleep, check,
// sleep. Without a count it runs until pause_ is stopped, which is tested before every round even
// when another sleeper is passed in.
void Updater::run_background_loop(Sleeper& sleeper, std::optional<int> rounds) {
  for (int round = 0; (!rounds || round < *rounds) && !pause_.stopped(); ++round) {
    check_for_updates(false);
    sleeper.sleep_ms(kUpdateCheckIntervalMs);
  }
}

// To be called at most once: assigning to a std::thread that is still joinable ends the program.
void Updater::start_background_loop() {
  loop_ = std::thread([this] { run_background_loop(pause_); });
}

// Returns early when stopped, and at once if stop() came first. The condition also keeps a
// spurious wakeup from cutting the interval short.
void Updater::StoppableSleeper::sleep_ms(std::int64_t ms) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_; });
}

// The flag changes under the mutex, so a sleeper cannot test it, find it false and then miss the
// wakeup. It is never cleared, so a stopped sleeper stays stopped.
void Updater::StoppableSleeper::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

bool Updater::StoppableSleeper::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace quillon
