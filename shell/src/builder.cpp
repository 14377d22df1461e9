// Managed state and the builder's registrations.
#include "shell/builder.h"

#include <cstdio>
#include <cstdlib>

namespace shell {

// Each type can hold only one value. A second add for the same type does not replace the first: it
// prints the type's implementation name and aborts.
void StateMap::add(std::type_index type, std::shared_ptr<void> value) {
  if (!m_values.emplace(type, std::move(value)).second) {
    std::fprintf(stderr, "state for type %s is already managed\n", type.name());
    std::abort();
  }
}

// Returns an empty pointer when nothing is managed for the type. The aborting path is
// AppHandle::missing_state, which callers use when they need the value.
std::shared_ptr<void> StateMap::find(std::type_index type) const {
  auto it = m_values.find(type);
  return it == m_values.end() ? nullptr : it->second;
}

void AppHandle::missing_state(const char* type_name) {
  std::fprintf(stderr, "state for type %s is not managed\n", type_name);
  std::abort();
}

Builder& Builder::on_window_event(WindowListener listener) {
  m_listeners.push_back(std::move(listener));
  return *this;
}

Builder& Builder::plugin(Facility facility) {
  m_facilities.push_back(facility);
  return *this;
}

// Only one handler is kept, and a later call replaces an earlier one. Listeners and facilities
// instead accumulate in order.
Builder& Builder::invoke_handler(CommandHandler handler) {
  m_handler = std::move(handler);
  return *this;
}

}  // namespace shell
