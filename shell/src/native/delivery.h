// The one ordered path from the channel to the page: each wake drains the channel on the GTK
// thread and evaluates the batch in the view as a doubly encoded string literal.
#pragma once

#include "shell/channel.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace shell::native {

// What the channel's wake reaches from any thread; `view` is set and cleared on the GTK thread
// only.
struct Delivery {
  std::weak_ptr<Channel> channel;
  WebKitWebView* view = nullptr;
};

// The batch as a JSON string literal that is also a valid script literal: U+2028 and U+2029
// escaped, though JSON leaves them raw.
[[nodiscard]] std::string script_literal(const std::string& batch);

// The channel's wake: always deferred to the GTK loop, also when called on the GTK thread.
[[nodiscard]] Channel::Wake deliver_on_idle(std::shared_ptr<Delivery> delivery);

}  // namespace shell::native
