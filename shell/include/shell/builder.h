// Assembles the application before it runs: managed state, the window-event listener, the page
// facilities in the order they are added, and the command handler.
#pragma once

#include "shell/app.h"
#include "shell/ipc.h"

#include <functional>
#include <memory>
#include <string_view>
#include <typeindex>
#include <vector>

namespace shell {

// Exit code of every start-up failure, whichever host runs the application.
inline constexpr int startup_failure_exit_code = 101;

enum class WindowEvent {
  Destroyed,
  CloseRequested,
  Moved,
  Resized,
  Focused,
  Unfocused,
  ScaleChanged,
  ThemeChanged
};

// Runs on the GTK thread for every event of every window; it may block.
using WindowListener = std::function<void(const AppHandle&, std::string_view window_label, WindowEvent)>;

enum class Facility { Opener, Dialog, Shell, Process, Fs, Updater };

class Builder {
 public:
  // Registers managed state; a second registration of the same type aborts the process.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    m_state.add(std::type_index(typeid(T)), std::move(value));
    return *this;
  }
  Builder& on_window_event(WindowListener listener);
  Builder& plugin(Facility facility);
  Builder& invoke_handler(CommandHandler handler);

  // Read by the hosts (the native window and the test loopback host) that run the application.
  StateMap take_state() { return std::move(m_state); }
  [[nodiscard]] const std::vector<WindowListener>& window_listeners() const { return m_listeners; }
  [[nodiscard]] const std::vector<Facility>& facilities() const { return m_facilities; }
  [[nodiscard]] const CommandHandler& command_handler() const { return m_handler; }

 private:
  StateMap m_state;
  std::vector<WindowListener> m_listeners;
  std::vector<Facility> m_facilities;
  CommandHandler m_handler;
};

}  // namespace shell
