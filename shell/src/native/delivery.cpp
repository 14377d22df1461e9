// Delivering batches from the channel to the page.
#include "delivery.h"

#include <nlohmann/json.hpp>

namespace shell::native {
namespace {

gboolean deliver(gpointer data) {
  // `data` is a heap-held shared_ptr owned by the idle source, so the Delivery stays alive until
  // free_delivery runs.
  auto& delivery = **static_cast<std::shared_ptr<Delivery>*>(data);
  auto channel = delivery.channel.lock();
  // A channel that is gone or a view already cleared ends the source without evaluating anything.
  if (!channel || delivery.view == nullptr) return G_SOURCE_REMOVE;
  const std::string batch = channel->drain();
  // The drain can be empty when an earlier idle already took what this wake announced.
  if (batch.empty()) return G_SOURCE_REMOVE;
  const std::string script =
      "window.__embervaleIpc && window.__embervaleIpc.dispatch(" + script_literal(batch) + ")";
  webkit_web_view_evaluate_javascript(delivery.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void free_delivery(gpointer data) {
  delete static_cast<std::shared_ptr<Delivery>*>(data);
}

}  // namespace

std::string script_literal(const std::string& batch) {
  // The replace handler substitutes invalid UTF-8 instead of throwing.
  std::string lit = nlohmann::json(batch).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(lit.size());
  for (std::size_t i = 0; i < lit.size(); ++i) {
    // The raw three-byte UTF-8 forms of U+2028 and U+2029 become the six-character escapes, and
    // the index skips the two bytes consumed.
    if (lit.compare(i, 3, "\xE2\x80\xA8") == 0 || lit.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += lit[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += lit[i];
    }
  }
  return out;
}

Channel::Wake deliver_on_idle(std::shared_ptr<Delivery> delivery) {
  return [delivery = std::move(delivery)] {
    // Each wake queues its own idle with its own copy of the shared_ptr, and free_delivery
    // releases that copy when the source is removed.
    g_idle_add_full(G_PRIORITY_DEFAULT, &deliver, new std::shared_ptr<Delivery>(delivery), &free_delivery);
  };
}

}  // namespace shell::native
