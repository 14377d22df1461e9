// The loopback test host over real sockets: replies and events in one ordered stream, nothing lost
// when a stream's client hangs up or stops reading, the test control endpoints and the
// window-destroyed path. The request rules are tested on the router (loopback_router_test.cpp).
#include "shell/dispatch.h"
#include "shell/loopback_host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace shell_test {
shell::AssetStore probe_assets();
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

shell::Context loopback_context() {
  shell::Context c;
  c.config.product_name = "Product";
  c.config.identifier = "test.embervale.loopback";
  c.config.version = shell::parse_semver("0.2.10").value();
  c.config.window.label = "main";
  c.config.window.title = "Title";
  c.config.window.width = 960;
  c.config.window.height = 640;
  const shell::Grant main_only{shell::ExecutionContext::Local, {"main"}, {}, std::nullopt};
  for (const char* key :
       {"plugin:app|version", "plugin:dialog|message", "plugin:opener|open_url", "plugin:shell|open",
        "plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|is_maximized",
        "plugin:window|close", "plugin:process|restart", "plugin:process|exit"}) {
    c.permissions.allow(key, main_only);
  }
  shell::Scope opener;
  opener.allow = {json{{"url", "https://*"}}};
  c.permissions.set_global_scope("opener", opener);
  c.assets = shell_test::probe_assets();
  return c;
}

// Headers are keyed by name as received; a repeated header keeps only its last value.
struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// An event stream read line by line from a raw socket.
class EventStream {
 public:
  // A `receive_buffer` in bytes fixes the socket's buffer, so a client that does not read holds
  // back the host after that much instead of after the tens of megabytes loopback tunes up to.
  EventStream(std::uint16_t port, const std::string& target, const std::string& host, int receive_buffer = 0)
      : m_socket(m_io) {
    // Opened before connecting so the receive buffer option is set on the socket before the
    // connection exists.
    m_socket.open(tcp::v4());
    if (receive_buffer > 0) m_socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    m_socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // A bare request with only a Host header and no Origin, as a page's EventSource sends it.
    asio::write(m_socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    read_until("\r\n\r\n");
    std::istream in(&m_buffer);
    // getline splits on '\n', so the status line keeps its trailing '\r'; the tests expect
    // "HTTP/1.1 200 OK\r".
    std::getline(in, m_status_line);
    // Collects header lines until the blank "\r" line; each keeps its '\r' and gains a '\n'.
    for (std::string line; std::getline(in, line) && line != "\r";) m_head += line + "\n";
  }

  [[nodiscard]] const std::string& status_line() const { return m_status_line; }
  [[nodiscard]] const std::string& head() const { return m_head; }

  // The next `count` messages of the batches that arrive; fewer when the stream ends.
  json messages(std::size_t count) {
    json out = json::array();
    while (out.size() < count) {
      // Any read error, a timeout included, ends the loop, so the result may hold fewer than
      // `count` messages.
      if (read_until("\n")) break;
      std::istream in(&m_buffer);
      std::string line;
      std::getline(in, line);
      // Lines other than data lines, such as the blank lines between events, are skipped.
      if (!line.starts_with("data: ")) continue;
      // Each data line carries a JSON array, one batch, after the 6-character "data: " prefix; the
      // whole batch is appended, so more than `count` messages can come back.
      for (auto& m : json::parse(line.substr(6))) out.push_back(m);
    }
    return out;
  }

  // Waits until the host has begun to write a batch, reading no further than its first bytes.
  bool batch_begun() { return !read_until("data: "); }

  // Hangs up; what the host wrote and this client did not read resets the connection.
  void hang_up() { m_socket.close(); }

  // True when the host closed the stream.
  bool ended() {
    boost::system::error_code ec;
    while (!ec) {
      ec = read_until("\n");
      m_buffer.consume(m_buffer.size());
    }
    return ec == asio::error::eof;
  }

 private:
  // Reads until `delimiter`; a read that hangs fails with timed_out after 5 s instead of hanging
  // the run (a receive timeout on the socket would not: asio waits again when it expires).
  boost::system::error_code read_until(const std::string& delimiter) {
    // The handler writes through a reference to this local, so it must run before the function
    // returns.
    std::optional<boost::system::error_code> result;
    asio::async_read_until(m_socket, m_buffer, delimiter,
                           [&result](boost::system::error_code ec, std::size_t) { result = ec; });
    // restart is needed because a previous run leaves the context stopped.
    m_io.restart();
    m_io.run_for(std::chrono::seconds(5));
    if (result) return *result;
    // Cancelling makes the pending read complete with operation_aborted; running to completion
    // lets the handler run while `result` still exists.
    m_socket.cancel();
    m_io.restart();
    m_io.run();
    return asio::error::timed_out;
  }

  asio::io_context m_io;
  tcp::socket m_socket;
  asio::streambuf m_buffer;
  std::string m_status_line;
  std::string m_head;
};

// SetUp starts the real host on its own thread and waits until it reports its URL; TearDown closes
// it through the control endpoint unless a test has already joined the thread.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.plugin(shell::Facility::Opener).plugin(shell::Facility::Dialog).plugin(shell::Facility::Shell);
    builder.plugin(shell::Facility::Process);
    // Records only the Destroyed event of the "main" window.
    builder.on_window_event([this](const shell::AppHandle&, std::string_view label, shell::WindowEvent e) {
      if (e == shell::WindowEvent::Destroyed && label == "main") destroyed = true;
    });
    // Captures a copy of the shared pointer, so the vector stays alive for as long as the handler
    // does.
    builder.invoke_handler([held = held](const shell::AppHandle& app, std::string_view name,
                                         shell::Payload& args, shell::Reply& reply) {
      if (name == "hold") {  // never answered by the body
        // The reply is kept unresolved, so the close test can see how calls still pending are
        // answered.
        held->push_back(std::move(reply));
        return true;
      }
      if (name == "blob") {
        // A reply of `bytes` characters.
        const auto size = json::parse(std::get<shell::JsonArgs>(args).text).at("bytes").get<std::size_t>();
        // The reply is a JSON string of `bytes` 'x' characters, which lets a test produce a reply
        // of a chosen size.
        reply.resolve(json(std::string(size, 'x')).dump());
        return true;
      }
      if (name != "burst") return false;
      // A command body on a worker: its progress events, then its reply.
      const int n = json::parse(std::get<shell::JsonArgs>(args).text).at("n").get<int>();
      // The reply moves into the task, and all n events are emitted before it is resolved, so the
      // stream must show every tick before reply 2. The EXPECT checks that posting succeeded.
      EXPECT_TRUE(app.tasks().post([app, n, r = std::move(reply)]() mutable {
        for (int i = 0; i < n; ++i) app.emit("tick", json{{"i", i}}.dump());
        r.resolve(json{{"done", n}}.dump());
      }));
      return true;
    });
    // on_listening runs on the host thread; this thread waits on the future for at most 10 s.
    std::promise<std::string> listening;
    auto url = listening.get_future();
    shell::LoopbackOptions options;
    options.on_listening = [&listening](std::string_view u) { listening.set_value(std::string(u)); };
    // run_loopback blocks until the host ends; its return value becomes exit_code.
    host = std::thread([this, b = std::move(builder), options]() mutable {
      exit_code = shell::run_loopback(std::move(b), loopback_context(), options);
    });
    ASSERT_EQ(url.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string u = url.get();
    // "http://127.0.0.1:<port>/#token=<hex>"
    const auto colon = u.find(':', 7);
    const auto slash = u.find('/', colon);
    port = static_cast<std::uint16_t>(std::stoi(u.substr(colon + 1, slash - colon - 1)));
    // Everything after the 7-character "#token=" marker.
    token = u.substr(u.find("#token=") + 7);
    // These match the Host and Origin the host accepts, derived from the port it chose.
    origin = "http://127.0.0.1:" + std::to_string(port);
    host_header = "127.0.0.1:" + std::to_string(port);
  }

  void TearDown() override {
    if (host.joinable()) {
      post("/__test/close?token=" + token, "", {});
      host.join();
    }
  }

  // Opens a fresh connection for each request. Host is always set first, so a header passed in
  // `headers` may override it. Read errors are not checked, so the Answer holds whatever was
  // parsed.
  Answer send(http::verb method, const std::string& target, const std::string& body,
              const std::map<std::string, std::string>& headers) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, host_header);
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(stream, buffer, res, ec);
    Answer a;
    a.status = res.result_int();
    for (const auto& field : res) a.headers[std::string(field.name_string())] = std::string(field.value());
    a.body = res.body();
    return a;
  }
  Answer get(const std::string& target, std::map<std::string, std::string> headers = {}) {
    return send(http::verb::get, target, "", headers);
  }
  Answer post(const std::string& target, const std::string& body,
              std::map<std::string, std::string> headers) {
    return send(http::verb::post, target, body, headers);
  }
  Answer invoke(const json& call) {
    // Sends with the token and the page's own Origin, so each command reaches the dispatcher.
    return post("/__ipc/invoke?token=" + token, call.dump(), {{"Origin", origin}});
  }
  EventStream stream(int receive_buffer = 0) {
    // No Origin is sent, as with a page's EventSource.
    return EventStream(port, "/__ipc/stream?token=" + token, host_header, receive_buffer);
  }
  json log() { return json::parse(get("/__test/log?token=" + token).body); }

  // Touched only on the host thread while it runs.
  std::shared_ptr<std::vector<shell::Reply>> held = std::make_shared<std::vector<shell::Reply>>();
  std::thread host;
  // Written by the host thread when run_loopback returns and read after join; -1 until then.
  std::atomic<int> exit_code{-1};
  // Set by the window listener on the host thread and read from the test thread.
  std::atomic<bool> destroyed{false};
  std::uint16_t port = 0;
  std::string token;
  std::string origin;
  std::string host_header;
};

TEST_F(Loopback, RepliesAndEventsShareOneOrderedStream) {
  // Queued before any stream exists, delivered when one connects.
  EXPECT_EQ(invoke({{"id", 1}, {"cmd", "plugin:app|version"}}).status, 204u);
  EventStream events = stream();
  EXPECT_EQ(events.status_line(), "HTTP/1.1 200 OK\r");
  EXPECT_NE(events.head().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(events.messages(1), json::parse(R"([{"kind":"reply","id":1,"ok":true,"value":"0.2.10"}])"));

  // 300 ticks plus reply 2 and reply 3 make the 302 messages read below. Reply 3 may fall anywhere
  // among them, but each tick must come before reply 2 and in index order.
  constexpr int n = 300;
  EXPECT_EQ(invoke({{"id", 2}, {"cmd", "burst"}, {"args", {{"n", n}}}}).status, 204u);
  EXPECT_EQ(invoke({{"id", 3}, {"cmd", "nope"}}).status, 204u);
  const json got = events.messages(n + 2);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n + 2));
  int next_tick = 0;
  bool replied = false;
  for (const auto& m : got) {
    if (m["kind"] == "event") {
      EXPECT_FALSE(replied) << "an event after its command's reply";
      EXPECT_EQ(m, (json{{"kind", "event"}, {"event", "tick"}, {"payload", {{"i", next_tick++}}}}));
    } else if (m["id"] == 2) {
      replied = true;
      EXPECT_EQ(m["value"], (json{{"done", n}}));
    } else {
      EXPECT_EQ(m, json::parse(R"({"kind":"reply","id":3,"ok":false,"error":"Command nope not found"})"));
    }
  }
  EXPECT_EQ(next_tick, n);
  EXPECT_TRUE(replied);

  // The newline travels escaped inside the JSON, so the payload still fits on a single data line.
  const Answer emitted = post("/__test/emit?token=" + token,
                              R"({"event":"update-progress","payload":{"current_file":"a\nb"}})", {});
  EXPECT_EQ(emitted.status, 204u);
  EXPECT_EQ(events.messages(1),
            json::parse(R"([{"kind":"event","event":"update-progress","payload":{"current_file":"a\nb"}}])"));
}

TEST_F(Loopback, ACallWhoseArgumentsDoNotParseIsAnsweredOnTheStream) {
  EventStream events = stream();
  // The stray " }" after a complete object fails at column 39, yet the call is still accepted with
  // 204 and answered on the stream under id 4.
  const Answer sent = post("/__ipc/invoke?token=" + token, R"({"id":4,"cmd":"burst","args":{"n":1}} })",
                           {{"Origin", origin}});
  EXPECT_EQ(sent.status, 204u);
  EXPECT_EQ(events.messages(1),
            (json{{{"kind", "reply"},
                   {"id", 4},
                   {"ok", false},
                   {"error", "invalid call message: trailing characters at line 1 column 39"}}}));
}

TEST_F(Loopback, ASecondStreamReplacesTheFirst) {
  EventStream first = stream();
  EventStream second = stream();
  // The first stream is closed with eof once the second connects, and later replies go to the
  // second.
  EXPECT_TRUE(first.ended());
  EXPECT_EQ(invoke({{"id", 1}, {"cmd", "plugin:app|version"}}).status, 204u);
  EXPECT_EQ(second.messages(1)[0]["value"], "0.2.10");
}

TEST_F(Loopback, ABatchStaysQueuedUntilAStreamHasWrittenIt) {
  // 8 MiB, far above the first stream's 16 KiB receive buffer, so the host cannot finish writing
  // to a stream that does not read.
  constexpr std::size_t big = 8 * 1024 * 1024;
  const json version_reply = json::parse(R"({"kind":"reply","id":2,"ok":true,"value":"0.2.10"})");
  // Each case ends a first stream while, or before, it carries replies; a second stream that
  // connects afterwards receives all of them, whole and in order.
  struct Case {
    const char* name;
    std::size_t reply_bytes;
    bool reads_the_batch_start;  // the first stream waits until the host is writing to it
    bool hangs_up;               // else it stays connected, unread, while the second replaces it
  };
  const Case cases[] = {
      {"an idle stream hangs up", 16, false, true},
      {"hangs up while an 8 MB reply is written to it", big, true, true},
      {"is replaced while an 8 MB reply is written to it", big, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The small buffer makes the host's write stall after roughly 16 KiB when this client stops
    // reading.
    EventStream first = stream(16 * 1024);
    // The idle case hangs up before any batch exists.
    if (!c.reads_the_batch_start) first.hang_up();
    EXPECT_EQ(invoke({{"id", 1}, {"cmd", "blob"}, {"args", {{"bytes", c.reply_bytes}}}}).status, 204u);
    if (c.reads_the_batch_start) {
      ASSERT_TRUE(first.batch_begun());
      if (c.hangs_up) first.hang_up();
    }
    EventStream second = stream();
    EXPECT_EQ(invoke({{"id", 2}, {"cmd", "plugin:app|version"}}).status, 204u);
    // Reply 1 must arrive whole, with its full length checked below, and before reply 2.
    const json got = second.messages(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["id"], 1);
    EXPECT_EQ(got[0]["value"].get_ref<const std::string&>().size(), c.reply_bytes);
    EXPECT_EQ(got[1], version_reply);
    // A stream replaced while still connected is closed with eof.
    if (!c.hangs_up) {
      EXPECT_TRUE(first.ended());
    }
  }
}

TEST_F(Loopback, ControlEndpointsRecordAndAnswer) {
  EventStream events = stream();
  const std::string dialog_args = R"({"message":"¿Forzar?","title":"T","kind":"warning","buttons":"YesNo"})";
  invoke({{"id", 1}, {"cmd", "plugin:dialog|message"}, {"args", json::parse(dialog_args)}});
  // The dialog stays open until the test answers it.
  const json shown = log()["dialogs"];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0],
            (json{{"message", "¿Forzar?"}, {"title", "T"}, {"kind", "warning"}, {"buttons", "YesNo"}}));
  EXPECT_EQ(post("/__test/dialog?token=" + token, R"({"answer":"Yes"})", {}).status, 204u);
  EXPECT_EQ(events.messages(1)[0]["value"], "Yes");
  // An answer queued before the dialog opens.
  post("/__test/dialog?token=" + token, R"({"answer":"No"})", {});
  invoke({{"id", 2}, {"cmd", "plugin:dialog|message"}, {"args", {{"message", "m"}, {"buttons", "YesNo"}}}});
  EXPECT_EQ(events.messages(1)[0]["value"], "No");
  // The wrong key is refused with 400.
  EXPECT_EQ(post("/__test/dialog?token=" + token, R"({"reply":"Yes"})", {}).status, 400u);

  invoke({{"id", 3}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", "https://example.invalid/n"}}}});
  invoke({{"id", 4}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", "file:///etc/passwd"}}}});
  invoke({{"id", 5}, {"cmd", "plugin:shell|open"}, {"args", {{"path", "mailto:someone@example.invalid"}}}});
  invoke({{"id", 6}, {"cmd", "plugin:window|minimize"}});
  invoke({{"id", 7}, {"cmd", "plugin:window|toggle_maximize"}});
  invoke({{"id", 8}, {"cmd", "plugin:window|is_maximized"}});
  invoke({{"id", 9}, {"cmd", "plugin:process|restart"}});
  invoke({{"id", 10}, {"cmd", "plugin:process|exit"}, {"args", {{"code", 4}}}});
  invoke({{"id", 11}, {"cmd", "plugin:window|close"}});
  // Replies for ids 3 to 11 arrive in call order, so index 1 is the refused file: URL and index 5
  // is is_maximized, which reads true after toggle_maximize.
  const json replies = events.messages(9);
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[1]["error"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(replies[5]["value"], true);
  // The refused URL is not recorded. The close, restart and exit calls are only recorded, which is
  // why the host keeps serving and destroyed stays false.
  EXPECT_EQ(log(), json::parse(R"({
    "opened": [{"via": "opener", "target": "https://example.invalid/n"},
               {"via": "shell", "target": "mailto:someone@example.invalid"}],
    "window": ["minimize", "toggle_maximize", "close"],
    "dialogs": [{"message": "¿Forzar?", "title": "T", "kind": "warning", "buttons": "YesNo"},
                {"message": "m", "title": null, "kind": "info", "buttons": "YesNo"}],
    "process": [{"op": "restart"}, {"op": "exit", "code": 4}]})"));
  // Recorded only: the host still serves.
  EXPECT_EQ(get("/").status, 200u);
  EXPECT_FALSE(destroyed);
}

// The close endpoint runs the Destroyed listener, makes run_loopback return 0 and ends the stream
// with eof.
TEST_F(Loopback, CloseRunsTheWindowListenersAndEnds) {
  EventStream events = stream();
  EXPECT_EQ(post("/__test/close?token=" + token, "", {}).status, 204u);
  host.join();
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(events.ended());
}

// A call still held is answered with Dispatcher::closed_text before the stream ends.
TEST_F(Loopback, CloseRefusesTheCallsStillWaitingBeforeTheStreamEnds) {
  EventStream events = stream();
  EXPECT_EQ(invoke({{"id", 5}, {"cmd", "hold"}}).status, 204u);
  EXPECT_EQ(post("/__test/close?token=" + token, "", {}).status, 204u);
  EXPECT_EQ(events.messages(1), (json{{{"kind", "reply"},
                                       {"id", 5},
                                       {"ok", false},
                                       {"error", std::string(shell::Dispatcher::closed_text)}}}));
  host.join();
  EXPECT_TRUE(events.ended());
}

}  // namespace
