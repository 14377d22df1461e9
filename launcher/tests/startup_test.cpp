// The launcher binary as a user starts it, in an X server of its own (the test runs inside
// xvfb-run): its folder holds a fake bridge in binaries/, a fake taskkill is first on PATH, and
// the window is closed the way a window manager's close button does it (WM_DELETE_WINDOW).
#include "test_app.h"

#include "platform/process.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>

#include <signal.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <thread>

using namespace app_lib::testing;
namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

constexpr std::string_view window_title = "Brannoc Embervale Launcher";

struct DisplayClose {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};
using DisplayHandle = std::unique_ptr<::Display, DisplayClose>;

std::string title_of(::Display* d, ::Window w) {
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

// The mapped top-level windows with our title (no window manager: they are the root's children).
std::vector<::Window> launcher_windows(::Display* d) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  std::vector<::Window> out;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
    if (title_of(d, children[i]) == window_title) out.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return out;
}

void request_close(::Display* d, ::Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class LauncherStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path app = m_root.path() / "app";
    fs::create_directories(app);
    // A copy, not a link: the resource folder is the folder of the real executable file.
    fs::copy_file(LAUNCHER_EXE, app / "brannoc-embervale-launcher");
    m_exe = app / "brannoc-embervale-launcher";
    fs::create_directories(records());
    write_script(app / "binaries" / "embervale-mumble-bridge.exe",
                     "printf '%s\\0' \"$@\" > " + records().string() + "/.bridge.$$\nmv " +
                         records().string() + "/.bridge.$$ " + records().string() +
                         "/bridge.$$\nexec sleep 300");
    write_script(m_root.path() / "bin" / "taskkill",
                     "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> " + records().string() +
                         "/taskkill.log\necho >> " + records().string() + "/taskkill.log\nexit 128");
    const char* path = std::getenv("PATH");
    m_env.emplace_back("PATH",
                       (m_root.path() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    m_env.emplace_back("HOME", (m_root.path() / "home").string());
    m_env.emplace_back("XDG_DATA_HOME", (m_root.path() / "data").string());
    m_env.emplace_back("WINEPREFIX", (m_root.path() / "wine").string());
    m_env.emplace_back("SPDLOG_LEVEL", "info");
    m_env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    m_env.emplace_back("LIBGL_ALWAYS_SOFTWARE", "1");
    m_env.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  }

  // A failed test must not leave its bridge behind.
  void TearDown() override {
    if (auto pid = bridge_pid(); pid && process_exists(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }

  [[nodiscard]] fs::path records() const { return m_root.path() / "records"; }
  [[nodiscard]] fs::path stderr_log() const { return m_root.path() / "stderr.log"; }

  process::Child start() {
    auto log = process::open_for_append(stderr_log());
    EXPECT_TRUE(log);
    auto child = process::spawn({.program = m_exe, .stderr_to = process::ToFile{&*log}});
    EXPECT_TRUE(child) << child.error().text();
    return std::move(*child);
  }

  // The exit status, killing the launcher if it does not end in time.
  static std::optional<process::ExitStatus> exit_of(process::Child& launcher) {
    std::optional<process::ExitStatus> status;
    eventually([&] {
      auto s = launcher.try_wait();
      if (s && *s) status = **s;
      return status.has_value();
    });
    if (!status) {
      (void)launcher.kill();
      (void)launcher.wait();
    }
    return status;
  }

  // The pid of the one bridge the launcher started, once its argv record is there.
  std::optional<std::uint32_t> bridge_pid() const {
    for (const auto& entry : fs::directory_iterator(records())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("bridge.")) return static_cast<std::uint32_t>(std::stoul(name.substr(7)));
    }
    return std::nullopt;
  }

  std::vector<std::vector<std::string>> taskkill_runs() const {
    std::vector<std::vector<std::string>> runs;
    std::string text = read_file(records() / "taskkill.log");
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos;
         start = nl + 1, nl = text.find('\n', start)) {
      std::vector<std::string> argv;
      const std::string line = text.substr(start, nl - start);
      std::size_t a = 0;
      for (std::size_t z = line.find('\0'); z != std::string::npos; a = z + 1, z = line.find('\0', a)) {
        argv.push_back(line.substr(a, z - a));
      }
      runs.push_back(std::move(argv));
    }
    return runs;
  }

  TempDir m_root;
  fs::path m_exe;
  std::list<ScopedEnv> m_env;
};

}  // namespace

TEST_F(LauncherStartup, ClosingTheWindowStopsTheBridgeAndTheVoiceClient) {
  ScopedEnv hook("EMBERVALE_TEST_START_BRIDGE", "Ana María");
  DisplayHandle display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display) << "run this test inside xvfb-run";
  auto launcher = start();

  std::optional<std::uint32_t> bridge;
  ASSERT_TRUE(eventually([&] { return (bridge = bridge_pid()).has_value(); })) << read_file(stderr_log());
  EXPECT_EQ(read_argv(records() / ("bridge." + std::to_string(*bridge))),
            (std::vector<std::string>{"--port", "19999", "--mumble-username=Ana María"}));
  std::vector<::Window> windows;
  ASSERT_TRUE(eventually([&] { return (windows = launcher_windows(display.get())).size() == 1; }))
      << read_file(stderr_log());

  // Moving the window is not a reason to stop anything.
  XMoveWindow(display.get(), windows[0], 40, 30);
  XSync(display.get(), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(process_exists(*bridge));
  EXPECT_TRUE(taskkill_runs().empty());

  request_close(display.get(), windows[0]);
  const auto status = exit_of(launcher);
  ASSERT_TRUE(status) << "the launcher did not end after its window closed";
  EXPECT_EQ(status->code(), 0) << read_file(stderr_log());
  EXPECT_FALSE(process_exists(*bridge));
  EXPECT_EQ(taskkill_runs(), (std::vector<std::vector<std::string>>{{"/F", "/IM", "mumble.exe"}}));
  EXPECT_NE(read_file(stderr_log()).find("[voice] bridge stopped"), std::string::npos)
      << read_file(stderr_log());
}

TEST_F(LauncherStartup, WithoutADisplayItExitsWith101) {
  ScopedEnv hook("EMBERVALE_TEST_START_BRIDGE", "Ana");
  std::optional<std::string> display;
  if (const char* d = std::getenv("DISPLAY"); d != nullptr) display = d;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto launcher = start();
  const auto status = exit_of(launcher);
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 101) << read_file(stderr_log());
  EXPECT_FALSE(bridge_pid()) << "nothing runs without a window";
  EXPECT_TRUE(taskkill_runs().empty());
}
