// What the end-to-end tests need around the real bridge binary: child processes with their
// output in files, a running bridge on a free port with its own shared-block names, a
// keep-alive HTTP client, curl, and the separate shared-memory reader.
#pragma once

#include "common/testing/files.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

using common::testing::read_file;
using common::testing::TempDir;

// A child process with standard output and standard error in files. Killed if still running
// when destroyed.
class Child {
 public:
  // `env` entries ("NAME=value") are added to this process's environment, from which
  // SPDLOG_LEVEL and EMBERVALE_TEST_SHM_TAG are removed first.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& out, const std::filesystem::path& err);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  void signal(int sig) const;
  [[nodiscard]] pid_t pid() const { return m_pid; }
  // The exit status (128 + signal number when killed), or nothing after `timeout`.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  [[nodiscard]] bool running();

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs `argv` to its end (at most 60 s).
[[nodiscard]] RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A free TCP port on 127.0.0.1 at the moment of the call.
[[nodiscard]] std::uint16_t free_port();

[[nodiscard]] std::string bridge_binary();
[[nodiscard]] std::string shm_peek_binary();

// A running bridge on a free port whose shared blocks carry a tag of this run.
class Bridge {
 public:
  struct Options {
    std::vector<std::string> args = {};
    // A program the bridge is started through, with its arguments ("prlimit", "--nofile=…").
    std::vector<std::string> run_through = {};
    std::vector<std::string> env = {};
    std::optional<std::uint16_t> port = {};  // default: a free one
    std::optional<std::string> tag = {};     // default: a new one; empty: the real names
    bool wait_until_serving = true;
  };

  explicit Bridge(Options options);
  Bridge() : Bridge(Options{}) {}
  // Removes the blocks' names, unless they are the real ones.
  ~Bridge();

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  [[nodiscard]] const std::string& tag() const { return m_tag; }
  [[nodiscard]] std::string url(std::string_view path) const;
  // The names the bridge uses for its blocks, and the system's names for them.
  [[nodiscard]] std::string talking_block_name() const;
  [[nodiscard]] std::string link_block_name() const;

  [[nodiscard]] std::string log() const;
  // Waits until the log contains `text`; false after `timeout`.
  [[nodiscard]] bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
  [[nodiscard]] std::size_t count_in_log(std::string_view text) const;

  void interrupt() const;
  void signal(int sig) const;
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  [[nodiscard]] pid_t pid() const { return m_child->pid(); }

 private:
  TempDir m_dir;
  std::uint16_t m_port = 0;
  std::string m_tag;
  std::unique_ptr<Child> m_child;
};

// Unique per call: keeps parallel runs apart.
[[nodiscard]] std::string unique_tag();

// The system's name for a block name ("/MumbleLink.<tag>.<uid>").
[[nodiscard]] std::string system_name(std::string_view block_name);

// Reads a block from another process; each sample is one whole read.
[[nodiscard]] std::vector<std::vector<unsigned char>> peek(const std::string& block_name, std::size_t size,
                                                           int samples = 1);

// A keep-alive HTTP/1.1 client on one connection.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  http::response<http::string_body> request(http::verb method, std::string_view target, std::string body = {},
                                            std::string_view content_type = "application/json");
  http::response<http::string_body> post_json(std::string_view target, std::string body) {
    return request(http::verb::post, target, std::move(body));
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// A raw loopback connection for what a client library would not send.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Ends the sending side, as a client that has said everything does.
  void shutdown_send();
  // Everything until the peer closes or `timeout` passes.
  [[nodiscard]] std::string read_until_closed(std::chrono::milliseconds timeout = 5s);
  // Whatever arrives within `timeout`.
  [[nodiscard]] std::string read_some(std::chrono::milliseconds timeout);
  // One response with a Content-Length, or what arrived until `timeout`.
  [[nodiscard]] std::string read_response(std::chrono::milliseconds timeout = 5s);
  void close();
  [[nodiscard]] bool peer_closed() const { return m_peer_closed; }
  // The port of this end.
  [[nodiscard]] std::uint16_t local_port() const;

 private:
  // Appends what one receive brings, waiting for it until `until` (once, at least, without
  // waiting); false when nothing came or the peer closed.
  bool receive(std::string& out, std::chrono::steady_clock::time_point until);

  int m_fd = -1;
  bool m_peer_closed = false;
};

}  // namespace e2e
