// The child program the OS-layer tests start: it reports what it was given through the layer's
// own calls, so the same cases hold on both systems.
//   args <out>             the arguments after <out>, each ended by a NUL, into <out>
//   env <name> <out>       the variable's value, or "<unset>", into <out>
//   print <text>           <text> on standard output
//   exit <code>            exits with <code>
//   sleep                  waits a minute
//   shm <name> <size> <t>  writes <t> at the start of the existing block and exits
//   window <title>         (Windows) shows a window titled <title> until it is ended
//   replace-paused <from> <to> <ready>
//                          (Windows) replaces <to> by <from> through the move-aside while a
//                          reader holds <to>, and waits a minute once <to> is aside, after
//                          writing <ready>: the state a crash at that point leaves
#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/shm.h"

#if defined(_WIN32)
#include "../../win32/replace_steps.h"

#include <windows.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::known_folders::path_from_utf8;

int write_out(const std::string& out, const std::string& text) {
  return platform::file::write_whole(path_from_utf8(out), text) ? 0 : 3;
}

#if defined(_WIN32)
int show_window(const std::string& title) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSA type{};
  type.lpfnWndProc = DefWindowProcA;
  type.hInstance = instance;
  type.lpszClassName = "EmbervaleTestChild";
  if (RegisterClassA(&type) == 0) return 4;
  HWND window = CreateWindowA(type.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                              nullptr, instance, nullptr);
  if (window == nullptr) return 5;
  ShowWindow(window, SW_SHOW);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  return 0;
}

int replace_paused(const std::string& from, const std::string& to, const std::string& ready) {
  // Held as the launcher's own readers hold a file: the one-step MoveFileExW is refused.
  auto reader = platform::file::open_read_shared(path_from_utf8(to));
  if (!reader) return 8;
  auto replaced = platform::win32::replace_moving_aside(path_from_utf8(from), path_from_utf8(to), [&] {
    (void)write_out(ready, "aside");
    std::this_thread::sleep_for(std::chrono::minutes(1));
  });
  return replaced ? 0 : 9;
}
#endif

}  // namespace

int main() {
  auto own = platform::process::own_arguments();
  if (!own || own->empty()) return 2;
  const std::vector<std::string>& a = *own;
  const std::string& mode = a[0];
  if (mode == "args" && a.size() >= 2) {
    std::string joined;
    for (const auto& arg : std::span(a).subspan(2)) joined += arg + '\0';
    return write_out(a[1], joined);
  }
  if (mode == "env" && a.size() == 3) {
    return write_out(a[2], platform::known_folders::environment_variable(a[1]).value_or("<unset>"));
  }
  if (mode == "print" && a.size() == 2) {
    std::fwrite(a[1].data(), 1, a[1].size(), stdout);
    return 0;
  }
  if (mode == "exit" && a.size() == 2) return std::atoi(a[1].c_str());
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  if (mode == "shm" && a.size() == 4) {
    auto block = platform::shm::open_existing(a[1], std::stoul(a[2]));
    if (!block) return 6;
    return block->write(0, std::as_bytes(std::span(a[3]))) ? 0 : 7;
  }
#if defined(_WIN32)
  if (mode == "window" && a.size() == 2) return show_window(a[1]);
  if (mode == "replace-paused" && a.size() == 4) return replace_paused(a[1], a[2], a[3]);
#endif
  return 2;
}
