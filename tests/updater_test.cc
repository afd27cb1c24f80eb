/*
 * Tests updates from the signature check up to the whole program, with real minisign signatures,
 * real HTTP on loopback and small shell scripts as programs. A fixture publishes a signed release,
 * a check runs, and the records kept by the fake shell, the runner, the server and the error
 * stream show how far it got. The order they pin down is manifest, its signature, the choice of a
 * download, the download and its signature, then the quitting flag, the trial start and the swap.
 * Further tests cover the trial that follows a swap, the restart, and the limits of one HTTP
 * request.
 */
#include "trellis/updater/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "quillon/process.h"
#include "quillon/text.h"
#include "quillon/version.h"
#include "shell/fake/fake_host.h"
#include "startup.h"
#include "support/stand_in_server.h"
#include "trellis/tray_shell.h"
#include "trellis/updater/install.h"
#include "trellis/updater/manifest.h"
#include "trellis/updater/minisign.h"
#include "trellis/updater/trellis_updater.h"
#include "trellis/updater/update_trial.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::base64;
using testing::read_text;
using testing::StandInServer;
using testing::TempDir;
using testing::write_text;

// A throwaway minisign key pair made with the minisign program.
struct KeyPair {
  fs::path secret;
  std::string pubkey;  // the Base64 of the public-key file, as the release settings hold it
};

// Runs the real minisign program, which must be on the path. Both checks let the test go on, so a
// missing program is named first and the failures that follow from it come after.
ProcessResult run_minisign(std::vector<std::string> args) {
  ProcessResult result = real_process_runner().run({"minisign", std::move(args), {}});
  EXPECT_FALSE(result.start_failure) << "minisign is missing";
  EXPECT_TRUE(result.status.success()) << result.err;
  return result;
}

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  const fs::path pub = dir / (name + ".pub");
  const fs::path secret = dir / (name + ".key");
  // "-W" makes a secret key without a password; otherwise minisign would stop and ask for one,
  // here and at every signature.
  run_minisign({"-G", "-W", "-p", pub.string(), "-s", secret.string()});
  return {secret, base64(read_text(pub))};
}

// The whole ".minisig" text for `content`, signed by `key` (prehashed unless `legacy`) with
// the trusted comment `comment`.
std::string sign(const KeyPair& key, const fs::path& dir, std::string_view content,
                 bool legacy = false, const std::string& comment = "release 1.2.0") {
  // Each signed text gets a file name of its own, so a later signature in the same folder cannot
  // overwrite an earlier one.
  static std::atomic<int> sequence{0};
  const fs::path file = dir / ("signed-" + std::to_string(sequence++));
  write_text(file, content);
  std::vector<std::string> args{"-S", "-s",   key.secret.string(), "-m", file.string(),
                                "-t", comment};
  // "-l" signs the data itself instead of its hash; both forms have to verify.
  if (legacy) args.push_back("-l");
  run_minisign(args);
  // minisign puts the signature beside the signed file, under the same name with ".minisig" added.
  return read_text(file.string() + ".minisig");
}

// Key pairs are made once for the whole program; minisign takes a moment for each.
struct Keys {
  // Members are made in this order, so the folder exists before the two key pairs are written into
  // it.
  TempDir dir;
  KeyPair ours = make_key_pair(dir.path(), "ours");
  KeyPair other = make_key_pair(dir.path(), "other");
};
const Keys& keys() {
  // Made at the first call and never destroyed, so the key files stay usable for every test until
  // the process ends.
  static const Keys* made = new Keys();
  return *made;
}

// Starts from real signatures and changes one thing in each row: the data, the key, a bit, the
// algorithm mark, the trusted comment or the whole text. Success returns the trusted comment,
// which callers check further.
TEST(MinisignTest, AcceptsOnlyAnIntactSignatureByTheConfiguredKey) {
  const std::string data = "the new program\n";
  const auto key = decode_minisign_public_key(keys().ours.pubkey);
  ASSERT_TRUE(key) << key.message();
  const std::string prehashed = sign(keys().ours, keys().dir.path(), data);
  const std::string legacy = sign(keys().ours, keys().dir.path(), data, /*legacy=*/true);
  const std::string by_other = sign(keys().other, keys().dir.path(), data);

  // The signature file's lines, changed one way or another.
  auto edit = [](std::string file, int line, const std::string& replacement) {
    std::vector<std::string> lines;
    std::istringstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    lines[line] = replacement;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  auto packet = [&](const std::string& file) {
    std::istringstream in(file);
    std::string l;
    // The first read skips the untrusted comment, the second takes the packet's Base64 line.
    std::getline(in, l);
    std::getline(in, l);
    return *decode_base64(l);
  };
  auto crlf = [](const std::string& file) {
    std::string out;
    for (char c : file) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  std::string flipped = packet(prehashed);
  // The packet starts with two bytes for the algorithm and eight for the key id, so byte 20 lies
  // inside the signature. The key id still matches, and the failure must come from the signature
  // check itself.
  flipped[20] = static_cast<char>(flipped[20] ^ 1);
  std::string as_legacy = packet(prehashed);
  as_legacy[1] = 'd';  // "ED" → "Ed": the prehash signature read as one over the data

  // A changed trusted comment leaves the signature over the data intact, so that row fails at the
  // second signature and has a message of its own. Errors are looked for anywhere in the message.
  const struct {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"prehashed", prehashed, data, nullptr},
      {"legacy", legacy, data, nullptr},
      {"CRLF line ends", crlf(prehashed), data, nullptr},
      {"tampered data", prehashed, data + "!", "does not match the downloaded file"},
      {"tampered legacy data", legacy, "the new program\r", "does not match the downloaded file"},
      {"another key", by_other, data, "signed with the key"},
      {"flipped signature bit", edit(prehashed, 1, base64(flipped)), data,
       "does not match the downloaded file"},
      {"algorithm swapped", edit(prehashed, 1, base64(as_legacy)), data,
       "does not match the downloaded file"},
      {"changed trusted comment", edit(prehashed, 2, "trusted comment: release 9.9.9"), data,
       "trusted comment does not match"},
      {"not a signature", "hello\n", data, "not a minisign signature"},
      {"public key instead", *decode_base64(keys().ours.pubkey), data, "not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> verified = verify_minisign(*key, c.signature, c.data);
    if (c.error == nullptr) {
      ASSERT_TRUE(verified) << verified.message();
      EXPECT_EQ(*verified, "release 1.2.0");
    } else {
      ASSERT_FALSE(verified);
      EXPECT_NE(verified.message().find(c.error), std::string::npos) << verified.message();
    }
  }
}

// The version must stand between white space or the ends of the comment. "11.2.0" and
// "quillon_1.2.0_amd64.deb" both contain "1.2.0" but not as a word, and "1.2.0-rc.1" is a
// different version.
TEST(MinisignTest, TrustedCommentMustNameTheVersionAsAWord) {
  const struct {
    const char* comment;
    bool names;
  } cases[] = {
      {"quillon 1.2.0 linux-x86_64 quillon_1.2.0_amd64.deb", true},
      {"1.2.0", true},
      {"quillon\t1.2.0", true},
      {"quillon 1.2.0-rc.1 linux-x86_64", false},
      {"quillon 11.2.0", false},
      {"quillon_1.2.0_amd64.deb", false},
      {"timestamp:1714567890\tfile:quillon\thashed", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(trusted_comment_names_version(c.comment, "1.2.0"), c.names);
  }
  // The two spaces enclose an empty word; an empty version must not match it.
  EXPECT_FALSE(trusted_comment_names_version("quillon  x", ""));
}

// A key id prints with its last byte first. The bytes 92 68 CD 6F 55 61 39 05 read backwards give
// 053961556FCD6892, and dropping the leading zero leaves 53961556FCD6892.
TEST(MinisignTest, ReadsThePublicKeySettingAndRejectsOthers) {
  const auto key = decode_minisign_public_key(keys().ours.pubkey);
  ASSERT_TRUE(key);
  // The id in the key file's comment is the one minisign prints, without leading zeros.
  EXPECT_EQ(minisign_key_id_text({0x92, 0x68, 0xCD, 0x6F, 0x55, 0x61, 0x39, 0x05}),
            "53961556FCD6892");
  // The comment line of the key file holds the id as minisign printed it, so finding our text
  // there checks the format against the real program.
  EXPECT_NE(decode_base64(keys().ours.pubkey)->find(minisign_key_id_text(key->key_id)),
            std::string::npos);
  for (const char* bad : {"", "not base64!", "aGVsbG8=",
                          "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="}) {  // a key line too short
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_minisign_public_key(bad));
  }
}

TEST(VersionTest, ComparesBySemanticVersionPrecedence) {
  // Each version precedes the next.
  const char* ordered[] = {"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",      "1.1.3",        "1.1.10",        "1.2.0",
                           "10.0.0"};
  // Compares neighbours in both directions, twelve pairs in all. Numbers compare as numbers, so
  // beta.2 comes before beta.11 and 1.1.3 before 1.1.10, where plain text would put them the other
  // way round.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    const auto a = parse_semantic_version(ordered[i]);
    const auto b = parse_semantic_version(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_versions(*a, *b), 0);
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  // Build metadata after "+" has no part in the order, so a rebuild of a version is not newer than
  // it.
  EXPECT_EQ(
      compare_versions(*parse_semantic_version("1.1.3+build.7"), *parse_semantic_version("1.1.3")),
      0);
  // The strict form needs exactly three numbers without leading zeros or a "v", and non-empty
  // pre-release and build parts. The last entry is too large for a 64-bit number and must be
  // refused, not wrapped.
  for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.x", "1.2.3 ", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semantic_version(bad));
  }
}

TEST(ManifestTest, ParsesStrictlyAndNamesTheFault) {
  // Among the dates, 29 February passes for 2024 and fails for 2023, second 60 passes as a leap
  // second, hour 24 fails, and an offset needs two digits for its hour. An entry may sit under its
  // platform or at the top level, and the error names the field by its full path.
  const struct {
    const char* body;
    const char* error;  // nullptr: parses
  } cases[] = {
      {R"({"version": "1.2.0", "notes": "Fixes", "pub_date": "2024-05-01T12:30:00Z",
           "platforms": {"linux-x86_64": {"url": "https://x/q", "signature": "c2ln"}}})",
       nullptr},
      {R"({"version": "1.2.0", "pub_date": "2024-02-29T23:59:60.123+05:30", "notes": null,
           "url": "https://x/q", "signature": "c2ln"})",
       nullptr},
      {R"({"version": "1.2.0", "pub_date": "2023-02-29T12:00:00Z", "url": "u", "signature": "s"})",
       "invalid value for `pub_date`: expected an RFC 3339 date and time, found "
       "\"2023-02-29T12:00:00Z\""},
      {R"({"version": "1.2.0", "pub_date": "2024-05-01 12:00", "url": "u", "signature": "s"})",
       "invalid value for `pub_date`:"},
      {R"({"version": "1.2.0", "pub_date": "2024-05-01T24:00:00Z", "url": "u", "signature": "s"})",
       "invalid value for `pub_date`:"},
      {R"({"version": "1.2.0", "pub_date": "2024-05-01T12:00:00+2:00", "url": "u",
           "signature": "s"})",
       "invalid value for `pub_date`:"},
      {R"({"version": "1.2.0", "pub_date": 1714567890, "url": "u", "signature": "s"})",
       "invalid value for `pub_date`: expected an RFC 3339 date and time, found number"},
      {R"({"notes": "x", "platforms": {}})", "missing field `version`"},
      {R"({"version": "v1.2", "platforms": {}})", "invalid value for `version`"},
      {R"({"version": "1.2.0", "notes": 5, "platforms": {}})", "invalid value for `notes`"},
      {R"({"version": "1.2.0"})",
       "the release manifest has neither `platforms` nor `url` and `signature`"},
      {R"({"version": "1.2.0", "url": "u"})", "missing field `signature`"},
      {R"({"version": "1.2.0", "platforms": []})", "invalid value for `platforms`"},
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "u", "signature": 1}}})",
       "invalid value for `platforms.linux-x86_64.signature`"},
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "u", "signature": "s",
           "kind": "executable", "size": 0}}})",
       nullptr},
      {R"({"version": "1.2.0", "url": "u", "signature": "s", "kind": ""})",
       "invalid value for `kind`: expected a non-empty string, found \"\""},
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "u", "signature": "s",
           "size": -1}}})",
       "invalid value for `platforms.linux-x86_64.size`: expected a whole number of bytes, found "
       "-1"},
      {R"({"version": "1.2.0", "url": "u", "signature": "s", "size": 1.5})",
       "invalid value for `size`: expected a whole number of bytes, found 1.5"},
      {R"({"version": "1.2.0", "url": "u", "signature": "s", "size": "12"})",
       "invalid value for `size`: expected a whole number of bytes, found \"12\""},
      {R"({"version": "1.2.0", "url": "u", "signature": "s", "page": "https://q.example/1.2.0"})",
       nullptr},
      // The page goes to the user's browser: nothing but a web address.
      {R"({"version": "1.2.0", "url": "u", "signature": "s", "page": "file:///etc/passwd"})",
       "invalid value for `page`: expected an http or https address, found \"file:///etc/passwd\""},
      {R"(["1.2.0"])", "the release manifest is not a JSON object"},
      {R"({"version": "1.2.0",)", "the release manifest is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto manifest = parse_release_manifest(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(manifest) << manifest.message();
    } else {
      ASSERT_FALSE(manifest);
      // Searching backwards from position 0 can match just there, so this asks whether the message
      // begins with the expected text.
      EXPECT_EQ(manifest.message().rfind(c.error, 0), 0u) << manifest.message();
    }
  }
}

// The lookup tries the target joined with the installer kind first, then the target alone. With
// "nsis" it finds "windows-x86_64-nsis"; with "msi" there is no such entry, so the plain one is
// taken.
TEST(ManifestTest, PrefersTheInstallerKindThenThePlainTarget) {
  const auto manifest = parse_release_manifest(R"({"version": "1.2.0", "platforms": {
      "windows-x86_64": {"url": "plain", "signature": "s"},
      "windows-x86_64-nsis": {"url": "nsis", "signature": "s"},
      "linux-x86_64": {"url": "linux", "signature": "s"}}})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(select_release_download(*manifest, "windows-x86_64", "nsis")->url, "nsis");
  EXPECT_EQ(select_release_download(*manifest, "windows-x86_64", "msi")->url, "plain");
  EXPECT_EQ(select_release_download(*manifest, "windows-x86_64", "")->url, "plain");
  EXPECT_EQ(select_release_download(*manifest, "linux-x86_64", "")->url, "linux");
  // When neither name is found, the error lists both, so whoever publishes sees which keys would
  // have served.
  const auto missing = select_release_download(*manifest, "linux-aarch64", "deb");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(),
            "the release manifest has no entry for the platform `linux-aarch64-deb` or "
            "`linux-aarch64`");
}

// The desktop shell as the updater sees it, recording what was asked of it.
class RecordingShell final : public UpdaterShell {
 public:
  // Also used for questions, whose text then ends with the label of the yes button in brackets, as
  // in "[Install]".
  struct Message {
    std::string title;
    std::string text;
    NoticeLevel level;
  };

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // The updater sends the page one kind of event; any other name fails the test that caused it.
    EXPECT_EQ(event, "updater:status");
    statuses.push_back(payload);
  }
  void show_message(std::string_view title, std::string_view text, NoticeLevel level) override {
    std::lock_guard lock(mutex_);
    messages.push_back({std::string(title), std::string(text), level});
  }
  void ask(std::string_view title, std::string_view text, std::string_view yes_label,
           std::function<void(bool)> answer) override {
    // The reply is chosen under the lock but given after it is released. The callback may lead
    // back into this shell, and the mutex cannot be locked twice by one thread.
    std::optional<bool> reply;
    {
      std::lock_guard lock(mutex_);
      questions.push_back({std::string(title),
                           std::string(text) + " [" + std::string(yes_label) + "]",
                           NoticeLevel::kInfo});
      // Without a preset answer the callback is kept, as if the user had left the box open; a test
      // can call it later.
      if (answers)
        reply = *answers;
      else
        unanswered.push_back(std::move(answer));
    }
    if (reply) answer(*reply);
  }
  void set_quitting(bool quitting) override {
    std::lock_guard lock(mutex_);
    quitting_changes.push_back(quitting);
  }
  bool prereleases_wanted() override { return prereleases; }
  void run_before_quit_hook() override {
    std::lock_guard lock(mutex_);
    ++before_quit_runs;
  }
  // Records the path and reports success without starting anything, so the updater believes the
  // restart is under way.
  Status restart(const fs::path& program) override {
    std::lock_guard lock(mutex_);
    restarts.push_back(program);
    return {};
  }
  void quit() override {
    std::lock_guard lock(mutex_);
    ++quits;
  }
  void open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened.push_back(url);
  }
  void show_notice(const std::string& line) override {
    std::lock_guard lock(mutex_);
    notices.push_back(line);
  }

  // Clears what was recorded. The preset answer, the wish for pre-releases and the kept callbacks
  // stay, so a test can set those once before its loop.
  void reset() {
    std::lock_guard lock(mutex_);
    statuses.clear();
    messages.clear();
    questions.clear();
    quitting_changes.clear();
    before_quit_runs = quits = 0;
    restarts.clear();
    notices.clear();
    opened.clear();
  }

  std::vector<Json> statuses;
  std::vector<Message> messages;
  std::vector<Message> questions;
  // How questions are answered; nullopt leaves them unanswered, kept in `unanswered`.
  std::optional<bool> answers = true;
  std::vector<std::function<void(bool)>> unanswered;
  std::vector<bool> quitting_changes;
  int before_quit_runs = 0;
  std::vector<fs::path> restarts;
  int quits = 0;
  std::atomic<bool> prereleases{false};
  std::vector<std::string> notices;
  std::vector<std::string> opened;

  // Guards the members above while a check runs on another thread.
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Records the children it is asked to launch and starts none of them; the children it is asked
// to run (the new program's version probe) run for real.
class RecordingRunner final : public ProcessRunner {
 public:
  // The probe has to run for real, because tests judge a new program by its exit code and by what
  // it prints.
  ProcessResult run(const ProcessRequest& request) override {
    return real_process_runner().run(request);
  }
  std::optional<ProcessResult> run_limited(const ProcessRequest& request,
                                           std::chrono::milliseconds limit,
                                           const StopSignal* stop) override {
    return real_process_runner().run_limited(request, limit, stop);
  }
  std::optional<StartFailure> launch(const ProcessRequest& request) override {
    launched.push_back(request);
    // An empty result means the child started, so the updater goes on and lets the program quit.
    return std::nullopt;
  }
  std::vector<ProcessRequest> launched;
};

// The shape of every "updater:status" payload: a name and a detail, which is a version, an error
// text or null.
Json status(const char* name, Json detail) { return Json{{"status", name}, {"detail", detail}}; }

// An answer that sends a byte every 20 ms (at most 1000) until `released`, counting them in
// `sent`; both must outlive the server.
httplib::Server::Handler trickle(const std::atomic<bool>& released, std::atomic<int>& sent) {
  return [&released, &sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [&released, &sent, calls = 0](std::size_t, httplib::DataSink& sink) mutable {
          // `calls` belongs to one answer, `sent` counts over all of them. Returning false ends
          // the answer, after 1000 calls of 20 ms, about 20 s, if nobody releases it earlier.
          if (++calls > 1000 || released) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++sent;
          return sink.write("z", 1);
        });
  };
}

constexpr const char* kFeedPath = "/releases/latest/download/latest.json";
constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";
// A stand-in for the program of `version`: it answers `--version` as the program does.
std::string program_for(const std::string& version) {
  // For 1.2.0 this is 29 bytes: 10 for the first line and 19 for the second. The tests on stated
  // sizes build on that number.
  return "#!/bin/sh\necho quillon " + version + "\n";
}
const std::string kNewProgram = program_for("1.2.0");

// A release feed on loopback, a copy of the running program in a temporary folder, and the
// updater configured for both.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers take the lock because they run on the server's threads while the test changes
    // what is served. An empty manifest sends the status with no body, as a 204 needs.
    server_.routes().Get(kFeedPath, [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = feed_status_;
      if (!manifest_.empty()) res.set_content(manifest_, "application/json");
    });
    server_.routes().Get(std::string(kFeedPath) + ".minisig",
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lock(mutex_);
                           // A missing signature answers 404, which lets a test publish a manifest
                           // that nobody signed.
                           if (manifest_signature_.empty()) {
                             res.status = 404;
                           } else {
                             res.set_content(manifest_signature_, "text/plain");
                           }
                         });
    server_.routes().Get("/download/quillon",
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lock(mutex_);
                           res.status = download_status_;
                           res.set_content(download_, "application/octet-stream");
                         });
    // A download that never ends (until 1 GiB).
    server_.routes().Get("/download/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [chunk = std::string(64 * 1024, 'x'), sent = 0](
                                          std::size_t, httplib::DataSink& sink) mutable {
            // Each call sends 64 KiB. The answer ends after 16,383 of them, or earlier when a
            // write fails because the client has gone.
            return ++sent < 16'384 && sink.write(chunk.data(), chunk.size());
          });
    });
    // A download that sends a byte every 20 ms until released (at most 20 s).
    server_.routes().Get("/download/trickle", trickle(released_, trickled_));
    server_.start();

    write_text(program_, kOldProgram);
    // The program must be executable, and an update has to keep these permissions on the file that
    // replaces it.
    fs::permissions(program_, fs::perms(0755));
    config_.app_name = "Quillon";
    config_.current_version = "1.1.3";
    config_.endpoint = server_.base_url() + kFeedPath;
    config_.pubkey = keys().ours.pubkey;
    config_.target = "linux-x86_64";
    config_.executable = program_;
    // A build that is not a release reports what it finds and installs nothing, so the install
    // tests depend on this flag.
    config_.release_build = true;
    config_.manifest_timeout = config_.download_timeout = std::chrono::seconds(10);
  }

  // Serves `manifest` as the feed's manifest, signed by `signer` (our key when null).
  void serve_manifest(const std::string& manifest, const KeyPair* signer = nullptr) {
    // Signing runs another program, so it happens before the lock is taken; the manifest and its
    // signature are then changed together.
    const std::string signature =
        sign(signer != nullptr ? *signer : keys().ours, dir_.path(), manifest);
    std::lock_guard lock(mutex_);
    manifest_ = manifest;
    manifest_signature_ = signature;
  }

  // Publishes `version` for `target`: the served download is `served` and the signature is
  // `signer`'s over `signed_content` (both the stand-in program of that version when empty),
  // its trusted comment naming `signed_version` (the manifest's version when empty). The
  // manifest is signed with our key.
  void publish(const std::string& version, const std::string& target = "linux-x86_64",
               std::string served = "", std::string signed_content = "",
               const KeyPair* signer = nullptr, const std::string& signed_version = "") {
    if (served.empty()) served = program_for(version);
    // Passing `served` alone keeps the signature on the genuine program, which gives a tampered
    // download. Passing the same text for both gives a properly signed release with unusual
    // content.
    if (signed_content.empty()) signed_content = program_for(version);
    const std::string signature =
        sign(signer != nullptr ? *signer : keys().ours, dir_.path(), signed_content, false,
             "quillon " + (signed_version.empty() ? version : signed_version) + " " + target);
    Json entry = {{"url", server_.base_url() + download_path_},
                  {"signature", base64(signature)},
                  {"kind", kind_}};
    if (kind_.empty()) entry.erase("kind");
    // The default size is that of the bytes served, not of the bytes signed, so a tampered
    // download passes the size check and is caught by its signature.
    if (size_ != -1) entry["size"] = size_ ? *size_ : static_cast<std::int64_t>(served.size());
    Json manifest = {{"version", version},
                     {"notes", "Faster charts"},
                     {"pub_date", "2024-05-01T12:00:00Z"},
                     {"platforms", {{target, entry}}}};
    if (!page_.empty()) manifest["page"] = page_;
    serve_manifest(manifest.dump());
    // serve_manifest() takes the same mutex, so the lock may be taken here only after it has
    // returned.
    std::lock_guard lock(mutex_);
    download_ = served;
  }

  // The feed's answers are read on the server's threads: every change takes their lock.
  void change_feed(const std::function<void()>& change) {
    // The change runs with the lock held. It must not call publish() or serve_manifest(), which
    // would wait for that lock forever; callers publish first and change single fields afterwards.
    std::lock_guard lock(mutex_);
    change();
  }

  // Lets a trickling answer end now, so that the server, destroyed after this, does not wait out
  // its 20 s.
  void TearDown() override { released_ = true; }

  // Publishes 1.2.0 as an installer that trickles in until released.
  void publish_trickling_installer() {
    config_.install_method = InstallMethod::kRunInstaller;
    config_.target = "windows-x86_64";
    config_.download_dir = dir_ / "downloads";
    fs::create_directories(config_.download_dir);
    kind_ = "nsis";
    // The size is left out because the trickling route does not send the program that publish()
    // would measure.
    size_ = -1;
    download_path_ = "/download/trickle";
    publish("1.2.0", "windows-x86_64");
  }

  // Waits (at most 10 s) until the trickling download has begun.
  void wait_for_trickle() {
    // Five bytes prove that the transfer is running, so what the test does next falls in the
    // middle of it.
    for (int i = 0; i < 1000 && trickled_ < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(trickled_.load(), 5);
  }

  void check(bool interactive) {
    // A new updater for each check, so changes a test made to `config_` between two checks take
    // effect.
    Updater updater(config_, shell_, curl_http_client(), runner_, err_);
    updater.check_for_updates(interactive);
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) paths.push_back(request.path);
    return paths;
  }

  TempDir dir_;
  // Built from `dir_`, which is declared above it. The program has a folder to itself, so counting
  // that folder's entries shows whatever an update left behind.
  fs::path program_ = dir_ / "bin" / "quillon";
  // What the feed serves, under mutex_; declared before the server so that it outlives the
  // server's threads.
  std::mutex mutex_;
  int feed_status_ = 200;
  std::string manifest_;
  std::string manifest_signature_;
  // What publish() puts in the entry: its kind ("" leaves it out), its size (nullopt: the
  // served file's; -1 leaves it out) and its address.
  std::string kind_ = "executable";
  std::optional<std::int64_t> size_;
  std::string download_path_ = "/download/quillon";
  std::string page_;  // the manifest's `page`; left out when empty
  std::atomic<bool> released_{false};
  std::atomic<int> trickled_{0};
  int download_status_ = 200;
  std::string download_;
  StandInServer server_;
  UpdaterConfig config_;
  RecordingShell shell_;
  RecordingRunner runner_;
  std::ostringstream err_;
};

// Runs both answers that mean "nothing new", silently and at the user's request. Both report
// "uptodate", but just the interactive check announces "checking" first and opens a message box at
// the end.
TEST_F(UpdaterTest, SameVersionOr204IsUpToDate) {
  for (const bool answer_204 : {false, true}) {
    for (const bool interactive : {false, true}) {
      SCOPED_TRACE(std::string(answer_204 ? "204" : "same version") +
                   (interactive ? ", interactive" : ", silent"));
      shell_.reset();
      if (answer_204) {
        change_feed([this] {
          feed_status_ = 204;
          manifest_.clear();
        });
      } else {
        // Build metadata does not count in the comparison, so this equals the running 1.1.3.
        publish("1.1.3+rebuild");
      }
      check(interactive);
      std::vector<Json> expected;
      if (interactive) expected.push_back(status("checking", nullptr));
      expected.push_back(status("uptodate", "1.1.3"));
      EXPECT_EQ(shell_.statuses, expected);
      if (interactive) {
        ASSERT_EQ(shell_.messages.size(), 1u);
        EXPECT_EQ(shell_.messages[0].title, "Quillon \u2014 Up to Date");
        EXPECT_EQ(shell_.messages[0].text, "You're running the latest version (1.1.3).");
      } else {
        EXPECT_TRUE(shell_.messages.empty());
      }
      EXPECT_TRUE(shell_.quitting_changes.empty());
      // An empty notice clears the line under the version in the tray menu, so an old message does
      // not linger.
      EXPECT_EQ(shell_.notices, std::vector<std::string>{""});
    }
  }
  std::string up_to_date;
  for (int i = 0; i < 4; ++i) up_to_date += "[updater] up to date (1.1.3)\n";
  EXPECT_EQ(err_.str(), up_to_date);
  EXPECT_EQ(read_text(program_), kOldProgram);
  // Any request that is not for the manifest must be for its signature; nothing here may fetch a
  // program.
  for (const auto& request : server_.requests()) {
    if (request.path == kFeedPath) {
      EXPECT_EQ(request.headers.find("Accept")->second, "application/json");
    } else {
      EXPECT_EQ(request.path, std::string(kFeedPath) + ".minisig");
    }
  }
}

// The complete silent path: the release is found, downloaded, verified and started once, then
// swapped in, and the restart is asked for. The user is shown no box.
TEST_F(UpdaterTest, SilentCheckInstallsANewerReleaseAndRestarts) {
  publish("1.2.0");
  check(/*interactive=*/false);

  EXPECT_EQ(shell_.statuses, std::vector<Json>{status("available", "1.2.0")});
  EXPECT_TRUE(shell_.messages.empty());
  EXPECT_EQ(err_.str(),
            "[updater] found 1.1.3 -> 1.2.0, downloading\u2026\n"
            "[updater] 1.2.0 downloaded and verified, installing\n");
  EXPECT_EQ(shell_.notices, std::vector<std::string>{"Version 1.2.0 available"});
  // The flag is raised once and not lowered, because the program is on its way out; a failed
  // install would lower it again.
  EXPECT_EQ(shell_.quitting_changes, std::vector<bool>{true});
  EXPECT_EQ(shell_.before_quit_runs, 1);
  EXPECT_EQ(shell_.restarts, std::vector<fs::path>{program_});
  EXPECT_EQ(read_text(program_), kNewProgram);
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  // The old program stays beside it, as it was, with the record of the trial; nothing else.
  EXPECT_EQ(read_text(program_.string() + ".previous"), kOldProgram);
  EXPECT_EQ(fs::status(program_.string() + ".previous").permissions(), fs::perms(0755));
  const Json record = Json::parse(read_text(program_.string() + ".update-trial"));
  EXPECT_EQ(record["from"], "1.1.3");
  EXPECT_EQ(record["to"], "1.2.0");
  EXPECT_EQ(record["tried"], false);
  // Three entries: the new program, the old one as ".previous" and the trial record. A fourth
  // would be a leftover of the download or of the probe.
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), {}), 3);

  const auto requests = server_.requests();
  // The order counts: the manifest's signature is fetched before the program, so an unsigned
  // manifest cannot cause a download.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, std::string(kFeedPath) + ".minisig");
  EXPECT_EQ(requests[2].path, "/download/quillon");
  EXPECT_EQ(requests[2].headers.find("Accept")->second, "application/octet-stream");
}

// A pre-release needs both the user's wish and a higher version: 2.0.0-rc.1 is installed when
// wanted, while 1.1.3-rc.2 is refused even then, since it precedes 1.1.3.
TEST_F(UpdaterTest, OffersOnlyNewerReleasesAndPreReleasesOnlyWhenAskedFor) {
  const struct {
    const char* offered;
    bool prereleases;
    bool installs;
  } cases[] = {
      {"1.1.2", false, false},     {"1.1.2", true, false},       {"1.1.3", true, false},
      {"1.1.3-rc.2", true, false}, {"2.0.0-rc.1", false, false}, {"2.0.0-rc.1", true, true},
      {"1.1.4", false, true},      {"1.1.4", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + (c.prereleases ? ", pre-releases wanted" : ""));
    shell_.reset();
    shell_.prereleases = c.prereleases;
    // An earlier row may have installed its release, so each row puts the old program back first.
    write_text(program_, kOldProgram);
    const std::size_t asked_before = server_.requests().size();
    publish(c.offered);
    check(/*interactive=*/false);
    EXPECT_EQ(read_text(program_), c.installs ? program_for(c.offered) : kOldProgram);
    EXPECT_EQ(shell_.restarts.size(), c.installs ? 1u : 0u);
    if (!c.installs) {
      EXPECT_EQ(shell_.statuses, std::vector<Json>{status("uptodate", "1.1.3")});
      EXPECT_EQ(server_.requests().size(), asked_before + 2);  // nothing downloaded
    }
  }

  // Whoever builds the update, the component installs nothing that is not newer.
  auto component = UpdateComponent::create(config_, curl_http_client(), runner_);
  ASSERT_TRUE(component) << component.message();
  publish("1.1.3");
  // An update put together by hand goes around the check that would have called 1.1.3 up to date.
  // Its signature belongs to another program than the one served, yet the error is about the
  // version, so that is tested first.
  ReleaseDownload download;
  download.url = server_.base_url() + "/download/quillon";
  download.signature = base64(sign(keys().ours, dir_.path(), kNewProgram));
  download.kind = "executable";
  const auto same = component->download_and_install(
      FoundUpdate{"1.1.3", std::nullopt, std::nullopt, "", download});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.message(),
            "version 1.1.3 is not newer than the running 1.1.3; it is not installed");
  EXPECT_EQ(read_text(program_), program_for("1.1.4"));  // the last case's, untouched since
}

// A user who asked shows the release notes and is asked before anything is downloaded.
TEST_F(UpdaterTest, InteractiveCheckShowsTheNotesAndAsksBeforeInstalling) {
  // Needed because the offer is a release candidate. The shell's reset() leaves this setting
  // alone, so once is enough for both rounds.
  shell_.prereleases = true;
  publish("2.0.0-rc.1");
  const std::string question =
      "Version 2.0.0-rc.1 is available (you have 1.1.3).\n\nWhat's new:\nFaster charts\n\n"
      "Install it now? Quillon restarts when it is done. [Install]";
  // "Not Now" goes first, since it must leave the old program in place; "Install" then replaces
  // it.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Install" : "Not Now");
    shell_.reset();
    shell_.answers = yes;
    const std::size_t requests_before = requested_paths().size();
    check(/*interactive=*/true);

    EXPECT_EQ(shell_.statuses,
              (std::vector<Json>{status("checking", nullptr), status("available", "2.0.0-rc.1")}));
    ASSERT_EQ(shell_.questions.size(), 1u);
    EXPECT_EQ(shell_.questions[0].title, "Quillon \u2014 Update Available");
    EXPECT_EQ(shell_.questions[0].text, question);
    EXPECT_TRUE(shell_.messages.empty());
    EXPECT_EQ(shell_.notices, std::vector<std::string>{"Version 2.0.0-rc.1 available"});
    // The manifest and its signature, then the download only when the user said yes.
    EXPECT_EQ(requested_paths().size() - requests_before, yes ? 3u : 2u);
    EXPECT_EQ(shell_.restarts.size(), yes ? 1u : 0u);
    EXPECT_EQ(read_text(program_), yes ? program_for("2.0.0-rc.1") : kOldProgram);
    if (!yes) {
      // The refusal goes to the error stream alone: the statuses end with "available", so the page
      // does not show it as a failure.
      EXPECT_NE(err_.str().find("[updater] 2.0.0-rc.1 not installed now: the user chose not to\n"),
                std::string::npos)
          << err_.str();
    }
  }
}

// Quit while the question is open ends the check at once: nothing is downloaded, and an answer
// that comes afterwards changes nothing.
TEST_F(UpdaterTest, QuitWhileAskingEndsTheCheckWithoutInstalling) {
  publish("1.2.0");
  shell_.answers.reset();
  Updater updater(config_, shell_, curl_http_client(), runner_, err_);
  // The check waits for the answer on this thread until stop() ends it; run on the test's own
  // thread it would block there.
  std::thread check([&] { updater.check_for_updates(true); });
  for (int i = 0; i < 1000; ++i) {
    {
      // The list is filled by the checking thread, so it may be looked at only under the shell's
      // lock. The loop waits about 10 s at most for the question to appear.
      std::lock_guard lock(shell_.mutex());
      if (!shell_.unanswered.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  updater.stop();
  // Returns only if stop() really woke the waiting check, because the question itself is still
  // unanswered.
  check.join();
  std::vector<std::function<void(bool)>> late;
  {
    std::lock_guard lock(shell_.mutex());
    // Moved out under the lock and called after it, as the shell does with its own answers.
    late = std::move(shell_.unanswered);
  }
  ASSERT_EQ(late.size(), 1u);
  // A late "yes" while the updater still exists: it must find the check over and start no
  // download.
  late[0](true);
  EXPECT_EQ(read_text(program_), kOldProgram);
  EXPECT_TRUE(shell_.restarts.empty());
  EXPECT_EQ(requested_paths().size(), 2u);  // the manifest and its signature
  EXPECT_NE(err_.str().find("[updater] 1.2.0 not installed now: the program is quitting\n"),
            std::string::npos)
      << err_.str();
}

// Each row spoils the download in one way while the manifest stays properly signed, so the release
// is found and the failure comes afterwards. The program must stay as it was, and the quitting
// flag must never have been raised.
TEST_F(UpdaterTest, RejectedDownloadKeepsTheProgramAndNeverQuits) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {"tampered download",
       [this] { publish("1.2.0", "linux-x86_64", "#!/bin/sh\necho tampered\n"); },
       "the signature does not match the downloaded file"},
      {"signed with another key",
       [this] { publish("1.2.0", "linux-x86_64", kNewProgram, kNewProgram, &keys().other); },
       "the update is signed with the key "},
      {"download signed for an older version (a manifest that would loop)",
       [this] { publish("1.2.0", "linux-x86_64", kNewProgram, kNewProgram, nullptr, "1.1.3"); },
       "the download's signed comment \"quillon 1.1.3 linux-x86_64\" does not name version "
       "1.2.0"},
      {"signed comment names a longer version",
       [this] { publish("1.2.0", "linux-x86_64", kNewProgram, kNewProgram, nullptr, "1.2.0.1"); },
       "the download's signed comment "},
      {"download longer than its stated size",
       [this] {
         // The served program has 29 bytes, so the transfer is broken off at its limit and the
         // error comes from the request itself.
         size_ = 10;
         publish("1.2.0");
       },
       "could not download the update: GET "},
      {"download shorter than its stated size",
       [this] {
         // Here the transfer succeeds with 29 bytes, and the comparison with the stated 100 finds
         // the fault.
         size_ = 100;
         publish("1.2.0");
       },
       "the download is 29 bytes, not the 100 bytes its manifest entry states"},
      {"endless download without a stated size",
       [this] {
         size_ = -1;
         download_path_ = "/download/endless";
         // Without a stated size the general ceiling applies, lowered to 1 MiB so that the endless
         // answer is cut off soon.
         config_.max_download_bytes = 1 << 20;
         publish("1.2.0");
       },
       "could not download the update: GET "},
      {"download missing",
       [this] {
         publish("1.2.0");
         // Publishing comes first, then the change: both take the feed's lock, so neither may run
         // inside the other.
         change_feed([this] { download_status_ = 404; });
       },
       "Download request failed with status: 404"},
  };
  for (const auto& c : cases) {
    for (const bool interactive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interactive ? ", interactive" : ", silent"));
      shell_.reset();
      err_.str("");
      // Undoes what the row before changed, since the rows share one fixture; only then does
      // `arrange` set up its own fault.
      change_feed([this] { download_status_ = 200; });
      config_.executable = program_;
      size_.reset();
      download_path_ = "/download/quillon";
      config_.max_download_bytes = UpdaterConfig().max_download_bytes;
      c.arrange();
      check(interactive);

      // Each fails before the install, so the program never started to quit.
      EXPECT_TRUE(shell_.quitting_changes.empty());
      EXPECT_EQ(shell_.before_quit_runs, 0);
      EXPECT_TRUE(shell_.restarts.empty());
      EXPECT_EQ(read_text(program_), kOldProgram);
      ASSERT_FALSE(shell_.statuses.empty());
      const Json& last = shell_.statuses.back();
      EXPECT_EQ(last["status"], "error");
      const std::string error = last["detail"].get<std::string>();
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      // The leading line end makes this a whole line of its own after the "found" line, not a part
      // of a longer message.
      EXPECT_NE(err_.str().find("\n[updater] install failed: " + error + "\n"), std::string::npos)
          << err_.str();
      EXPECT_EQ(shell_.notices,
                (std::vector<std::string>{"Version 1.2.0 available", "Update failed: " + error}));
      // A silent check leaves its failure to the tray notice, the page and the error stream; a box
      // appears just for a user who asked.
      if (interactive) {
        ASSERT_EQ(shell_.messages.size(), 1u);
        EXPECT_EQ(shell_.messages[0].title, "Quillon \u2014 Update Failed");
        EXPECT_EQ(shell_.messages[0].text, "Could not install the update.\n\n" + error);
        EXPECT_EQ(shell_.messages[0].level, NoticeLevel::kError);
      }
    }
  }
}

// A build made without an update key or feed has updates turned off: its checks ask nothing,
// say nothing on the tray or the page, and tell only a user who asked.
TEST_F(UpdaterTest, ABuildWithoutReleaseSettingsStaysQuiet) {
  // A newer release is on offer, so the empty request list at the end shows that checks are turned
  // off, not that nothing was found.
  publish("1.2.0");
  config_.pubkey.clear();
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "interactive" : "silent");
    shell_.reset();
    err_.str("");
    check(interactive);
    EXPECT_TRUE(shell_.statuses.empty());
    EXPECT_TRUE(shell_.notices.empty());
    EXPECT_EQ(err_.str(),
              "[updater] this build has no update key: updates are turned off; see README "
              "'Releases'\n");
    if (interactive) {
      ASSERT_EQ(shell_.messages.size(), 1u);
      EXPECT_EQ(shell_.messages[0].text.rfind("Updates are turned off.", 0), 0u);
      EXPECT_EQ(shell_.messages[0].level, NoticeLevel::kInfo);
    } else {
      EXPECT_TRUE(shell_.messages.empty());
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

// A signed release that does not start on this system, or names another version when it does,
// never takes the program's place, and nothing of it stays beside the program.
TEST_F(UpdaterTest, ANewProgramThatCannotStartOrNamesAnotherVersionIsRefused) {
  // Bounds the row whose program sleeps for 30 s: the probe gives up after 1 s, and the error
  // states that limit.
  config_.probe_timeout = std::chrono::seconds(1);
  const struct {
    const char* name;
    std::string served;
    const char* error;
  } cases[] = {
      {"missing shared library",
       "#!/bin/sh\necho 'quillon: error while loading shared libraries: libgone.so.1' >&2\n"
       "exit 127\n",
       "version 1.2.0 cannot start (exit code: 127): quillon: error while loading shared "
       "libraries: libgone.so.1; nothing was replaced"},
      {"names an older version (a manifest that would loop)", program_for("1.1.3"),
       "version 1.2.0 names itself \"1.1.3\" when started; nothing was replaced"},
      {"names a pre-release of the version", program_for("1.2.0-rc.1"),
       "version 1.2.0 names itself \"1.2.0-rc.1\" when started; nothing was replaced"},
      {"not a program at all",
       "\x7f"
       "ELF but not really",
       "version 1.2.0 cannot start"},
      {"never answers", "#!/bin/sh\nexec sleep 30\n",
       "version 1.2.0 did not answer `--version` within 1 s; nothing was replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.reset();
    // The same text is served and signed, so the signature holds and the refusal has to come from
    // starting the new program.
    publish("1.2.0", "linux-x86_64", c.served, c.served);
    check(/*interactive=*/false);

    EXPECT_TRUE(shell_.restarts.empty());
    EXPECT_EQ(read_text(program_), kOldProgram);
    // One entry, the old program: no new file, no ".previous" and no trial record may remain after
    // a refusal.
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), {}), 1);
    ASSERT_FALSE(shell_.statuses.empty());
    EXPECT_EQ(shell_.statuses.back()["status"], "error");
    const std::string error = shell_.statuses.back()["detail"].get<std::string>();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // The probe belongs to the install, so the flag is already up when it fails and has to come
    // down again; otherwise closing the window would end the program instead of hiding it.
    EXPECT_EQ(shell_.quitting_changes, (std::vector<bool>{true, false}));
  }
}

TEST_F(UpdaterTest, AVersionThatWasRolledBackIsNeverOfferedAgain) {
  // The version is skipped by its exact name: 1.2.0 counts as up to date although it is newer than
  // 1.1.3, and 1.2.1 is offered as usual.
  config_.skipped_version = "1.2.0";
  publish("1.2.0");
  check(/*interactive=*/false);
  EXPECT_EQ(shell_.statuses, std::vector<Json>{status("uptodate", "1.1.3")});
  EXPECT_EQ(read_text(program_), kOldProgram);

  publish("1.2.1");
  check(/*interactive=*/false);
  EXPECT_EQ(read_text(program_), program_for("1.2.1"));
}

// A package-installed copy sits in a folder it cannot write (as root, which these tests may
// run as, only a missing folder shows that): it tells of the new version instead of failing.
TEST_F(UpdaterTest, ACopyThatCannotReplaceItselfReportsTheVersionAndOpensItsPage) {
  config_.executable = dir_ / "packaged" / "quillon";
  // The page to open when the manifest names none: the feed's address with its last part, the file
  // name, cut off.
  const std::string feed_folder = server_.base_url() + "/releases/latest/download/";
  const struct {
    const char* page;
    bool interactive;
    std::vector<std::string> opened;
  } cases[] = {
      {"", false, {}},
      {"", true, {feed_folder}},
      {"https://quillon.example/releases/1.2.0", true, {"https://quillon.example/releases/1.2.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + (c.interactive ? ", interactive" : ", silent"));
    shell_.reset();
    page_ = c.page;
    publish("1.2.0");
    const std::size_t asked_before = server_.requests().size();
    check(c.interactive);

    // Two requests, manifest and signature: that the program cannot be replaced is found out
    // before anything is downloaded.
    EXPECT_EQ(server_.requests().size(), asked_before + 2);  // nothing downloaded
    EXPECT_EQ(shell_.notices, std::vector<std::string>{"Version 1.2.0 available"});
    EXPECT_EQ(shell_.statuses.back(), status("available", "1.2.0"));
    EXPECT_EQ(shell_.opened, c.opened);
    EXPECT_TRUE(shell_.quitting_changes.empty());
    if (c.interactive) {
      ASSERT_EQ(shell_.messages.size(), 1u);
      EXPECT_EQ(shell_.messages[0].title, "Quillon \u2014 Update Available");
      EXPECT_NE(shell_.messages[0].text.find("installed by a package manager"), std::string::npos)
          << shell_.messages[0].text;
    }
  }
  EXPECT_NE(err_.str().find("[updater] 1.2.0 cannot be installed here: cannot replace "),
            std::string::npos)
      << err_.str();
  // This is an ordinary outcome for a packaged copy, so it must not be logged as a failed install.
  EXPECT_EQ(err_.str().find("install failed"), std::string::npos) << err_.str();
}

// Works on the trial's files directly, without feed or updater. An update starts a trial, the new
// version's first start marks it as tried, and a confirmation ends it; a further start that finds
// it tried and not confirmed brings the old program back.
class UpdateTrialTest : public ::testing::Test {
 protected:
  // The state right after an update from 1.1.3 to 1.2.0 was put in place.
  void install() {
    write_text(program_, kOldProgram);
    fs::permissions(program_, fs::perms(0755));
    // Has to come before the new program is written, because it keeps the current file as the
    // ".previous" copy a rollback needs.
    ASSERT_TRUE(begin_update_trial(program_, "1.1.3", "1.2.0", 1000));
    write_text(program_, kNewProgram);
  }
  LaunchUnderTrial start(const std::string& version) {
    // Takes the version the starting program claims to be, so a test can act out any version
    // without running one.
    Result<LaunchTrialOutcome> outcome = start_under_trial(program_, version);
    EXPECT_TRUE(outcome) << outcome.message();
    return outcome ? outcome->what : LaunchUnderTrial::kNone;
  }

  TempDir dir_;
  fs::path program_ = dir_ / "quillon";
  // Derives the names of the trial's files from the program's path, so the tests look where the
  // code under test writes.
  UpdateTrialFiles files_{program_};
};

TEST_F(UpdateTrialTest, AConfirmedStartKeepsTheUpdateAndAnUnconfirmedOneIsRolledBack) {
  install();
  // The first start finds the record untried, marks it and goes on. The version stays on trial
  // until it is confirmed.
  EXPECT_EQ(start(/*running=*/"1.2.0"), LaunchUnderTrial::kFirstStart);
  EXPECT_FALSE(confirm_update_trial(program_, "1.1.3"));  // not the version on trial
  EXPECT_TRUE(confirm_update_trial(program_, "1.2.0"));
  // Confirming removes the record and keeps the old program's copy. With the record gone, later
  // starts are ordinary ones.
  EXPECT_FALSE(fs::exists(files_.record));
  EXPECT_EQ(read_text(files_.previous), kOldProgram);
  EXPECT_EQ(start("1.2.0"), LaunchUnderTrial::kNone);
  EXPECT_EQ(read_text(program_), kNewProgram);

  // A second trial over the files of the first, this time without a confirmation.
  install();
  EXPECT_EQ(start("1.2.0"), LaunchUnderTrial::kFirstStart);
  // It crashed or hung before its page loaded; the next launch finds the record tried.
  const Result<LaunchTrialOutcome> next = start_under_trial(program_, "1.2.0");
  ASSERT_TRUE(next) << next.message();
  EXPECT_EQ(next->what, LaunchUnderTrial::kRolledBack);
  EXPECT_EQ(next->failed_version, "1.2.0");
  EXPECT_EQ(next->restored_version, "1.1.3");
  EXPECT_EQ(read_text(program_), kOldProgram);
  // The restored file must be executable again, or the rollback would leave a program that cannot
  // start.
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(files_.record));
  const std::optional<RolledBackRelease> note = read_rolled_back(program_);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->version, "1.2.0");
  EXPECT_EQ(note->restored, "1.1.3");
  EXPECT_FALSE(note->announced);
  // Notes that the user has been told, so that later starts stay silent; the failed version itself
  // stays on record.
  mark_rolled_back_announced(program_);
  EXPECT_TRUE(read_rolled_back(program_)->announced);
  // The restored program starts as usual.
  EXPECT_EQ(start("1.1.3"), LaunchUnderTrial::kNone);
  EXPECT_EQ(read_text(program_), kOldProgram);
}

TEST_F(UpdateTrialTest, ARecordOfAnotherVersionOrOfAStartStillUnderWayRollsNothingBack) {
  // A second launch while the new version is still on its way to the page hands over to it.
  const pid_t child = ::fork();
  // The child becomes a harmless sleeping process whose id stands for a first start that is still
  // running. The exit is reached only if that replacement fails.
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  install();
  // The record says tried, which alone would cause a rollback; the id of a living process has to
  // prevent it.
  write_text(files_.record, Json{{"from", "1.1.3"},
                                 {"to", "1.2.0"},
                                 {"tried", true},
                                 {"pid", static_cast<std::int64_t>(child)}}
                                .dump());
  EXPECT_EQ(start("1.2.0"), LaunchUnderTrial::kNone);
  EXPECT_EQ(read_text(program_), kNewProgram);
  // The record stays because the running start may still confirm it, or fail and be rolled back
  // later.
  EXPECT_TRUE(fs::exists(files_.record));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // A record left for another version is stale: it goes, and nothing else changes.
  install();
  EXPECT_EQ(start("1.3.0"), LaunchUnderTrial::kNone);
  EXPECT_FALSE(fs::exists(files_.record));
  EXPECT_EQ(read_text(program_), kNewProgram);
}

// A new version that hangs on its way to the page is replaced by its own watchdog; one whose
// page confirmed in time is left alone.
TEST_F(UpdateTrialTest, TheWatchdogRollsBackAFirstStartThatNeverConfirms) {
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed in time" : "never confirmed");
    // Each round begins with a fresh trial, so the outcome of the round before does not matter.
    install();
    ASSERT_EQ(start("1.2.0"), LaunchUnderTrial::kFirstStart);
    if (confirmed) {
      ASSERT_TRUE(confirm_update_trial(program_, "1.2.0"));
    }
    // The watchdog reports from outside this thread's flow; the promise carries the outcome over
    // and lets the test wait for it.
    std::promise<Result<LaunchTrialOutcome>> told;
    std::future<Result<LaunchTrialOutcome>> outcome = told.get_future();
    {
      TrialWatchdog watchdog(program_, "1.2.0", std::chrono::milliseconds(1),
                             [&](const Result<LaunchTrialOutcome>& o) { told.set_value(o); });
      // The wait must happen while the watchdog exists, since destroying it calls the rollback
      // off. A confirmed trial needs no wait: whether the 1 ms has passed or not, nothing is to be
      // done.
      if (!confirmed) {
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      }
    }  // the watchdog's wait is over once it is destroyed
    if (confirmed) {
      // A timeout with no waiting time means the promise was never set, so the callback did not
      // run.
      EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      EXPECT_EQ(read_text(program_), kNewProgram);
      continue;
    }
    const Result<LaunchTrialOutcome> rolled = outcome.get();
    ASSERT_TRUE(rolled) << rolled.message();
    EXPECT_EQ(rolled->what, LaunchUnderTrial::kRolledBack);
    EXPECT_EQ(rolled->restored_version, "1.1.3");
    EXPECT_EQ(read_text(program_), kOldProgram);
    EXPECT_FALSE(fs::exists(files_.record));
    EXPECT_EQ(read_rolled_back(program_)->version, "1.2.0");
  }

  // Destroyed before its time (the program quit first): nothing happens.
  install();
  ASSERT_EQ(start("1.2.0"), LaunchUnderTrial::kFirstStart);
  bool called = false;
  {
    // An hour cannot pass here, so the destructor has to end the wait by itself, without a
    // rollback and without the callback.
    TrialWatchdog watchdog(program_, "1.2.0", std::chrono::hours(1),
                           [&](const auto&) { called = true; });
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(read_text(program_), kNewProgram);
}

TEST_F(UpdaterTest, FailedChecksReportTheError) {
  // Each row makes the check fail before any install begins. `arrange` sets up the fault, and
  // `line` plus the error must make up the whole error output.
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* line;   // the standard-error line's start
    const char* error;  // the error's start
  } cases[] = {
      {"no entry for this platform", [this] { publish("1.2.0", "windows-x86_64"); },
       "[updater] check failed: ",
       "the release manifest has no entry for the platform `linux-x86_64`"},
      {"bad pub_date",
       [this] {
         serve_manifest(R"({"version": "1.2.0", "pub_date": "yesterday", "url": "u",
                           "signature": "s"})");
       },
       "[updater] check failed: ", "invalid value for `pub_date`: "},
      {"manifest not signed",
       [this] {
         publish("1.2.0");
         change_feed([this] { manifest_signature_.clear(); });
       },
       "[updater] check failed: ", "the release manifest is not signed: http://127.0.0.1:"},
      {"manifest signed with another key",
       [this] {
         serve_manifest(R"({"version": "1.2.0", "url": "u", "signature": "s"})", &keys().other);
       },
       "[updater] check failed: ",
       "the release manifest's signature is refused: the update is signed with the key "},
      {"manifest changed after signing",
       [this] {
         publish("1.2.0");
         // The signature was made for the manifest published just before; replacing the text alone
         // leaves the two unmatched.
         change_feed(
             [this] { manifest_ = R"({"version": "9.0.0", "url": "u", "signature": "s"})"; });
       },
       "[updater] check failed: ",
       "the release manifest's signature is refused: the signature does not match"},
      {"manifest past its limit",
       [this] {
         // Notes of 70,000 letters take the manifest past its size limit, so the request fails and
         // the text is never parsed.
         serve_manifest(R"({"version": "1.2.0", "notes": ")" + std::string(70'000, 'n') +
                        R"(", "url": "u", "signature": "s"})");
       },
       "[updater] check failed: ", "GET http://127.0.0.1:"},
      {"stated size past the ceiling",
       [this] {
         // 1 << 30 is 1,073,741,824 bytes, above the default ceiling of 268,435,456, so the stated
         // size alone is enough to refuse the release.
         size_ = std::int64_t{1} << 30;
         publish("1.2.0");
       },
       "[updater] check failed: ",
       "the release's download is 1073741824 bytes, more than the limit of 268435456 bytes"},
      {"a Debian package for a program that replaces its own file",
       [this] {
         kind_ = "deb";
         publish("1.2.0");
       },
       "[updater] check failed: ",
       "the release's download is of kind \"deb\", which this copy of Quillon cannot install "
       "(it replaces its own program file); install the new version the way this one was "
       "installed"},
      {"an entry that does not say its kind",
       [this] {
         kind_ = "";
         publish("1.2.0");
       },
       "[updater] check failed: ",
       "the release's download does not say what kind of file it is, which this copy of"},
      {"the program itself for an installed Windows program",
       [this] {
         // The entry's default kind is "executable", which an installed Windows program cannot
         // use: it has to be updated by an installer.
         config_.install_method = InstallMethod::kRunInstaller;
         config_.target = "windows-x86_64";
         config_.installer_kind = "nsis";
         publish("1.2.0", "windows-x86_64");
       },
       "[updater] check failed: ",
       "the release's download is of kind \"executable\", which this copy of Quillon cannot "
       "install (it came from a nsis installer)"},
      {"feed answers 404", [this] { change_feed([this] { feed_status_ = 404; }); },
       "[updater] check failed: ", "the update feed answered with status 404"},
      {"feed unreachable",
       [this] {
         // The server stays down from here on, so the rows that need an answer come before this
         // one. The last row fails at its key before any request, and nothing puts the key back,
         // so it has to stay last.
         server_.stop();
         publish("1.2.0");
       },
       "[updater] check failed: ", "GET http://127.0.0.1:"},
      {"public key unusable", [this] { config_.pubkey = "bm90IGEga2V5"; },
       "[updater] unavailable: ", "the update public key is invalid: "},
  };
  for (const auto& c : cases) {
    for (const bool interactive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interactive ? ", interactive" : ", silent"));
      shell_.reset();
      err_.str("");
      // Puts back the fields that rows change, so each fault stands alone.
      change_feed([this] { feed_status_ = 200; });
      kind_ = "executable";
      size_.reset();
      config_.install_method = InstallMethod::kReplaceExecutable;
      config_.target = "linux-x86_64";
      config_.installer_kind.clear();
      c.arrange();
      check(interactive);

      ASSERT_FALSE(shell_.statuses.empty());
      const Json& last = shell_.statuses.back();
      EXPECT_EQ(last["status"], "error");
      const std::string error = last["detail"].get<std::string>();
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_EQ(err_.str(), c.line + error + "\n");
      // One notice, unlike a failed install, which first announces the available version and then
      // the failure.
      EXPECT_EQ(shell_.notices, std::vector<std::string>{"Update failed: " + error});
      if (interactive) {
        ASSERT_EQ(shell_.messages.size(), 1u);
        EXPECT_EQ(shell_.messages[0].title, "Quillon \u2014 Check for Updates");
        EXPECT_EQ(shell_.messages[0].text, "Could not check for updates.\n\n" + error);
      } else {
        EXPECT_TRUE(shell_.messages.empty());
      }
      EXPECT_TRUE(shell_.quitting_changes.empty());
    }
  }
  EXPECT_EQ(read_text(program_), kOldProgram);
  EXPECT_TRUE(runner_.launched.empty());
}

TEST_F(UpdaterTest, DevelopmentBuildFindsButNeverDownloads) {
  // Such a build goes through the whole check, signature included, and stops where the download
  // would begin. The box then points the user to a release build.
  config_.release_build = false;
  publish("1.2.0");
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "interactive" : "silent");
    shell_.reset();
    err_.str("");
    check(interactive);
    EXPECT_EQ(shell_.statuses.back(), status("available", "1.2.0"));
    EXPECT_EQ(err_.str(), "[updater] found 1.1.3 -> 1.2.0, downloading\u2026\n");
    if (interactive) {
      ASSERT_EQ(shell_.messages.size(), 1u);
      EXPECT_EQ(shell_.messages[0].title, "Quillon \u2014 Update Available");
      EXPECT_EQ(shell_.messages[0].text,
                "Version 1.2.0 is available (you have 1.1.3).\n\nWhat's new:\nFaster charts\n\n"
                "Install a release build to apply updates.");
    }
    EXPECT_TRUE(shell_.quitting_changes.empty());
    EXPECT_EQ(shell_.before_quit_runs, 0);
  }
  const std::string signature_path = std::string(kFeedPath) + ".minisig";
  // Two checks with two requests each, manifest and signature; a download would show up as an
  // extra path.
  EXPECT_EQ(requested_paths(),
            (std::vector<std::string>{kFeedPath, signature_path, kFeedPath, signature_path}));
  EXPECT_EQ(read_text(program_), kOldProgram);
}

// The Windows way: the downloaded installer is saved, started and left to replace the files, while
// the program quits instead of restarting itself. An nsis installer runs directly; an msi file is
// handed to msiexec.exe.
TEST_F(UpdaterTest, InstallerIsSavedThenStartedInPassiveModeAndTheProgramQuits) {
  config_.install_method = InstallMethod::kRunInstaller;
  config_.download_dir = dir_.path();
  const struct {
    const char* kind;
    const char* installer_kind;  // the running program's
    const char* target_key;
    const char* file;
    bool via_msiexec;
    std::vector<std::string> args;  // "{file}" stands for the saved installer
  } cases[] = {
      {"nsis", "nsis", "windows-x86_64-nsis", "Quillon-1.2.0-installer.exe", false, {"/P"}},
      // A program that does not know how it was installed runs the entry's kind of installer.
      {"nsis", "", "windows-x86_64", "Quillon-1.2.0-installer.exe", false, {"/P"}},
      {"msi",
       "msi",
       "windows-x86_64",
       "Quillon-1.2.0-installer.msi",
       true,
       {"/i", "{file}", "/passive", "/promptrestart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    shell_.reset();
    // The shell's reset() does not touch the runner, whose list is cleared separately so that each
    // row sees its own launch.
    runner_.launched.clear();
    config_.target = "windows-x86_64";
    config_.installer_kind = c.installer_kind;
    kind_ = c.kind;
    publish("1.2.0", c.target_key);
    check(/*interactive=*/false);

    const fs::path installer = dir_ / c.file;
    EXPECT_EQ(read_text(installer), kNewProgram);
    ASSERT_EQ(runner_.launched.size(), 1u);
    const ProcessRequest& started = runner_.launched[0];
    EXPECT_EQ(started.program, c.via_msiexec ? fs::path("msiexec.exe") : installer);
    std::vector<std::string> args = c.args;
    for (auto& arg : args) {
      // The saved installer's path lies in a temporary folder and is known only at run time, so
      // the table holds a placeholder for it.
      if (arg == "{file}") arg = installer.string();
    }
    EXPECT_EQ(started.args, args);
    // Quitting once and not restarting matters here: the installer has to replace files that the
    // running program uses.
    EXPECT_EQ(shell_.quits, 1);
    EXPECT_TRUE(shell_.restarts.empty());
    EXPECT_EQ(shell_.quitting_changes, std::vector<bool>{true});
  }
}

TEST_F(UpdaterTest, AFailedInstallClearsTheQuittingFlagAgain) {
  // The installer's folder is missing, so saving it fails after the download.
  config_.install_method = InstallMethod::kRunInstaller;
  config_.target = "windows-x86_64";
  config_.download_dir = dir_ / "missing";
  kind_ = "nsis";
  publish("1.2.0", "windows-x86_64");
  check(/*interactive=*/false);
  // The download succeeded, so the flag was raised for the install; saving then failed and the
  // flag had to come down.
  EXPECT_EQ(shell_.quitting_changes, (std::vector<bool>{true, false}));
  EXPECT_EQ(shell_.statuses.back()["status"], "error");
  EXPECT_TRUE(runner_.launched.empty());
}

TEST_F(UpdaterTest, StopAbandonsTheDownloadAndLeavesNothingBehind) {
  publish_trickling_installer();
  // Made here instead of through check(), because the test needs the same object to stop it from
  // outside.
  Updater updater(config_, shell_, curl_http_client(), runner_, err_);
  std::thread checking([&] { updater.check_for_updates(false); });
  wait_for_trickle();
  // The program is not quitting while the download runs, so × keeps hiding the window.
  EXPECT_TRUE(shell_.quitting_changes.empty());
  // Joining afterwards shows that the transfer ends by itself: the server would go on trickling
  // for about 20 s.
  updater.stop();
  checking.join();

  EXPECT_TRUE(runner_.launched.empty());
  EXPECT_EQ(shell_.quits, 0);
  EXPECT_TRUE(shell_.quitting_changes.empty());
  // The last status is still "available". Being abandoned because of a quit is not an error the
  // page should show.
  EXPECT_EQ(shell_.statuses, std::vector<Json>{status("available", "1.2.0")});
  EXPECT_EQ(std::distance(fs::directory_iterator(config_.download_dir), {}), 0);
  EXPECT_NE(err_.str().find("[updater] update to 1.2.0 abandoned: the program is quitting\n"),
            std::string::npos)
      << err_.str();
  // No check starts once stopped.
  const std::size_t asked = server_.requests().size();
  // Stopping is final for this object: even a check the user asks for sends no request and opens
  // no box.
  updater.check_for_updates(true);
  EXPECT_EQ(server_.requests().size(), asked);
  EXPECT_TRUE(shell_.messages.empty());
}

TEST_F(UpdaterTest, BackgroundLoopChecksSilentlyThenDaily) {
  publish("1.1.3");
  class RecordingSleeper final : public Sleeper {
   public:
    // Returns at once and notes the time asked for, so three days of checks take no time. A day is
    // 24 x 3600 x 1000 = 86,400,000 ms.
    void sleep_ms(std::int64_t ms) override { slept.push_back(ms); }
    std::vector<std::int64_t> slept;
  } sleeper;
  Updater updater(config_, shell_, curl_http_client(), runner_, err_);
  updater.run_background_loop(sleeper, 3);
  EXPECT_EQ(sleeper.slept, std::vector<std::int64_t>(3, 86'400'000));
  EXPECT_EQ(shell_.statuses, std::vector<Json>(3, status("uptodate", "1.1.3")));
  EXPECT_TRUE(shell_.messages.empty());
  // Three rounds with two requests each, the manifest and its signature.
  EXPECT_EQ(requested_paths().size(), 6u);
}

TEST_F(UpdaterTest, ChecksRunOneAtATime) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  StandInServer slow;
  slow.routes().Get(kFeedPath, [&](const httplib::Request&, httplib::Response& res) {
    // Counts the requests being answered at the same time and keeps the highest count. Each answer
    // takes 150 ms, so checks that overlapped would push it to 2.
    most = std::max(most.load(), ++running);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --running;
    res.status = 204;
  });
  slow.start();
  config_.endpoint = slow.base_url() + kFeedPath;
  Updater updater(config_, shell_, curl_http_client(), runner_, err_);
  std::vector<std::thread> checks;
  // Check 0 is silent and the other two are interactive, which makes two message boxes for three
  // checks.
  for (int i = 0; i < 3; ++i) checks.emplace_back([&, i] { updater.check_for_updates(i > 0); });
  for (auto& t : checks) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(shell_.messages.size(), 2u);
  // One request per check: a 204 has no manifest, so no signature is asked for.
  EXPECT_EQ(slow.requests().size(), 3u);
}

// The program started on a fake desktop host with its data in `data` and `updates` as its
// updater's settings.
struct ProgramOnFakeHost {
  ProgramOnFakeHost(const fs::path& data, const UpdaterConfig& updates)
      : host(options(data)),
        dispatcher(host),
        app(host, dispatcher, real_app_services(),
            std::make_shared<Logger>(system_clock(), console, console)) {
    // Has to come before the program's set-up, which starts the first update check with these
    // settings.
    app.enable_updates(updates);
  }
  static FakeHost::Options options(const fs::path& data) {
    FakeHost::Options o;
    o.app_data_dir = data;
    return o;
  }
  // Whether the program's log holds `message` at `level`.
  bool logged(const std::string& level, const std::string& message) {
    // Looks at the last 100 entries of the log, and both level and message must match exactly.
    const auto entries = app.runtime().logger->tail(100);
    return std::any_of(entries.begin(), entries.end(), [&](const LogEntry& entry) {
      return entry.level == level && entry.message == message;
    });
  }

  // Members are made in this order: the log writes to the console stream, and the program uses the
  // host and the dispatcher, so these must exist before it and outlast it.
  std::ostringstream console;
  FakeHost host;
  Dispatcher dispatcher;
  QuillonApp app;
};

// The updater on the tray library of a fake desktop host.
class TrellisUpdaterTest : public UpdaterTest {
 protected:
  // The base class prepares the feed and the updater's settings; this adds a tray state on a fake
  // host with a data folder of its own.
  void SetUp() override {
    UpdaterTest::SetUp();
    FakeHost::Options options;
    options.app_data_dir = dir_ / "data";
    host_ = std::make_unique<FakeHost>(options);
    TrellisConfig trellis;
    trellis.app_name = "Quillon";
    auto state = TrellisState::set_up(*host_, trellis);
    ASSERT_TRUE(state) << state.message();
    state_ = std::move(state).value();
    // Notes the quitting flag at the moment the hook runs. An empty list means that the hook did
    // not run at all.
    state_->set_before_quit_hook([this] { quitting_in_hook_.push_back(state_->quitting()); });
  }

  std::vector<Json> statuses() const {
    std::vector<Json> payloads;
    for (const auto& event : host_->events_named("updater:status")) {
      payloads.push_back(event.payload);
    }
    return payloads;
  }

  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<TrellisState> state_;
  std::vector<bool> quitting_in_hook_;
};

TEST_F(TrellisUpdaterTest, TrayItemRunsAnInteractiveCheckWhileTheUpdaterLives) {
  publish("1.1.3");
  auto updater =
      std::make_unique<TrellisUpdater>(*state_, config_, curl_http_client(), runner_, err_);
  state_->emit("tray:check-updates", nullptr);  // the fake host's pool runs it at once
  const std::vector<std::string> boxes{
      "Quillon \u2014 Up to Date: You're running the latest version (1.1.3)."};
  EXPECT_EQ(host_->message_boxes(), boxes);
  EXPECT_EQ(statuses(),
            (std::vector<Json>{status("checking", nullptr), status("uptodate", "1.1.3")}));

  // The tray library keeps the listener; once the updater is gone it must do nothing.
  updater.reset();
  // The event still reaches the listener the updater had registered, but that may no longer use
  // the destroyed updater: there is no new box and no new request.
  state_->emit("tray:check-updates", nullptr);
  EXPECT_EQ(host_->message_boxes(), boxes);
  EXPECT_EQ(server_.requests().size(), 2u);
}

// The tray's check asks through the host, and "Not Now" leaves the program as it was.
TEST_F(TrellisUpdaterTest, TheTrayCheckAsksTheHostBeforeInstalling) {
  publish("1.2.0");
  TrellisUpdater updater(*state_, config_, curl_http_client(), runner_, err_);
  state_->emit("tray:check-updates", nullptr);
  EXPECT_EQ(host_->questions(),
            std::vector<std::string>{
                "Quillon \u2014 Update Available: Version 1.2.0 is available (you have 1.1.3)."
                "\n\nWhat's new:\nFaster charts\n\nInstall it now? Quillon restarts when it is "
                "done. [Install]"});
  EXPECT_EQ(read_text(program_), kOldProgram);
  EXPECT_FALSE(state_->quitting());
  EXPECT_EQ(statuses().back(), status("available", "1.2.0"));
}

TEST_F(TrellisUpdaterTest, PreReleasesFollowTheSettingAtEachCheck) {
  config_.release_build = false;  // found, not installed
  publish("2.0.0-rc.1");
  TrellisUpdater updater(*state_, config_, curl_http_client(), runner_, err_);
  // Null stands for a setting that was never stored. Just the value true asks for pre-releases;
  // the string "yes" does not, and the change counts from the next check on, with the same
  // updater.
  for (const Json& wanted : {Json(), Json(true), Json(false), Json("yes")}) {
    SCOPED_TRACE(wanted.dump());
    if (!wanted.is_null()) {
      ASSERT_TRUE(state_->store_settings(Json{{"updatePrereleases", wanted}}));
    }
    updater.updater().check_for_updates(false);
    EXPECT_EQ(statuses().back(),
              wanted == true ? status("available", "2.0.0-rc.1") : status("uptodate", "1.1.3"));
  }
}

TEST_F(TrellisUpdaterTest, WhileADownloadRunsTheWindowHidesAndQuitAbandonsIt) {
  publish_trickling_installer();
  // Shares the state with the updater, which is how a quit from the tray reaches the running
  // check.
  TrayShell tray(*state_);
  ASSERT_TRUE(tray.set_up(TrayIconOptions{"main-tray", "Quillon", {}}));
  auto updater =
      std::make_unique<TrellisUpdater>(*state_, config_, curl_http_client(), runner_, err_);
  std::thread checking([&] { updater->updater().check_for_updates(false); });
  wait_for_trickle();
  // The quitting flag stays down during the download, so a close request still hides the window.
  EXPECT_FALSE(tray.on_close_requested("main"));  // hidden, not destroyed
  EXPECT_FALSE(host_->main_window().is_visible());
  tray.on_menu_item("show");
  EXPECT_TRUE(host_->main_window().is_visible());

  tray.on_menu_item("quit");
  checking.join();  // ends without the server's help: the download was abandoned
  // The test has not released the trickle, so the download can have ended only because the quit
  // cancelled it.
  EXPECT_FALSE(released_);
  for (int i = 0; i < 1000 && !host_->exit_code(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host_->exit_code(), 0);
  EXPECT_TRUE(runner_.launched.empty());
  // The partly written installer must be gone as well, or each interrupted update would leave one
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_.download_dir), {}), 0);
  updater.reset();
}

TEST_F(TrellisUpdaterTest, TheTrayMenuShowsTheLastOutcomeUnderTheVersion) {
  auto notice = [this]() -> std::string {
    const TrayMenu menu = state_->tray_menu();
    // Finds the version line and looks at the item after it. If that is "quit" there is no notice.
    // A notice may start with "Version " too, but the real version line comes first and decides.
    for (std::size_t i = 0; i + 1 < menu.size(); ++i) {
      if (menu[i].text.starts_with("Version ") && menu[i + 1].id != "quit") {
        EXPECT_FALSE(menu[i + 1].enabled);
        return menu[i + 1].text;
      }
    }
    return "";
  };
  config_.release_build = false;
  TrellisUpdater updater(*state_, config_, curl_http_client(), runner_, err_);
  publish("1.2.0");
  updater.updater().check_for_updates(false);
  EXPECT_EQ(notice(), "Version 1.2.0 available");
  change_feed([this] { feed_status_ = 500; });
  updater.updater().check_for_updates(false);
  EXPECT_EQ(notice(), "Update failed: the update feed answered with status 500");
  change_feed([this] { feed_status_ = 200; });
  // An up-to-date result must clear the failure shown before, which no user action does.
  publish("1.1.3");
  updater.updater().check_for_updates(false);
  EXPECT_EQ(notice(), "");
  // A long failure is cut to fit a menu, never inside a character.
  TrellisUpdaterShell(*state_).show_notice("Update failed: " + std::string(64, 'x') +
                                           "\u00e9\u00e9\u00e9\u00e9");
  // "Update failed: " has 15 bytes and 64 letters make it 79, followed by four characters of two
  // bytes each. A cut at byte 80 would split the first of them, so all four go and an ellipsis
  // takes their place.
  const std::string cut = notice();
  EXPECT_EQ(cut, "Update failed: " + std::string(64, 'x') + "\u2026");
}

TEST_F(TrellisUpdaterTest, FailedInstallLetsTheWindowHideAgain) {
  publish("1.2.0", "linux-x86_64", "#!/bin/sh\necho tampered\n");
  TrellisUpdater updater(*state_, config_, curl_http_client(), runner_, err_);
  updater.updater().check_for_updates(false);
  // The hook runs only when an install is ready to hand over, and a tampered download does not get
  // that far.
  EXPECT_TRUE(quitting_in_hook_.empty());
  EXPECT_FALSE(state_->quitting());
  EXPECT_EQ(statuses().back()["status"], "error");
  EXPECT_FALSE(host_->exit_code());
}

TEST_F(TrellisUpdaterTest, InstallerTakesOverAndTheProgramQuits) {
  config_.install_method = InstallMethod::kRunInstaller;
  config_.download_dir = dir_.path();
  config_.target = "windows-x86_64";
  kind_ = "nsis";
  publish("1.2.0", "windows-x86_64");
  TrellisUpdater updater(*state_, config_, curl_http_client(), runner_, err_);
  updater.updater().check_for_updates(false);
  EXPECT_EQ(runner_.launched.size(), 1u);
  EXPECT_TRUE(state_->quitting());
  // After the installer has started, quitting goes the usual way: the flag is up, the window is
  // closed, and the program exits with code 0.
  EXPECT_EQ(host_->main_window().calls().back(), "close");
  EXPECT_EQ(host_->exit_code(), 0);
}

TEST_F(UpdaterTest, ProgramChecksRightAfterSetUpWithoutHoldingItUp) {
  std::atomic<bool> set_up_over{false};
  std::atomic<bool> asked_after_set_up{false};
  const std::string manifest = R"({"version": "1.1.3", "url": "u", "signature": "s"})";
  // Signed before the server starts, so the handlers just hand out ready text.
  const std::string manifest_signature = sign(keys().ours, dir_.path(), manifest);
  StandInServer feed;
  feed.routes().Get(kFeedPath, [&](const httplib::Request&, httplib::Response& res) {
    // Answers once the set-up is over (or after 5 s), so a set-up that waited would show.
    for (int i = 0; i < 500 && !set_up_over; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Notes whether the set-up had finished by the time of the answer. A set-up that waited for
    // the feed would be held for 5 s and leave this false.
    asked_after_set_up = set_up_over.load();
    res.set_content(manifest, "application/json");
  });
  feed.routes().Get(std::string(kFeedPath) + ".minisig",
                    [&](const httplib::Request&, httplib::Response& res) {
                      res.set_content(manifest_signature, "text/plain");
                    });
  feed.start();
  config_.endpoint = feed.base_url() + kFeedPath;

  ProgramOnFakeHost program(dir_ / "data", config_);
  ASSERT_TRUE(program.app.set_up());
  // Releases the feed's answer, and only now can the first status arrive.
  set_up_over = true;
  ASSERT_TRUE(program.host.wait_for_events("updater:status", 1));
  EXPECT_TRUE(asked_after_set_up);
  EXPECT_EQ(program.host.events_named("updater:status")[0].payload, status("uptodate", "1.1.3"));
  // The outcome reaches the program's log (and through it the console).
  EXPECT_TRUE(program.logged("info", "[updater] up to date (1.1.3)"));

  // The tray's item reaches the same updater.
  program.app.shell()->emit("tray:check-updates", nullptr);
  EXPECT_EQ(program.host.message_boxes(),
            std::vector<std::string>{
                "Quillon \u2014 Up to Date: You're running the latest version (1.1.3)."});
}

// The restored program says once why it runs again, and never installs the failed version;
// a program on trial keeps its update once its page reports ready.
TEST_F(UpdaterTest, TheProgramTellsOfARollbackOnceAndConfirmsAStartWhenThePageIsReady) {
  publish("1.2.0");
  // Both notes are written by hand, as earlier runs would have left them: 1.2.0 was rolled back
  // and not yet announced, and the running 1.1.3 is itself on trial. The feed offers 1.2.0 again,
  // which both starts must pass over.
  write_text(program_.string() + ".rolled-back",
             Json{{"version", "1.2.0"}, {"restored", "1.1.3"}, {"announced", false}}.dump());
  write_text(program_.string() + ".update-trial",
             Json{{"from", "1.1.2"}, {"to", "1.1.3"}, {"tried", true}}.dump());
  const std::string told =
      "Quillon \u2014 Update Rolled Back: Quillon 1.2.0 could not start and was replaced by "
      "1.1.3. It will not be installed again.";
  // The second start works on the files the first one left, so it shows that the announcement was
  // stored.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first start" : "second start");
    ProgramOnFakeHost program(dir_ / "data", config_);
    ASSERT_TRUE(program.app.set_up());
    ASSERT_TRUE(program.host.wait_for_events("updater:status", 1));
    EXPECT_EQ(program.host.events_named("updater:status")[0].payload, status("uptodate", "1.1.3"));
    EXPECT_EQ(read_text(program_), kOldProgram);
    EXPECT_EQ(program.host.message_boxes(),
              first ? std::vector<std::string>{told} : std::vector<std::string>{});
    EXPECT_EQ(program.logged("error",
                             "[updater] Quillon 1.2.0 could not start and was replaced by 1.1.3"),
              first);

    // Setting up does not end the trial; the record is there until the page reports ready. At the
    // second start it is already gone.
    EXPECT_EQ(fs::exists(program_.string() + ".update-trial"), first);
    program.app.commands().renderer_ready();
    EXPECT_FALSE(fs::exists(program_.string() + ".update-trial"));
  }
}

TEST(RestartTest, RunsTheNewProgramWithTheArgumentsAndNoneOfTheOldFiles) {
  TempDir dir;
  const fs::path out = dir / "out";
  // A file this process holds open without close-on-exec, as a listening socket may be.
  const int held = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  // Descriptors 0 to 2 are the standard streams; the test needs one beyond them that the new
  // program has no use for.
  ASSERT_GE(held, 3);
  // The shell takes the output path as $0 and the two arguments as $1 and $2. The script writes
  // "leaked" if the descriptor is still open, otherwise the arguments; "x y" has to arrive as one
  // argument.
  const std::string script = "test -e /proc/$$/fd/" + std::to_string(held) +
                             " && echo leaked > \"$0\" || echo \"$1 $2\" > \"$0\"";
  const pid_t child = ::fork();
  // The restart replaces the calling process, so it runs in a child. Code 99 is reached only if
  // the replacement failed and the call came back.
  if (child == 0) {
    (void)restart_process("/bin/sh", {"-c", script, out.string(), "--start-minimised", "x y"});
    ::_exit(99);
  }
  ::close(held);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
  EXPECT_EQ(read_text(out), "--start-minimised x y\n");
  // A program that cannot be started gives an error back to the caller, which is still running.
  EXPECT_EQ(restart_process(dir / "missing", {}).message().rfind("could not start ", 0), 0u);
}

// The whole path with the built program as the new release: the running copy is an older
// stand-in that records how it was started.
class ProgramUpdateTest : public UpdaterTest {
 protected:
  // Writes "old" and its arguments to a file named after itself with ".ran" added. That file
  // exists only if the old program ran, and it shows with which command line.
  static constexpr const char* kOldRecording = "#!/bin/sh\necho \"old $*\" > \"$0.ran\"\n";

  void SetUp() override {
    UpdaterTest::SetUp();
    write_text(program_, kOldRecording);
    // Lower than any real version, so the built program counts as an update.
    config_.current_version = "0.0.1";
  }

  static const std::string& built_program() {
    // Read once and kept, since the tests use the whole binary several times.
    static const std::string* bytes = new std::string(read_text(QUILLON_BINARY));
    return *bytes;
  }

  // Runs the installed program as a desktop launch with no display to open, so that it never
  // reaches its page; at most 60 s.
  std::optional<ProcessResult> launch_desktop() {
    ProcessRequest request{program_, {"--data-dir", (dir_ / "data").string()}, {}};
    // Without a display the program cannot open its window, so its page never loads and the trial
    // is never confirmed, as with a version that breaks at its start.
    request.env = {
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    return run_with_time_limit(real_process_runner(), request, std::chrono::seconds(60));
  }

  // Whether the program's file is still the old one; a failure never prints the built program.
  bool program_is_old() const { return read_text(program_) == kOldRecording; }

  std::string run_version() {
    const ProcessResult ran = real_process_runner().run({program_, {"--version"}, {}});
    return ran.out;
  }
};

TEST_F(ProgramUpdateTest, TheNewBuildIsInstalledRunsAsItselfAndIsRolledBackWhenItNeverConfirms) {
  publish(kVersion, "linux-x86_64", built_program(), built_program());
  check(/*interactive=*/false);
  // The error stream is printed on failure because the reason for a refused build would be found
  // there.
  ASSERT_EQ(shell_.restarts, std::vector<fs::path>{program_}) << err_.str();
  EXPECT_EQ(run_version(), std::string("quillon ") + kVersion + "\n");
  EXPECT_EQ(read_text(program_.string() + ".previous"), kOldRecording);
  ASSERT_TRUE(fs::exists(program_.string() + ".update-trial"));

  // Its first start marks the trial and goes on, but it never gets to its page.
  ASSERT_TRUE(launch_desktop());
  // The record is still there but now marked as tried, which makes the next launch roll back.
  EXPECT_EQ(Json::parse(read_text(program_.string() + ".update-trial"))["tried"], true);
  // The first launch stayed with the new build; the old program has not run yet.
  EXPECT_FALSE(fs::exists(program_.string() + ".ran"));

  // The next launch puts the old program back and runs it in its place, with the same line.
  const std::optional<ProcessResult> next = launch_desktop();
  ASSERT_TRUE(next);
  EXPECT_TRUE(program_is_old());
  // The old program received the same arguments as the launch that brought it back, so the user's
  // command line survives the rollback.
  EXPECT_EQ(read_text(program_.string() + ".ran"),
            "old --data-dir " + (dir_ / "data").string() + "\n");
  EXPECT_NE(next->err.find(std::string("Quillon ") + kVersion +
                           " could not start and was replaced by 0.0.1"),
            std::string::npos)
      << next->err;
  EXPECT_FALSE(fs::exists(program_.string() + ".update-trial"));
  EXPECT_EQ(Json::parse(read_text(program_.string() + ".rolled-back"))["version"], kVersion);
}

TEST_F(ProgramUpdateTest, ReleasesThatWouldBreakLoopOrDowngradeChangeNothing) {
  // The built program made to need a shared library that no system has.
  std::string broken = built_program();
  const std::string needed = "libsodium.so.";
  const std::size_t at = broken.find(needed);
  ASSERT_NE(at, std::string::npos);
  // Changes one letter after "lib" and keeps the length, so everything else in the file stays at
  // its place and only the name of the needed library is wrong.
  broken[at + 3] = 'X';  // "libXodium.so.…"

  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* error;  // the start of the failure; empty: the check finds nothing to install
  } cases[] = {
      {"cannot start", [&] { publish(kVersion, "linux-x86_64", broken, broken); },
       "cannot start (exit code: 127)"},
      {"manifest names a higher version than the file (a loop)",
       [&] { publish("99.0.0", "linux-x86_64", built_program(), built_program()); },
       "version 99.0.0 names itself \""},
      {"a downgrade",
       [&] {
         // The running version is now higher than the one offered, so the check ends as up to date
         // and the good signature does not matter.
         config_.current_version = "99.0.0";
         publish(kVersion, "linux-x86_64", built_program(), built_program());
       },
       ""},
      {"a download over the limit",
       [&] {
         size_ = -1;
         // Half the program's size as the ceiling, with no stated size, so the transfer itself
         // runs into the limit.
         config_.max_download_bytes = built_program().size() / 2;
         publish(kVersion, "linux-x86_64", built_program(), built_program());
       },
       "could not download the update: GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.reset();
    // Each case starts from the old program alone, whatever an earlier one left.
    fs::remove_all(program_.parent_path());
    fs::create_directories(program_.parent_path());
    write_text(program_, kOldRecording);
    fs::permissions(program_, fs::perms(0755));
    // The version and the limits are put back too, because rows change them in the shared
    // settings.
    config_.current_version = "0.0.1";
    config_.max_download_bytes = UpdaterConfig().max_download_bytes;
    size_.reset();
    c.arrange();
    check(/*interactive=*/false);

    EXPECT_TRUE(shell_.restarts.empty());
    EXPECT_TRUE(program_is_old());
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), {}), 1);
    ASSERT_FALSE(shell_.statuses.empty());
    const Json& last = shell_.statuses.back();
    if (*c.error == '\0') {
      EXPECT_EQ(last["status"], "uptodate");
    } else {
      EXPECT_EQ(last["status"], "error");
      const std::string error = last["detail"].get<std::string>();
      // Searched for anywhere, since some messages begin with the version, which changes from
      // build to build.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(ReleaseSettingsTest, BuiltInSettingsMakeAnUpdaterOnlyWithAKeyAndAFeed) {
  const UpdaterConfig built = built_in_updater_config("Quillon");
  EXPECT_EQ(built.current_version, kVersion);
  EXPECT_EQ(built.target, "linux-x86_64");
  // The running program's own file, with links resolved, since that is the file an update would
  // replace.
  EXPECT_EQ(built.executable, fs::read_symlink("/proc/self/exe"));
  // A test build is a development build: it must never install what it finds.
  EXPECT_FALSE(built.release_build);
  const auto as_built = UpdateComponent::create(built, curl_http_client(), real_process_runner());
  // The key and the feed are fixed when the program is built, so this test has to hold for builds
  // with and without them.
  if (built.pubkey.empty() || built.endpoint.empty()) {
    ASSERT_FALSE(as_built);
    EXPECT_TRUE(as_built.message().ends_with("updates are turned off; see README 'Releases'"));
  } else {
    EXPECT_TRUE(as_built) << as_built.message();
  }

  // Whoever cuts releases brings their own key: its file's length depends on its id's digits.
  const std::string ours_file = *decode_base64(keys().ours.pubkey);
  // Swaps the key file's first line for one with a one-digit id and keeps the key line. The file
  // gets shorter, and the key must still be accepted.
  const std::string short_id_key = base64("untrusted comment: minisign public key 5\n" +
                                          ours_file.substr(ours_file.find('\n') + 1));
  const std::string feed = "https://releases.example.test/latest.json";
  const struct {
    const char* name;
    std::string pubkey;
    std::string endpoint;
    const char* error;  // empty: the updater is made
  } cases[] = {
      {"a maintainer's key", keys().ours.pubkey, feed, ""},
      {"another maintainer's key", keys().other.pubkey, feed, ""},
      {"a key whose id prints short", short_id_key, feed, ""},
      {"no key", "", feed,
       "this build has no update key: updates are turned off; see README 'Releases'"},
      {"no feed", keys().ours.pubkey, "",
       "this build has no update feed: updates are turned off; see README 'Releases'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the built-in settings and changes just the key and the feed, so a
    // difference can come from those two alone.
    UpdaterConfig config = built;
    config.pubkey = c.pubkey;
    config.endpoint = c.endpoint;
    const auto component =
        UpdateComponent::create(config, curl_http_client(), real_process_runner());
    if (*c.error == '\0') {
      EXPECT_TRUE(component) << component.message();
    } else {
      ASSERT_FALSE(component);
      EXPECT_EQ(component.message(), c.error);
    }
  }
}

// Limits of one request, against real HTTP on loopback. Each server loop is bounded, and the
// servers' handlers are released before the server waits for them.
class HttpLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An answer that never ends (until 4 GiB or the client goes).
    server_.routes().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [chunk = std::string(64 * 1024, 'x'), sent = 0](
                                          std::size_t, httplib::DataSink& sink) mutable {
            // 65,536 chunks of 64 KiB would make 4 GiB; a failed write, when the client has gone,
            // ends the answer long before that.
            return ++sent < 65'536 && sink.write(chunk.data(), chunk.size());
          });
    });
    server_.routes().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'y'), "application/octet-stream");
    });
    // A few bytes, then silence until released (at most 20 s), then a trickle of a byte every
    // 20 ms (at most 20 s).
    server_.routes().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this, calls = 0](std::size_t, httplib::DataSink& sink) mutable {
            // The first call sends ten bytes, so the answer has begun when the silence starts. The
            // second waits up to 2000 x 10 ms and then ends the answer without more data.
            if (calls++ == 0) return sink.write("0123456789", 10);
            for (int i = 0; i < 2000 && !released_; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
          });
    });
    server_.routes().Get("/trickle", trickle(released_, trickled_));
    server_.start();
  }
  // Wakes the stalled and trickling handlers before the server is destroyed, which would otherwise
  // wait for them.
  void TearDown() override { released_ = true; }

  Result<HttpResponse> get(const std::string& path, std::uint64_t max_bytes = 0,
                           std::chrono::milliseconds stall = {},
                           const std::atomic<bool>* cancel = nullptr) {
    HttpRequest request;
    request.url = server_.base_url() + path;
    // Far longer than the other limits in these tests, so a request that ends early was ended by
    // the limit under test.
    request.overall_timeout = std::chrono::seconds(60);
    // Zero sets no limit: the trickling request receives at least 100 bytes with it.
    request.max_body_bytes = max_bytes;
    request.stall_timeout = stall;
    request.cancel = cancel;
    return curl_http_client().get(request);
  }

  std::atomic<bool> released_{false};
  std::atomic<int> trickled_{0};
  StandInServer server_;
};

TEST_F(HttpLimitsTest, ABodyPastItsLimitFailsWhileItArrives) {
  const auto endless = get("/endless", 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.message(), "GET " + server_.base_url() +
                                   "/endless failed: the answer is longer than its limit of "
                                   "1048576 bytes");
  // The limit itself is allowed: 4096 bytes pass with a limit of 4096 and fail with 4095.
  const auto exact = get("/exact", 4096);
  ASSERT_TRUE(exact) << exact.message();
  EXPECT_EQ(exact->body.size(), 4096u);
  const auto over = get("/exact", 4095);
  ASSERT_FALSE(over);
  EXPECT_NE(over.message().find("longer than its limit of 4095 bytes"), std::string::npos);
}

TEST_F(HttpLimitsTest, SilenceFailsAtTheStallLimitButATrickleDoesNot) {
  const auto stalled = get("/stall", 0, std::chrono::seconds(1));
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.message().find("failed: no data arrived for 1 s"), std::string::npos)
      << stalled.message();
  // Bytes every 20 ms keep a 1 s stall limit from firing; the cancel flag ends it instead.
  std::atomic<bool> cancel{false};
  // Waits for 100 bytes, at least 2 s at 20 ms each. That is twice the stall limit, so a limit
  // that counted total time would have fired before the cancel.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && trickled_ < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel = true;
  });
  const auto trickle = get("/trickle", 0, std::chrono::seconds(1), &cancel);
  canceller.join();
  ASSERT_FALSE(trickle);
  EXPECT_EQ(trickle.message(), "GET " + server_.base_url() + "/trickle failed: cancelled");
  EXPECT_GE(trickled_.load(), 100);
}

TEST_F(HttpLimitsTest, ACancelledRequestEndsWhileTheServerIsSilent) {
  std::atomic<bool> cancel{false};
  // Sets the flag after 200 ms, while the server is silent. No data arrives to wake the client, so
  // it has to look at the flag by itself.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  const auto stalled = get("/stall", 0, {}, &cancel);
  canceller.join();
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.message().find("failed: cancelled"), std::string::npos) << stalled.message();
  // A request asked for after the flag is set does not start at all.
  EXPECT_NE(get("/exact", 0, {}, &cancel).message().find("failed: cancelled"), std::string::npos);
}

}  // namespace
}  // namespace quillon
