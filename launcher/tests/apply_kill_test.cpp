#include "src/hash.h"
#include "src/updater.h"

#include "common/testing/files.h"
#include "folder_files.h"
#include "platform/process.h"
#include "vendor_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace app_lib;
using app_lib::testing::Route;
using app_lib::testing::sha_of;
using app_lib::testing::VendorHost;
using common::testing::read_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {}  // namespace

// A launcher killed in the middle of an apply leaves every client file old or new, never torn,
// and the next check and apply finish the job.
TEST(UpdateApply, KilledMidwayLeavesWholeFilesAndTheNextRunRepairs) {
  VendorHost host;
  common::testing::TempDir install("apply-kill");
  constexpr int n = 6;
  constexpr std::size_t size = 64 * 1024;
  manifest::ClientManifest m{"2", "d", "i", 1, {}, {}};
  std::vector<std::string> old_content, new_content;
  for (int i = 0; i < n; ++i) {
    const std::string path = "Data/Scripts/f" + std::to_string(i) + ".pex";
    old_content.push_back(std::string(size / 2, static_cast<char>('a' + i)));
    new_content.push_back(std::string(size, static_cast<char>('A' + i)));
    fs::create_directories(install.path() / "Data/Scripts");
    std::ofstream(install.path() / path, std::ios::binary) << old_content[i];
    const std::string target = "/files/" + std::to_string(i);
    // The last file crawls, so the kill always finds it on its way.
    const auto delay = i == n - 1 ? 100ms : 3ms;
    host.set(target, Route{.body = new_content[i], .piece = 4096, .piece_delay = delay});
    m.files.push_back({path, sha_of(new_content[i]), size, target});
  }
  host.set("/embervale/manifest.json", Route::json(common::json::dump(manifest::to_json(m))));
  const updater::UpdatePlan plan{m, m.files, 0, n * size};
  const fs::path plan_file =
      install.path().parent_path() / (install.path().filename().string() + ".plan.json");
  std::ofstream(plan_file) << common::json::dump(updater::to_json(plan));

  auto child = platform::process::spawn(
      {.program = APPLY_CHILD_EXE, .args = {install.path().string(), host.base_url(), plan_file.string()}});
  ASSERT_TRUE(child) << child.error().text();
  // Kill it once two files are in place and the last is on its way.
  auto replaced_now = [&] {
    int count = 0;
    for (int i = 0; i < n; ++i) count += read_file(install.path() / m.files[i].path) == new_content[i];
    return count;
  };
  for (int i = 0; i < 1000 && replaced_now() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(child->kill());
  (void)child->wait();
  fs::remove(plan_file);

  int replaced = 0;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const std::string content = read_file(install.path() / m.files[i].path);
    EXPECT_TRUE(content == old_content[i] || content == new_content[i]);
    replaced += content == new_content[i];
  }
  EXPECT_GE(replaced, 2);
  EXPECT_LT(replaced, n);

  const shell::AppHandle app(std::make_shared<shell::AppCore>());
  auto repair = updater::check_updates(app, install.path(), host.base_url());
  ASSERT_TRUE(repair) << repair.error().display();
  EXPECT_EQ(repair->up_to_date, static_cast<std::uint64_t>(replaced));
  auto applied = updater::apply_plan(app, install.path(), *repair, host.base_url());
  ASSERT_TRUE(applied) << applied.error().display();
  for (int i = 0; i < n; ++i) EXPECT_EQ(read_file(install.path() / m.files[i].path), new_content[i]);
  // The partial file the killed run left is gone too.
  for (const auto& name : common::testing::names_in(install.path() / "Data/Scripts")) {
    EXPECT_TRUE(name.ends_with(".pex")) << name;
  }
}
