// The updater facility against a loopback vendor: check, download with its events in order
// before the reply, signature refusals that leave the executable untouched, the transport
// rules, and the real rename over an executable in a temporary folder.
#include "updater_facility.h"

#include "minisign_keys.h"
#include "vendor_server.h"

#include "shell/channel.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using namespace shell_test;
using common::testing::read_file;
using nlohmann::json;

// With false, plain http is accepted, which the loopback vendor needs. With true and no
// certificate, the HTTPS test below finds an unvouched certificate refused and an http package
// refused.
const shell::updater::Transport http_allowed{false, std::nullopt};
const shell::updater::Transport https_system_store{true, std::nullopt};

class SelfUpdate : public ::testing::Test {
 protected:
  // The executable holds "old launcher" with mode 0755 before every test. The package is signed
  // with our key and offered as 0.2.11, one patch above the current 0.2.10.
  SelfUpdate() {
    core->channel = std::make_shared<shell::Channel>(nullptr);
    core->paths.executable = dir.path() / "app" / "brannoc-embervale-launcher";
    std::filesystem::create_directories(core->paths.executable.parent_path());
    std::ofstream(core->paths.executable) << "old launcher";
    std::filesystem::permissions(core->paths.executable, std::filesystem::perms(0755));
    std::ofstream(package) << package_text;
    serve_release("0.2.11", sign_file(ours, package, SignatureKind::Prehashed));
    server.set("/pkg", Answer{200, package_text, false, std::nullopt});
  }

  // The manifest carries a second platform entry with an unusable signature, which the
  // linux-x86_64 target set in updater_for must skip. An empty url points at the local /pkg.
  void serve_release(const std::string& version, const std::string& signature, const std::string& url = "") {
    const json manifest{
        {"version", version},
        {"notes", "Fixes"},
        {"pub_date", "2025-06-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", url.empty() ? server.origin() + "/pkg" : url}, {"signature", signature}}},
          {"windows-x86_64", {{"url", "https://elsewhere.invalid/setup.exe"}, {"signature", "x"}}}}}};
    server.set("/latest.json", Answer{200, manifest.dump(), false, std::nullopt});
  }

  std::shared_ptr<shell::updater::Updater> updater_for(const std::string& origin,
                                                       shell::updater::Transport transport) {
    shell::updater::Settings s;
    s.endpoints = {origin + "/latest.json"};
    s.pubkey = public_key_base64(ours);
    s.current_version = shell::parse_semver("0.2.10").value();
    s.target = {"linux", "x86_64", std::nullopt};
    s.transport = std::move(transport);
    return std::make_shared<shell::updater::Updater>(std::move(s), shell::AppHandle(core));
  }

  // A reply that goes over the channel, in order with the events.
  shell::Reply reply(std::uint64_t id) {
    // The outcome is posted through the same channel as the events, which is what lets the tests
    // check their order.
    return shell::Reply(
        [channel = core->channel, id](const shell::Outcome& o) { channel->post_reply(id, o); });
  }

  // Every message until the reply `id` arrived (up to 20 s).
  json until_reply(std::uint64_t id) {
    json all = json::array();
    // 2000 polls, sleeping 10 ms when nothing arrives, give about 20 s. Each drained batch is a
    // JSON array, and anything after the awaited reply in the same batch is dropped.
    for (int i = 0; i < 2000; ++i) {
      if (const std::string batch = core->channel->drain(); !batch.empty()) {
        for (auto& m : json::parse(batch)) {
          all.push_back(m);
          if (m["kind"] == "reply" && m["id"] == id) return all;
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ADD_FAILURE() << "no reply " << id;
    return all;
  }

  static json last(const json& messages) { return messages.back(); }

  // The check's reply, then the install's messages.
  json check_and_install(shell::updater::Updater& updater) {
    // The install needs a check first. Without an update found by that check, it answers "no
    // update to install".
    updater.check(reply(1));
    const json checked = last(until_reply(1));
    EXPECT_TRUE(checked["ok"]) << checked;
    updater.download_and_install("upd", reply(2));
    return until_reply(2);
  }

  [[nodiscard]] std::vector<std::string> files_beside_executable() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(core->paths.executable.parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  // Untouched means the old content is still there and no temporary or backup file is left beside
  // it.
  void expect_untouched() const {
    EXPECT_EQ(read_file(core->paths.executable), "old launcher");
    EXPECT_EQ(files_beside_executable(), std::vector<std::string>{"brannoc-embervale-launcher"});
  }

  // Members initialise in this order before the constructor body runs, and ours and package both
  // need dir to exist first.
  common::testing::TempDir dir{"embervale-self-update"};
  SigningKey ours = make_signing_key(dir.path(), "ours");
  std::filesystem::path package = dir.path() / "package";
  std::string package_text = "#!/bin/sh\necho new launcher 0.2.11\n" + std::string(200'000, '#');
  VendorServer server;
  std::shared_ptr<shell::AppCore> core = std::make_shared<shell::AppCore>();
};

TEST_F(SelfUpdate, InstallsTheNewerReleaseWithItsEventsBeforeTheReply) {
  auto updater = updater_for(server.origin(), http_allowed);
  updater->check(reply(1));
  // The check answers the manifest's version, pub_date as "date" and notes as "body".
  EXPECT_EQ(last(until_reply(1))["value"],
            (json{{"version", "0.2.11"}, {"date", "2025-06-01T10:00:00Z"}, {"body", "Fixes"}}));

  updater->download_and_install("upd", reply(2));
  const json messages = until_reply(2);
  // At least one Started, one Progress, one Finished and the reply.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0]["payload"],
            (json{{"event", "Started"}, {"data", {{"contentLength", package_text.size()}}}}));
  std::uint64_t received = 0;
  // Everything between Started and the last two messages must be a Progress event for "upd", and
  // their chunk lengths must add up to the package size.
  for (std::size_t i = 1; i + 2 < messages.size(); ++i) {
    ASSERT_EQ(messages[i]["event"], "upd");
    ASSERT_EQ(messages[i]["payload"]["event"], "Progress");
    received += messages[i]["payload"]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, package_text.size());
  EXPECT_EQ(messages[messages.size() - 2]["payload"], (json{{"event", "Finished"}}));
  EXPECT_EQ(last(messages), (json{{"kind", "reply"}, {"id", 2}, {"ok", true}, {"value", nullptr}}));

  EXPECT_EQ(read_file(core->paths.executable), package_text);
  struct stat st {};
  ASSERT_EQ(::stat(core->paths.executable.c_str(), &st), 0);
  // The new executable keeps the permission bits of the one it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(files_beside_executable(), std::vector<std::string>{"brannoc-embervale-launcher"});
}

TEST_F(SelfUpdate, APackageWithoutLengthAndALegacySignatureStillInstalls) {
  // A chunked answer sends no length, so Started reports contentLength as null. The manifest's
  // "v0.3.0" is accepted even though parse_semver refuses a "v" prefix.
  server.set("/pkg", Answer{200, package_text, true, std::nullopt});
  serve_release("v0.3.0", sign_file(ours, package, SignatureKind::Legacy));
  auto updater = updater_for(server.origin(), http_allowed);
  const json messages = check_and_install(*updater);
  EXPECT_EQ(messages[0]["payload"], (json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  EXPECT_TRUE(last(messages)["ok"]) << last(messages);
  EXPECT_EQ(read_file(core->paths.executable), package_text);
}

TEST_F(SelfUpdate, NothingIsWrittenUnlessTheSignatureVerifies) {
  const auto theirs = make_signing_key(dir.path(), "theirs");
  const auto other_file = dir.path() / "other";
  std::ofstream(other_file) << "another build";
  const std::string good = sign_file(ours, package, SignatureKind::Prehashed);
  std::string tampered_text = from_base64(good);
  // 18 is the length of "\ntrusted comment: ", and the 11 characters after it are the default
  // "timestamp:1". Changing them to "timestamp:2" alters the trusted comment without signing it
  // again.
  tampered_text.replace(tampered_text.find("\ntrusted comment: ") + 18, 11, "timestamp:2");
  struct Case {
    std::string_view name;
    std::string signature;
    unsigned package_status;
    std::string_view error;
  };
  const Case cases[] = {
      {"signature of another file", sign_file(ours, other_file, SignatureKind::Prehashed), 200,
       "the update signature does not match the downloaded package"},
      {"signed by another key", sign_file(theirs, package, SignatureKind::Prehashed), 200,
       "the update was signed with key "},
      {"trusted comment edited", to_base64(tampered_text), 200,
       "the trusted comment of the update signature does not verify"},
      {"package missing", good, 404, "the update download answered HTTP 404"},
  };
  // Each refusal must come without a Finished event and leave the executable and its folder as
  // they were.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_release("0.2.11", c.signature);
    server.set("/pkg", Answer{c.package_status, package_text, false, std::nullopt});
    auto updater = updater_for(server.origin(), http_allowed);
    const json messages = check_and_install(*updater);
    ASSERT_FALSE(last(messages)["ok"]);
    EXPECT_TRUE(last(messages)["error"].get<std::string>().starts_with(c.error)) << last(messages);
    for (const auto& m : messages)
      EXPECT_NE(m.value("payload", json::object()).value("event", ""), "Finished");
    expect_untouched();
  }
}

TEST_F(SelfUpdate, OffersOnlyANewerVersionAndInstallsOnlyWhatItFound) {
  // Equal, older, a pre-release of the current version, and the same version with build metadata
  // are all not newer. The check answers null, and the install then refuses.
  for (const std::string version : {"0.2.10", "0.2.9", "0.2.10-rc.1", "0.2.10+build.7"}) {
    SCOPED_TRACE(version);
    serve_release(version, sign_file(ours, package, SignatureKind::Prehashed));
    auto updater = updater_for(server.origin(), http_allowed);
    updater->check(reply(1));
    EXPECT_EQ(last(until_reply(1))["value"], nullptr);
    updater->download_and_install("upd", reply(2));
    EXPECT_EQ(last(until_reply(2))["error"], "no update to install: the last check found none");
  }
  expect_untouched();
}

TEST_F(SelfUpdate, ASecondInstallWhileOneRunsIsRefused) {
  auto updater = updater_for(server.origin(), http_allowed);
  updater->check(reply(1));
  (void)until_reply(1);
  updater->download_and_install("upd", reply(2));
  // The refusal is awaited first. until_reply drops what it drains past reply 3, so this test
  // relies on reply 2 arriving later.
  updater->download_and_install("upd", reply(3));
  const json messages = until_reply(3);
  EXPECT_EQ(last(messages)["error"], "update already in progress");
  EXPECT_TRUE(last(until_reply(2))["ok"]);
}

TEST_F(SelfUpdate, CheckFailuresAnswerTheirTexts) {
  // A 500 answer is refused even though its body looks like a release.
  server.set("/latest.json",
             Answer{500, R"({"version":"0.2.11","url":"u","signature":"s"})", false, std::nullopt});
  auto updater = updater_for(server.origin(), http_allowed);
  updater->check(reply(1));
  EXPECT_EQ(last(until_reply(1))["error"], "Could not fetch a valid release JSON from the remote");

  // Nothing listens on port 1, so the request itself fails.
  auto unreachable = updater_for("http://127.0.0.1:1", http_allowed);
  unreachable->check(reply(2));
  EXPECT_TRUE(last(until_reply(2))["error"].get<std::string>().starts_with(
      "error sending request for url (http://127.0.0.1:1/latest.json): "));
}

TEST_F(SelfUpdate, StallsAndUrlsThatAreNoHttpUrlsEndWithNothingFetched) {
  // The minimum rate of the shared transfer layer, here over half a second.
  server.set("/latest.json", Answer{.status = 200,
                                    .body = "{}",
                                    .chunked = false,
                                    .location = std::nullopt,
                                    .delay = std::chrono::seconds(2)});
  // The body comes after 2 s, but fewer than 1024 bytes in 500 ms already ends the transfer.
  shell::updater::Transport impatient = http_allowed;
  impatient.min_rate = {.bytes = 1024, .window = std::chrono::milliseconds(500)};
  auto stalled = updater_for(server.origin(), impatient);
  stalled->check(reply(1));
  EXPECT_EQ(last(until_reply(1))["error"],
            "error sending request for url (" + server.origin() +
                "/latest.json): operation timed out: fewer than 1024 bytes in 500 ms");

  // A package address libcurl would otherwise read as http with a user and password.
  const std::string guessed =
      "httpuser:pw@" + server.origin().substr(std::string_view("http://").size()) + "/pkg";
  serve_release("0.2.11", sign_file(ours, package, SignatureKind::Prehashed), guessed);
  // The scheme-less address must be refused before any request, which the request log confirms by
  // never showing /pkg.
  const json messages = check_and_install(*updater_for(server.origin(), http_allowed));
  EXPECT_EQ(last(messages)["error"],
            "error sending request for url (" + guessed + "): not an http or https URL");
  const auto requested = server.requests();
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "/pkg"), 0);
  expect_untouched();
}

TEST_F(SelfUpdate, HttpsChecksCertificatesAndNeverFallsBackToHttp) {
  const auto tls = make_certificate(dir.path());
  VendorServer secure(tls);
  const std::string signature = sign_file(ours, package, SignatureKind::Prehashed);
  const auto manifest = [&](const std::string& url) {
    return json{{"version", "0.2.11"}, {"url", url}, {"signature", signature}}.dump();
  };
  secure.set("/pkg", Answer{200, package_text, false, std::nullopt});

  // A certificate nobody vouches for.
  auto unchecked = updater_for(secure.origin(), https_system_store);
  // The server's own certificate is not in the system store, so the check fails on TLS.
  unchecked->check(reply(1));
  EXPECT_TRUE(last(until_reply(1))["error"].get<std::string>().starts_with(
      "error sending request for url (https://"));

  // A package over plain http, directly or through a redirect.
  const shell::updater::Transport trusted{true, tls.certificate};
  // The redirect leads to plain http, which must be refused just like a direct http URL.
  secure.set("/bounce", Answer{302, "", false, server.origin() + "/pkg"});
  for (const std::string& url : {server.origin() + "/pkg", secure.origin() + "/bounce"}) {
    SCOPED_TRACE(url);
    secure.set("/latest.json", Answer{200, manifest(url), false, std::nullopt});
    const json messages = check_and_install(*updater_for(secure.origin(), trusted));
    EXPECT_TRUE(last(messages)["error"].get<std::string>().starts_with("error sending request for url ("))
        << last(messages);
    expect_untouched();
  }

  secure.set("/latest.json", Answer{200, manifest(secure.origin() + "/pkg"), false, std::nullopt});
  // Only with the server's certificate supplied and an https package does the install succeed.
  EXPECT_TRUE(last(check_and_install(*updater_for(secure.origin(), trusted)))["ok"]);
  EXPECT_EQ(read_file(core->paths.executable), package_text);
}

}  // namespace
