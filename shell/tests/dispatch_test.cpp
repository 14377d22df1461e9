// The command bridge: call messages, the routing of names, the permission refusals, a body that
// throws, and the page facilities' answers, against a host that records what it was asked.
#include "shell/dispatch.h"
#include "shell/channel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using nlohmann::json;

// Records what the facilities asked; dialogs wait until the test answers them.
class RecordingHost final : public shell::HostOps {
 public:
  // Each window operation is only recorded, and the tests compare the recorded list with the
  // commands they sent.
  void window(shell::WindowOp op) override { ops.push_back(op); }
  // These fixed values are what the window queries in WindowOperationsAndQueries must report:
  // maximized, title "T" and a 1920 by 1280 inner size.
  [[nodiscard]] shell::WindowState window_state() const override {
    shell::WindowState s;
    s.maximized = true;
    s.title = "T";
    s.scale_factor = 2;
    s.inner_width = 1920;
    s.inner_height = 1280;
    return s;
  }
  // The answer callback is stored rather than called, so a dialog call stays unanswered until a
  // test invokes it with the user's choice.
  void show_message(const shell::MessageDialog& d, std::function<void(bool)> answer) override {
    dialogs.push_back(d);
    answers.push_back(std::move(answer));
  }
  // Every request is recorded, even one that fails. A target containing "fail" is refused, which
  // lets a test see a host error passed through unchanged.
  [[nodiscard]] shell::Result<void> open(shell::OpenVia via, std::string_view target) override {
    opened.emplace_back(via, std::string(target));
    if (target.find("fail") != std::string_view::npos)
      return shell::Error("cannot open " + std::string(target));
    return {};
  }
  void restart() override { restarts++; }
  void exit(int code) override { exits.push_back(code); }

  std::vector<shell::WindowOp> ops;
  std::vector<shell::MessageDialog> dialogs;
  std::vector<std::function<void(bool)>> answers;
  std::vector<std::pair<shell::OpenVia, std::string>> opened;
  int restarts = 0;
  std::vector<int> exits;
};

// Each granted key is allowed only to local callers in the window labelled "main", so a foreign
// origin or another window is refused. Window keys such as set_title are left out on purpose for
// the refusal tests. The opener scope allows only https URLs, and the empty fs scope allows no
// path at all.
shell::Context test_context() {
  shell::Context c;
  c.config.product_name = "Product";
  c.config.identifier = "test.embervale";
  c.config.version = shell::parse_semver("0.2.10").value();
  c.config.window.label = "main";
  c.config.window.maximizable = true;
  const shell::Grant main_only{shell::ExecutionContext::Local, {"main"}, {}, std::nullopt};
  for (const char* key : {"plugin:app|version",
                          "plugin:app|name",
                          "plugin:event|listen",
                          "plugin:event|unlisten",
                          "plugin:window|close",
                          "plugin:window|minimize",
                          "plugin:window|toggle_maximize",
                          "plugin:window|internal_toggle_maximize",
                          "plugin:window|start_dragging",
                          "plugin:window|is_maximized",
                          "plugin:window|is_maximizable",
                          "plugin:window|inner_size",
                          "plugin:window|title",
                          "plugin:window|theme",
                          "plugin:dialog|message",
                          "plugin:dialog|open",
                          "plugin:opener|open_url",
                          "plugin:opener|reveal_item_in_dir",
                          "plugin:shell|open",
                          "plugin:process|restart",
                          "plugin:process|exit",
                          "plugin:fs|read_file",
                          "plugin:fs|read_text_file_lines_next",
                          "plugin:updater|check",
                          "plugin:menu|new"}) {
    c.permissions.allow(key, main_only);
  }
  shell::Scope opener;
  opener.allow = {json{{"url", "https://*"}}};
  c.permissions.set_global_scope("opener", opener);
  c.permissions.set_global_scope("fs", shell::Scope{});
  return c;
}

class Bridge : public ::testing::Test {
 protected:
  // The handler and facilities must be registered on the builder before the dispatcher is built
  // from it, which is why the dispatcher is an optional that is filled in last. Passing false
  // leaves the file facility unregistered for BridgeWithoutFiles.
  explicit Bridge(bool with_fs = true) {
    core->channel = std::make_shared<shell::Channel>(nullptr);
    builder.invoke_handler([this](const shell::AppHandle& app, std::string_view name, shell::Payload& args,
                                  shell::Reply& reply) { return handle(app, name, args, reply); });
    for (auto f : {shell::Facility::Opener, shell::Facility::Dialog, shell::Facility::Shell,
                   shell::Facility::Process, shell::Facility::Updater}) {
      builder.plugin(f);
    }
    if (with_fs) builder.plugin(shell::Facility::Fs);
    dispatcher.emplace(context, builder, shell::AppHandle(core), core->channel, host);
  }

  // Every name the router hands over is recorded in `seen` before anything else, so tests can
  // prove that refused calls never reached the application. Returning false means the name is
  // unknown to the application.
  bool handle(const shell::AppHandle& app, std::string_view name, shell::Payload& args, shell::Reply& reply) {
    seen.emplace_back(name);
    if (name == "echo") {
      const auto* j = std::get_if<shell::JsonArgs>(&args);
      // JSON arguments are echoed as their raw text, and a bytes payload comes back as
      // {"bytes":[...]}, so a test can tell which payload kind arrived.
      reply.resolve(j ? j->text : json{{"bytes", std::get<shell::BytesArgs>(args).bytes}}.dump());
      return true;
    }
    if (name == "later") {
      // The reply is moved into a pool task and resolved there, which exercises an answer given
      // after the handler has already returned.
      EXPECT_TRUE(app.tasks().post([r = std::move(reply)]() mutable { r.resolve("42"); }));
      return true;
    }
    if (name == "throws") throw std::runtime_error("boom");
    if (name == "throws_other") throw 7;
    if (name == "drops") return true;  // takes the call and never answers
    if (name == "holds") {             // answers when the test says so
      held.push_back(std::move(reply));
      return true;
    }
    return false;
  }

  // Messages posted so far, waiting up to a second for `count` of them.
  json drain(std::size_t count) {
    json all = json::array();
    for (int i = 0; i < 100 && all.size() < count; ++i) {
      if (const std::string batch = core->channel->drain(); !batch.empty()) {
        for (auto& m : json::parse(batch)) all.push_back(m);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return all;
  }

  // The outcome of one call from `caller`: {"ok": bool, "value"/"error": ...}.
  // A body may answer from a pool thread: the answer crosses over through a future.
  json call(std::string_view cmd, std::string args = "{}", shell::Caller caller = {true, "main"}) {
    // The promise is shared because the reply callback may run on a pool thread after this frame
    // has moved on. An answer that never comes yields the string "unanswered" after one second
    // instead of blocking the test.
    auto out = std::make_shared<std::promise<json>>();
    auto answered = out->get_future();
    dispatcher->dispatch(
        caller, cmd, shell::JsonArgs{std::move(args)}, shell::Reply([out](shell::Outcome o) {
          if (auto* r = std::get_if<shell::Resolved>(&o))
            out->set_value(json{{"ok", true}, {"value", json::parse(r->json)}});
          else
            out->set_value(json{{"ok", false}, {"error", std::get<shell::Rejected>(o).text}});
        }));
    if (answered.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return json("unanswered");
    return answered.get();
  }

  static json refused(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }
  static json resolved(json value) { return json{{"ok", true}, {"value", std::move(value)}}; }

  shell::Context context = test_context();
  shell::Builder builder;
  RecordingHost host;
  std::shared_ptr<shell::AppCore> core = std::make_shared<shell::AppCore>();
  std::optional<shell::Dispatcher> dispatcher;
  std::vector<std::string> seen;
  std::vector<shell::Reply> held;
};

// Names must match exactly, with no trimming or case folding, and the empty name is also reported
// as not found.
TEST_F(Bridge, UnknownNamesAreNotFoundExactly) {
  for (std::string_view name : {"nope", "Echo", "ECHO", "echo ", " echo", "echo\n", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name), refused("Command " + std::string(name) + " not found"));
  }
  EXPECT_EQ(call("echo", R"({"a":1})"), resolved(json{{"a", 1}}));
}

// Even the unknown name "nope" gets the access-control refusal, so the permission check comes
// before routing. An own origin calling from a window other than "main" is refused in the same
// way.
TEST_F(Bridge, ForeignOriginsReachNothing) {
  const shell::Caller foreign{false, "main"};
  EXPECT_EQ(call("echo", "{}", foreign), refused("Command echo not allowed by ACL"));
  EXPECT_EQ(call("nope", "{}", foreign), refused("Command nope not allowed by ACL"));
  EXPECT_EQ(call("plugin:app|version", "{}", foreign),
            refused("Command plugin:app|version not allowed by ACL"));
  EXPECT_EQ(call("plugin:app|version", "{}", {true, "second"}),
            refused("Command plugin:app|version not allowed by ACL"));
  EXPECT_TRUE(seen.empty());
}

// Keys outside the granted set, and malformed plugin keys, are refused as not allowed rather than
// reported as not found.
TEST_F(Bridge, PluginKeysOutsideTheSetAreRefusedNotMissing) {
  for (std::string_view key : {"plugin:window|set_title", "plugin:window|create", "plugin:window|set_size",
                               "plugin:nothing|at_all", "plugin:", "plugin:app", "plugin:App|version"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(call(key), refused("Command " + std::string(key) + " not allowed by ACL"));
  }
  EXPECT_TRUE(seen.empty());
}

// A thrown standard exception becomes "internal error: " plus its text, any other thrown value
// becomes "unknown exception", and a handler that drops its reply still yields exactly one answer.
TEST_F(Bridge, EveryCallIsAnsweredOnceEvenWhenItsBodyFails) {
  EXPECT_EQ(call("throws"), refused("internal error: boom"));
  EXPECT_EQ(call("throws_other"), refused("internal error: unknown exception"));
  EXPECT_EQ(call("drops"), refused("internal error: command ended without reply"));
  EXPECT_EQ(call("later"), resolved(42));
}

// A message without an id is run, but no reply is sent for it. That is why five messages produce
// four replies. Missing args reach the command as an empty object, and when the test parses the
// echoed text the later duplicate of "a" wins.
TEST_F(Bridge, MessagesKeepTheArgumentsAsSentAndAnswerOnTheChannel) {
  const shell::Caller own{true, "main"};
  // Repeated keys and number spellings survive, so the command's strict reading still sees them.
  dispatcher->receive(own, R"({"id":1,"cmd":"echo","args":{"a":1,"a":2.50,"b":[1e3,-0],"c":"\u00f1\"\n"}})");
  dispatcher->receive(own, R"({"id":2,"cmd":"echo","bytes":[0,7,255]})");
  dispatcher->receive(own, R"({"id":3,"cmd":"echo"})");
  dispatcher->receive(own, R"({"cmd":"echo"})");  // nobody waits: nothing is sent
  dispatcher->receive(own, R"({"id":4,"cmd":"later"})");
  const json messages = drain(4);
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[0]["value"], json::parse(R"({"a":2.50,"b":[1e3,-0],"c":"\u00f1\"\n"})"));
  EXPECT_EQ(messages[1], json::parse(R"({"kind":"reply","id":2,"ok":true,"value":{"bytes":[0,7,255]}})"));
  EXPECT_EQ(messages[2]["value"], json::object());
  EXPECT_EQ(messages[3], json::parse(R"({"kind":"reply","id":4,"ok":true,"value":42})"));
}

// A second dispatcher is built after the handler is replaced, so that the capturing handler is the
// one it uses. Whitespace between tokens is dropped, but duplicate keys and number spellings such
// as 25565.0 and -5e-1 reach the command unchanged.
TEST_F(Bridge, ArgumentTextIsForwardedByteForByte) {
  std::string text;
  builder.invoke_handler(
      [&text](const shell::AppHandle&, std::string_view, shell::Payload& args, shell::Reply& r) {
        text = std::get<shell::JsonArgs>(args).text;
        r.resolve("null");
        return true;
      });
  shell::Dispatcher d(context, builder, shell::AppHandle(core), core->channel, host);
  d.receive({true, "main"}, R"( {"id":1,"cmd":"x","args": {"serverPort": 25565.0, "k": 1, "k": -5e-1}} )");
  EXPECT_EQ(text, R"({"serverPort":25565.0,"k":1,"k":-5e-1})");
}

// The first batch carries no id that a reply could use, whether through id 0, a negative id, a
// string id, an id after an unparsable value, or an id nested inside args, so nothing is sent. The
// second batch has readable ids, and each error carries a position, for example `{"id":5}` ends at
// column 8.
TEST_F(Bridge, MalformedMessagesAreAnsweredWhenTheirIdIsReadable) {
  const shell::Caller own{true, "main"};
  for (std::string_view bad :
       {"not json", "[]", "{}", R"({"id":0,"cmd":"echo"})", R"({"id":-1,"cmd":"echo"})",
        R"({"id":"7","cmd":"echo"})", R"({"cmd":"echo","args":"\ud800","id":9})",
        R"({"args":{"id":9},"cmd":"echo"} x)"}) {
    dispatcher->receive(own, bad);
  }
  EXPECT_EQ(core->channel->drain(), "");
  dispatcher->receive(own, R"({"id":5})");
  dispatcher->receive(own, R"({"id":6,"cmd":7})");
  dispatcher->receive(own, R"({"id":7,"cmd":"echo","args":{},"bytes":[]})");
  dispatcher->receive(own, R"({"id":8,"cmd":"echo","bytes":[1,256]})");
  const json m = drain(4);
  ASSERT_EQ(m.size(), 4u) << m.dump();
  EXPECT_EQ(m[0]["error"], "invalid call message: missing field `cmd` at line 1 column 8");
  EXPECT_EQ(m[1]["error"],
            "invalid call message: cmd: invalid type: integer `7`, expected a string at line 1 column 15");
  EXPECT_EQ(m[2]["error"], "invalid call message: both `args` and `bytes` given");
  EXPECT_EQ(m[3]["error"],
            "invalid call message: bytes[1]: invalid value: integer `256`, expected u8 at line 1 column 35");
  EXPECT_TRUE(seen.empty());
}

// The array form holds exactly four elements: id, cmd, args and bytes. Two ids name no call, so
// five messages yield four replies, and drain(5) waits out its full second before returning them.
TEST_F(Bridge, InvalidRecordsWithAReadableIdAreAnsweredOnceThroughIt) {
  const shell::Caller own{true, "main"};
  dispatcher->receive(own, R"({"id":77,"cmd":"mumble_status","cmd":"mumble_status"})");
  dispatcher->receive(own, R"({"id":78,"cmd":"echo","args":{},"args":{}})");
  dispatcher->receive(own, R"([79,"echo",{},[],"extra"])");
  dispatcher->receive(own, R"([80])");
  dispatcher->receive(own, R"({"id":81,"id":82,"cmd":"echo"})");  // two ids name no call
  const json m = drain(5);
  ASSERT_EQ(m.size(), 4u) << m.dump();
  const auto rejected = [](int id, std::string error) {
    return json{{"kind", "reply"}, {"id", id}, {"ok", false}, {"error", "invalid call message: " + error}};
  };
  EXPECT_EQ(m[0], rejected(77, "duplicate field `cmd` at line 1 column 52"));
  EXPECT_EQ(m[1], rejected(78, "duplicate field `args` at line 1 column 41"));
  EXPECT_EQ(m[2], rejected(79, "invalid length 5, expected struct call with 4 elements at line 1 column 25"));
  EXPECT_EQ(m[3], rejected(80, "invalid length 1, expected struct call with 4 elements at line 1 column 4"));
  EXPECT_TRUE(seen.empty());
}

// The held call is still pending when close runs, so it is refused with the closed text. The later
// resolve of that call is ignored, and the call received after closing never reaches the handler,
// as `seen` shows.
TEST_F(Bridge, ClosingRefusesTheCallsStillWaitingAndEveryLaterOne) {
  const shell::Caller own{true, "main"};
  dispatcher->receive(own, R"({"id":1,"cmd":"holds"})");
  dispatcher->receive(own, R"({"id":2,"cmd":"echo"})");
  ASSERT_EQ(drain(1).size(), 1u);
  dispatcher->close();
  dispatcher->receive(own, R"({"id":3,"cmd":"echo"})");
  held.at(0).resolve("1");  // too late: already refused
  const std::string closed(shell::Dispatcher::closed_text);
  EXPECT_EQ(drain(3), (json{{{"kind", "reply"}, {"id", 1}, {"ok", false}, {"error", closed}},
                            {{"kind", "reply"}, {"id", 3}, {"ok", false}, {"error", closed}}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"holds", "echo"}));
}

// The arguments' brackets start at column 34, so the recursion error at column 160 falls on the
// 127th bracket. The last drain shows that no second answer follows a parse failure.
TEST_F(Bridge, CallsWhoseArgumentsDoNotParseAreAnsweredOnceWithTheParseError) {
  const shell::Caller own{true, "main"};
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  dispatcher->receive(own, R"({"id":1,"cmd":"echo","args":{"name":"\ud800"}})");
  dispatcher->receive(own, R"({"id":2,"cmd":"echo","args":{"a":)" + deep + "}}");
  dispatcher->receive(own, R"({"id":3,"cmd":"echo","args":{}} trailing)");
  const json m = drain(3);
  ASSERT_EQ(m.size(), 3u) << m.dump();
  const auto rejected = [](int id, std::string error) {
    return json{{"kind", "reply"}, {"id", id}, {"ok", false}, {"error", "invalid call message: " + error}};
  };
  EXPECT_EQ(m[0], rejected(1,
                           "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must "
                           "be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"' at line 1 column 44"));
  EXPECT_EQ(m[1], rejected(2, "recursion limit exceeded at line 1 column 160"));
  EXPECT_EQ(m[2], rejected(3, "trailing characters at line 1 column 35"));
  EXPECT_EQ(drain(1).size(), 0u);
  EXPECT_TRUE(seen.empty());
}

// Listen ids increase from call to call. A bytes payload sent to a command that reads keyed JSON
// is refused synchronously, which is why the outcome can be read right after dispatch.
TEST_F(Bridge, ApplicationAndEventFacilities) {
  EXPECT_EQ(call("plugin:app|version"), resolved("0.2.10"));
  EXPECT_EQ(call("plugin:app|name"), resolved("Product"));
  const json first = call("plugin:event|listen", R"({"event":"update-progress"})");
  const json second = call("plugin:event|listen", R"({"event":"update-progress"})");
  ASSERT_TRUE(first["ok"]);
  EXPECT_GT(second["value"].get<int>(), first["value"].get<int>());
  EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"update-progress","eventId":1})"), resolved(nullptr));
  EXPECT_EQ(call("plugin:event|listen", "{}"),
            refused("invalid args `event` for command `listen`: command listen missing required key event"));
  EXPECT_EQ(call("plugin:event|listen", R"({"event":null})"),
            refused("invalid args `event` for command `listen`: invalid type: null, expected a string at "
                    "line 1 column 13"));
  std::optional<std::string> bytes_error;
  dispatcher->dispatch(
      {true, "main"}, "plugin:event|listen", shell::BytesArgs{{1}},
      shell::Reply([&](shell::Outcome o) { bytes_error = std::get<shell::Rejected>(o).text; }));
  EXPECT_EQ(bytes_error,
            "invalid args `event` for command `listen`: command listen expected a value for key event "
            "but the IPC call used a bytes payload");
}

// internal_toggle_maximize records the same host operation as toggle_maximize. Theme and menu
// creation are granted, yet they are refused at runtime.
TEST_F(Bridge, WindowOperationsAndQueries) {
  for (const char* op :
       {"minimize", "toggle_maximize", "internal_toggle_maximize", "start_dragging", "close"}) {
    EXPECT_EQ(call(std::string("plugin:window|") + op), resolved(nullptr)) << op;
  }
  EXPECT_EQ(host.ops,
            (std::vector<shell::WindowOp>{shell::WindowOp::Minimize, shell::WindowOp::ToggleMaximize,
                                          shell::WindowOp::ToggleMaximize, shell::WindowOp::StartDragging,
                                          shell::WindowOp::Close}));
  EXPECT_EQ(call("plugin:window|is_maximized"), resolved(true));
  EXPECT_EQ(call("plugin:window|is_maximizable"), resolved(true));
  EXPECT_EQ(call("plugin:window|title"), resolved("T"));
  EXPECT_EQ(call("plugin:window|inner_size"), resolved(json{{"width", 1920}, {"height", 1280}}));
  EXPECT_EQ(call("plugin:window|theme"), refused("not supported on this platform"));
  EXPECT_EQ(call("plugin:menu|new"), refused("not supported on this platform"));
}

// The reply stays pending until the stored host callback runs. The answer names the chosen button,
// and without a buttons field a dialog shows only "Ok", so even a negative choice answers "Ok".
TEST_F(Bridge, MessageDialogAnswersNameTheButtons) {
  struct Case {
    std::string args;
    bool affirmative;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"message":"m","title":"t","kind":"warning","buttons":"YesNo"})", true, "Yes"},
      {R"({"message":"m","buttons":"YesNo"})", false, "No"},
      {R"({"message":"m","buttons":"OkCancel"})", true, "Ok"},
      {R"({"message":"m","buttons":"OkCancel"})", false, "Cancel"},
      {R"({"message":"m"})", false, "Ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::optional<shell::Outcome> out;
    dispatcher->dispatch({true, "main"}, "plugin:dialog|message", shell::JsonArgs{c.args},
                         shell::Reply([&out](shell::Outcome o) { out = std::move(o); }));
    ASSERT_FALSE(out);  // waits for the user
    ASSERT_FALSE(host.answers.empty());
    host.answers.back()(c.affirmative);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::get<shell::Resolved>(*out).json, json(c.answer).dump());
  }
  EXPECT_EQ(host.dialogs[0].title, "t");
  EXPECT_EQ(host.dialogs[0].kind, shell::DialogKind::Warning);
  EXPECT_EQ(host.dialogs[1].title, std::nullopt);
  // Button variants are matched case-sensitively, so "yesno" is refused with the list of accepted
  // names.
  EXPECT_EQ(
      call("plugin:dialog|message", R"({"message":"m","buttons":"yesno"})"),
      refused("invalid args `buttons` for command `message`: unknown variant `yesno`, expected one of `Ok`, "
              "`OkCancel`, `YesNo`"));
  EXPECT_EQ(
      call("plugin:dialog|message", R"({"title":"t"})"),
      refused("invalid args `message` for command `message`: command message missing required key message"));
  EXPECT_EQ(call("plugin:dialog|open"), refused("not supported on this platform"));
}

// Only three requests reach the host: the two https URLs and the mailto path. The http URL,
// "/bin/sh" and the reveal request are refused before the host is asked, while the host's own
// failure for the "fail" URL comes back as its text.
TEST_F(Bridge, OpeningIsScopedBeforeTheHostSeesIt) {
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"https://example.invalid/a"})"), resolved(nullptr));
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"http://example.invalid/a"})"),
            refused("Not allowed to open url http://example.invalid/a"));
  EXPECT_EQ(call("plugin:opener|open_url", R"({"url":"https://example.invalid/fail"})"),
            refused("cannot open https://example.invalid/fail"));
  EXPECT_EQ(call("plugin:shell|open", R"({"path":"mailto:ab"})"), resolved(nullptr));
  EXPECT_EQ(call("plugin:shell|open", R"({"path":"/bin/sh"})"), refused("Not allowed to open /bin/sh"));
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", R"({"path":"/etc"})"),
            refused("Not allowed to reveal files: the opener's scope holds URLs only"));
  ASSERT_EQ(host.opened.size(), 3u);
  EXPECT_EQ(host.opened[2], std::make_pair(shell::OpenVia::Shell, std::string("mailto:ab")));
}

// With an empty fs scope every path is forbidden, the empty path included. Resource id 1 was never
// opened, and the updater refuses to check without an endpoint.
TEST_F(Bridge, FileFacilityRefusesAndTheUpdaterNeedsAnEndpoint) {
  EXPECT_EQ(call("plugin:fs|read_file", R"({"path":"/etc/passwd"})"), refused("forbidden path: /etc/passwd"));
  EXPECT_EQ(call("plugin:fs|read_file", R"({"path":""})"), refused("forbidden path: "));
  EXPECT_EQ(call("plugin:fs|read_text_file_lines_next", R"({"rid":1})"), refused("invalid resource id"));
  EXPECT_EQ(call("plugin:updater|check"), refused("no update endpoint is configured"));
}

// Each process call resolves with null. An exit without a code is recorded as 0.
TEST_F(Bridge, ProcessRequestsAnswerBeforeTheHostActs) {
  EXPECT_EQ(call("plugin:process|restart"), resolved(nullptr));
  EXPECT_EQ(call("plugin:process|exit", R"({"code":3})"), resolved(nullptr));
  EXPECT_EQ(call("plugin:process|exit"), resolved(nullptr));
  EXPECT_EQ(host.restarts, 1);
  EXPECT_EQ(host.exits, (std::vector<int>{3, 0}));
}

class BridgeWithoutFiles : public Bridge {
 protected:
  BridgeWithoutFiles() : Bridge(false) {}
};

// A key that is granted but whose facility was never registered is reported as not found, while
// other facilities keep working.
TEST_F(BridgeWithoutFiles, AnAllowedKeyOfAnUnregisteredFacilityIsNotFound) {
  EXPECT_EQ(call("plugin:fs|read_file", R"({"path":"/x"})"),
            refused("Command plugin:fs|read_file not found"));
  EXPECT_EQ(call("plugin:app|version"), resolved("0.2.10"));
}

}  // namespace
