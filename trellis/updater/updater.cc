#include "trellis/updater/updater.h"

#include <exception>
#include <thread>

#include "quillon/files.h"
#include "quillon/text.h"
#include "trellis/updater/install.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace

UpdateComponent::UpdateComponent(UpdaterConfig config, HttpClient& http, ProcessRunner& runner,
                                 SemanticVersion current, MinisignPublicKey key)
    : config_(std::move(config)),
      http_(&http),
      runner_(&runner),
      current_(std::move(current)),
      key_(key) {}

Result<UpdateComponent> UpdateComponent::create(const UpdaterConfig& config, HttpClient& http,
                                                ProcessRunner& runner) {
  if (config.pubkey.empty()) {
    return Error{"this build has no update key: updates are turned off; see README 'Releases'"};
  }
  if (config.endpoint.empty()) {
    return Error{"this build has no update feed: updates are turned off; see README 'Releases'"};
  }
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
  return UpdateComponent(config, http, runner, *current, *key);
}

Result<std::optional<FoundUpdate>> UpdateComponent::check() {
  HttpRequest request;
  request.url = config_.endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.overall_timeout = config_.manifest_timeout;
  Result<HttpResponse> response = http_->get(request);
  if (!response) return response.error();
  if (response->status == 204) return std::optional<FoundUpdate>();
  if (!is_success(response->status)) {
    return Error{"the update feed answered with status " + std::to_string(response->status)};
  }
  Result<ReleaseManifest> manifest = parse_release_manifest(response->body);
  if (!manifest) return manifest.error();
  // The manifest was checked to hold a semantic version.
  if (compare_versions(*parse_semantic_version(manifest->version), current_) <= 0) {
    return std::optional<FoundUpdate>();
  }
  Result<ReleaseDownload> download =
      select_release_download(*manifest, config_.target, config_.installer_kind);
  if (!download) return download.error();
  return std::optional<FoundUpdate>(
      FoundUpdate{manifest->version, manifest->notes, manifest->pub_date, std::move(*download)});
}

Result<AfterInstall> UpdateComponent::download_and_install(const FoundUpdate& update) {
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
  Result<HttpResponse> response = http_->get(request);
  if (!response) return response.error();
  if (!is_success(response->status)) {
    return Error{"Download request failed with status: " + std::to_string(response->status)};
  }
  // Nothing downloaded is written anywhere or run before its signature checks out.
  if (Status verified = verify_minisign(key_, *signature, response->body); !verified) {
    return verified.error();
  }

  if (config_.install_method == InstallMethod::kReplaceExecutable) {
    if (Status replaced = replace_program(config_.executable, response->body); !replaced) {
      return replaced.error();
    }
    return AfterInstall::kRestart;
  }

  std::error_code ec;
  fs::path folder = config_.download_dir;
  if (folder.empty()) folder = fs::temp_directory_path(ec);
  if (ec) return Error{"no folder for the installer: " + ec.message()};
  // The name is built from checked parts only, never from the download address.
  const std::string extension = config_.installer_kind == "msi" ? ".msi" : ".exe";
  const fs::path installer =
      folder / (config_.app_name + "-" + update.version + "-installer" + extension);
  if (Status saved = write_file_atomic(installer, response->body); !saved) return saved.error();
  if (const auto failure = runner_->launch(
          installer_command(config_.installer_kind, config_.install_mode, installer))) {
    return Error{"could not start the installer: " + describe_start_failure(*failure)};
  }
  return AfterInstall::kQuit;
}

Updater::Updater(UpdaterConfig config, UpdaterShell& shell, HttpClient& http, ProcessRunner& runner,
                 std::ostream& err)
    : config_(std::move(config)), shell_(shell), http_(http), runner_(runner), err_(err) {}

void Updater::line(const std::string& text) {
  std::lock_guard lock(err_mutex_);
  err_ << text + "\n" << std::flush;
}

void Updater::status(std::string_view name, const Json& detail) {
  shell_.emit("updater:status", Json{{"status", name}, {"detail", detail}});
}

void Updater::message(std::string_view topic, const std::string& text, NoticeLevel level) {
  shell_.show_message(config_.app_name + " \u2014 " + std::string(topic), text, level);
}

void Updater::check_for_updates(bool interactive) {
  std::lock_guard lock(check_mutex_);
  // Nothing thrown may leave a worker thread; it ends the check like any failure.
  try {
    check_locked(interactive);
  } catch (const std::exception& e) {
    line(std::string("[updater] check failed: ") + e.what());
    status("error", e.what());
  } catch (...) {
    line("[updater] check failed: unknown error");
    status("error", "unknown error");
  }
}

void Updater::check_locked(bool interactive) {
  const std::string& running = config_.current_version;
  Result<UpdateComponent> component = UpdateComponent::create(config_, http_, runner_);
  if (!component) {
    line("[updater] unavailable: " + component.message());
    if (interactive) {
      message("Check for Updates", "Could not check for updates.\n\n" + component.message(),
              NoticeLevel::kError);
    }
    status("error", component.message());
    return;
  }
  if (interactive) status("checking", nullptr);

  Result<std::optional<FoundUpdate>> found = component->check();
  if (!found) {
    line("[updater] check failed: " + found.message());
    if (interactive) {
      message("Check for Updates", "Could not check for updates.\n\n" + found.message(),
              NoticeLevel::kError);
    }
    status("error", found.message());
    return;
  }
  if (!found->has_value()) {
    if (interactive) {
      message("Up to Date", "You're running the latest version (" + running + ").",
              NoticeLevel::kInfo);
    }
    status("uptodate", running);
    return;
  }

  const FoundUpdate& update = **found;
  const std::string& next = update.version;
  line("[updater] found " + running + " -> " + next + ", downloading\u2026");
  const std::string available = "Version " + next + " is available (you have " + running + ").";
  if (!config_.release_build) {
    if (interactive) {
      message("Update Available", available + "\n\nInstall a release build to apply updates.",
              NoticeLevel::kInfo);
    }
    status("available", next);
    return;
  }
  if (interactive) {
    message("Update Available", available + "\n\nDownloading and installing\u2026",
            NoticeLevel::kInfo);
  } else {
    status("available", next);
  }
  shell_.set_quitting(true);
  shell_.run_before_quit_hook();

  Status done = Status{};
  Result<AfterInstall> installed = component->download_and_install(update);
  if (!installed) {
    done = installed.error();
  } else if (*installed == AfterInstall::kRestart) {
    done = shell_.restart(config_.executable);
  } else {
    shell_.quit();
  }
  if (!done) {
    // The program goes on running, so closing the window must hide it again.
    shell_.set_quitting(false);
    line("[updater] install failed: " + done.message());
    if (interactive) {
      message("Update Failed", "Could not install the update.\n\n" + done.message(),
              NoticeLevel::kError);
    }
    status("error", done.message());
  }
}

Updater::~Updater() {
  pause_.stop();
  if (loop_.joinable()) loop_.join();
}

void Updater::run_background_loop(Sleeper& sleeper, std::optional<int> rounds) {
  for (int round = 0; (!rounds || round < *rounds) && !pause_.stopped(); ++round) {
    check_for_updates(false);
    sleeper.sleep_ms(kUpdateCheckIntervalMs);
  }
}

void Updater::start_background_loop() {
  loop_ = std::thread([this] { run_background_loop(pause_); });
}

void Updater::StoppableSleeper::sleep_ms(std::int64_t ms) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_; });
}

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
