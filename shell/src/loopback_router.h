// The loopback test host's request handling as a function of the request: the Host, token and
// Origin checks, the embedded assets, the invoke endpoint and the /__test control endpoints. No
// I/O happens here; what the transport does after the response is part of the answer.
#pragma once

#include "recording_host.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/dispatch.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace shell::loopback {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What the transport does with the connection once it has the response.
enum class After {
  Answer,  // write the response, keep the connection while the request allows it
  Stream,  // write only the response's head, then carry the channel's batches on it
  Close,   // write the response, then end the host as a destroyed window would
};

struct Routed {
  Response response;
  After after = After::Answer;
};

// The names a control request must carry.
struct Site {
  std::string host_header;  // "127.0.0.1:<port>"
  std::string origin;       // "http://127.0.0.1:<port>"
  std::string token;        // the run's secret, in the query as token=<hex>
};

class Router {
 public:
  // Keeps references to everything it is given, which must outlive it.
  Router(const Context& context, Site site, Dispatcher& dispatcher, RecordingHost& recorder, AppHandle app)
      : m_context(context),
        m_site(std::move(site)),
        m_dispatcher(dispatcher),
        m_recorder(recorder),
        m_app(std::move(app)) {}

  // Call on the host thread: calls go to the dispatcher and the recorder changes.
  [[nodiscard]] Routed route(const Request& req);

 private:
  [[nodiscard]] Response invoke(const Request& req, std::string_view origin);
  [[nodiscard]] Response test_control(const Request& req, std::string_view path);
  [[nodiscard]] Response asset(const Request& req, std::string_view path) const;

  const Context& m_context;
  Site m_site;
  Dispatcher& m_dispatcher;
  RecordingHost& m_recorder;
  AppHandle m_app;
};

}  // namespace shell::loopback
