// The application as commands and listeners see it: managed state by type, events to the page,
// the task run time and the per-user folders. Built by shell::Builder (builder.h).
#pragma once

#include "shell/task_pool.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace shell {

class Channel;

// Managed state registered at start-up, looked up by type. Read-only after start-up.
class StateMap {
 public:
  // A second registration of the same type is a programming error: the process aborts.
  void add(std::type_index type, std::shared_ptr<void> value);
  [[nodiscard]] std::shared_ptr<void> find(std::type_index type) const;

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

// Folders the shell resolves from the configured identifier.
struct Paths {
  std::filesystem::path executable;      // the running executable
  std::filesystem::path resource_dir;    // its folder
  std::filesystem::path local_data_dir;  // <local app data>/<identifier>
};

struct AppCore {
  StateMap state;
  Paths paths;
  std::shared_ptr<Channel> channel;  // ordered messages to the page
  TaskPool tasks;                    // command bodies, each on a thread of its own
};

// Cheap to copy; every copy reaches the same application. Thread-safe.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

  // The managed state of type T; a missing registration is a programming error (abort).
  template <class T>
  [[nodiscard]] T& state() const {
    auto p = m_core->state.find(std::type_index(typeid(T)));
    if (!p) missing_state(typeid(T).name());
    return *static_cast<T*>(p.get());
  }

  // Sends an event to every listener of the page, in order with replies. `payload_json` is one
  // compact JSON value. Dropped once the page is gone.
  void emit(std::string_view event, std::string payload_json) const;

  [[nodiscard]] const Paths& paths() const { return m_core->paths; }
  [[nodiscard]] TaskPool& tasks() const { return m_core->tasks; }

 private:
  [[noreturn]] static void missing_state(const char* type_name);
  std::shared_ptr<AppCore> m_core;
};

}  // namespace shell
