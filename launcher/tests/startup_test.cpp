// The launcher binary as a user starts it, in an X server of its own (the test runs inside
// xvfb-run): its folder holds a fake bridge in binaries/, a fake taskkill is first on PATH, and
// the window is closed the way a window manager's close button does it (WM_DELETE_WINDOW). The
// window tests run the launcher's start-up test copy (startup_app.cpp), which starts a bridge on
// the window's first event.
#include "test_app.h"

#include "platform/process.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>

#include <signal.h>

#include <cstdlib>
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
  explicit LauncherStartup(const char* program = LAUNCHER_EXE) : m_copy(program, "embervale-startup") {
    m_copy.set_env("SPDLOG_LEVEL", "info");
  }

  [[nodiscard]] process::Child start() const { return m_copy.start(); }
  [[nodiscard]] std::string stderr_text() const { return read_file(m_copy.stderr_log()); }

  // The exit status, killing the launcher if it does not end in time.
  static std::optional<process::ExitStatus> exit_of(process::Child& launcher) {
    return InstalledCopy::wait_for_exit(launcher, std::chrono::seconds(60));
  }

  // The pid of the one bridge the launcher started, once its argv record is there.
  [[nodiscard]] std::optional<std::uint32_t> bridge_pid() const {
    const auto pids = m_copy.fakes().bridge_pids();
    if (pids.empty()) return std::nullopt;
    return pids.front();
  }

  InstalledCopy m_copy;
};

class LauncherHoldingABridge : public LauncherStartup {
 protected:
  LauncherHoldingABridge() : LauncherStartup(STARTUP_APP_EXE) {}
};

}  // namespace

TEST_F(LauncherHoldingABridge, ClosingTheWindowStopsTheBridgeAndTheVoiceClient) {
  ScopedEnv hook("EMBERVALE_TEST_START_BRIDGE", "Ana María");
  DisplayHandle display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display) << "run this test inside xvfb-run";
  auto launcher = start();

  std::optional<std::uint32_t> bridge;
  ASSERT_TRUE(eventually([&] { return (bridge = bridge_pid()).has_value(); })) << stderr_text();
  EXPECT_EQ(read_argv(m_copy.fakes().bridge_argv(*bridge)),
            (std::vector<std::string>{"--port", "19999", "--mumble-username=Ana María"}));
  std::vector<::Window> windows;
  ASSERT_TRUE(eventually([&] { return (windows = launcher_windows(display.get())).size() == 1; }))
      << stderr_text();

  // Moving the window is not a reason to stop anything.
  XMoveWindow(display.get(), windows[0], 40, 30);
  XSync(display.get(), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(process_exists(*bridge));
  EXPECT_TRUE(m_copy.fakes().taskkill_runs().empty());

  request_close(display.get(), windows[0]);
  const auto status = exit_of(launcher);
  ASSERT_TRUE(status) << "the launcher did not end after its window closed";
  EXPECT_EQ(status->code(), 0) << stderr_text();
  EXPECT_FALSE(process_exists(*bridge));
  EXPECT_EQ(m_copy.fakes().taskkill_runs(),
            (std::vector<std::vector<std::string>>{{"/F", "/IM", "mumble.exe"}}));
  EXPECT_NE(stderr_text().find("[voice] bridge stopped"), std::string::npos) << stderr_text();
}

TEST_F(LauncherStartup, WithoutADisplayItExitsWith101) {
  std::optional<std::string> display;
  if (const char* d = std::getenv("DISPLAY"); d != nullptr) display = d;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto launcher = start();
  const auto status = exit_of(launcher);
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 101) << stderr_text();
  EXPECT_FALSE(bridge_pid()) << "nothing runs without a window";
  EXPECT_TRUE(m_copy.fakes().taskkill_runs().empty());
}
