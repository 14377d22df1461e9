// The bridge's process entry and start-up: the command line, the start lines, the shared state,
// the positional watchdog, the voice supervisor and the local HTTP service, which runs until
// Ctrl-C or SIGTERM; the audio streams stop before the run time goes.
#include "app_state.h"
#include "cli.h"
#include "error.h"
#include "http_server.h"
#include "mumble_client/audio_paths.h"
#include "mumble_client/tasks.h"
#include "mumble_client/tls.h"
#include "positional_link.h"
#include "router.h"
#include "shm_names.h"
#include "talking_shm.h"
#include "voice/capture.h"
#include "voice/playback.h"

#include "common/log.h"
#include "deployment.h"
#include "platform/audio.h"
#include "platform/network.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace embervale_mumble_bridge {
namespace {

namespace asio = boost::asio;

[[noreturn]] void panic(std::string_view message) {
  std::fflush(stdout);
  fmt::print(stderr, "panic: {}\n", message);
  std::fflush(stderr);
  std::_Exit(101);
}

[[noreturn]] void panic_on_terminate() {
  std::string message = "terminate called without an active exception";
  if (const auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  panic(message);
}

// The published audio streams: their callbacks post into the run time, so they stop before it
// goes.
struct AudioStreams {
  std::shared_ptr<Locked<std::shared_ptr<voice::CaptureContext>>> capture;
  std::shared_ptr<Locked<std::shared_ptr<voice::PlaybackContext>>> playback;

  // Releases both contexts, which stops their streams once nothing else holds them.
  void release() const {
    if (capture) (void)capture->exchange(nullptr);
    if (playback) (void)playback->exchange(nullptr);
  }
};

// Completes when Ctrl-C or SIGTERM arrives; at once when the handlers could not be installed.
// A second signal while the bridge shuts down ends the process at once, with 128 + its number.
asio::awaitable<void> shutdown_signal(asio::signal_set& signals, bool installed) {
  const auto log = common::log::get("embervale_mumble_bridge");
  if (installed) co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  log->info("shutdown signal received");
  if (!installed) co_return;
  signals.async_wait([log](const boost::system::error_code& ec, int signal_number) {
    // Cancelled once serving has ended and the set goes.
    if (ec) return;
    log->warn("second shutdown signal received: exiting now");
    log->flush();
    std::_Exit(128 + signal_number);
  });
}

// Raises the open-descriptor limit so that the connection cap fits below it; the connections
// the service may then hold.
std::size_t connection_cap(spdlog::logger& log) {
  const std::size_t wanted = http_server::max_connections + http_server::descriptor_margin;
  const auto limit = platform::network::raise_descriptor_limit(wanted);
  if (!limit) {
    log.warn("open file limit unknown ({}): serving up to {} connections", limit.error().text(),
             http_server::max_connections);
    return http_server::max_connections;
  }
  const std::size_t cap = http_server::connection_cap(limit->current);
  if (limit->current < wanted) {
    log.warn("open file limit {} (the system allows no more): serving up to {} connections", limit->current,
             cap);
  } else if (limit->current > limit->previous) {
    log.info("open file limit raised from {} to {}", limit->previous, limit->current);
  }
  return cap;
}

asio::awaitable<Result<void>> async_main(cli::Cli cli, asio::any_io_executor http_executor,
                                         asio::any_io_executor voice_executor, AudioStreams& streams) {
  common::log::init(spdlog::level::info);
  const auto log = common::log::get("embervale_mumble_bridge");
  if (cli.log_file) {
    log->warn("--log-file provisto ({}): MVP usa solo stdout; el launcher redirige el stream.",
              *cli.log_file);
  }
  log->info("==== embervale-mumble-bridge v{} starting on 127.0.0.1:{} ====", cli::program_version, cli.port);
  log->info(
      "[boot] Features: Ping TCP-only stats, playback fallback, hot-swap input/output, CORS, telemetry");

  auto link = std::make_shared<Locked<positional_link::PositionalLink>>(shm_names::link_block());
  auto last_pos = std::make_shared<Locked<std::optional<Instant>>>();
  auto talking = talking_shm::TalkingShm::create(shm_names::talking_block());
  if (!talking) co_return Error("talking shm init: " + talking.error().message());
  auto app = assemble_app_state(std::move(link), std::move(last_pos), std::move(*talking));
  streams = AudioStreams{app->voice.capture_context, app->voice.playback_context};

  const auto audio = platform::audio::system_host();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, positional_link::pos_watchdog(app->link, app->last_pos, cli.watchdog_ms),
                 common::log::LogIfThrew{"embervale_mumble_bridge", "pos watchdog"});

  if (cli.mumble_username.empty()) {
    log->info("[mumble-client] no --mumble-username set, skipping voice connect (audio off)");
  } else {
    constexpr auto pin = mumble_client::tls::parse_pin(deployment::voice_cert_sha256);
    static_assert(pin.has_value(), "the voice server pin must be 64 hexadecimal digits");
    mumble_client::SessionConfig voice{cli.mumble_host, cli.mumble_port, cli.mumble_username, *pin};
    asio::co_spawn(voice_executor,
                   mumble_client::voice_supervisor(std::move(voice), app->voice,
                                                   std::make_shared<mumble_client::DeviceAudioPaths>(audio)),
                   common::log::LogIfThrew{"embervale_mumble_bridge", "voice supervisor"});
  }

  const std::size_t connections = connection_cap(*log);
  auto acceptor = http_server::bind_loopback(http_executor, cli.port);
  if (!acceptor) co_return acceptor.error();
  log->info("listening on http://127.0.0.1:{}", cli.port);

  // The Host check needs the port actually bound, which differs from the configured 0.
  auto router = std::make_shared<const router::Router>(endpoints::Services{app, audio},
                                                       acceptor->local_endpoint().port());
  const auto talking_block = app->talking;
  app.reset();

  // Installed only now: until serving begins, Ctrl-C and SIGTERM end the process the default way.
  // Either handler missing ends the wait at once: the bridge does not serve without both ways
  // to stop it gracefully.
  asio::signal_set signals(executor);
  boost::system::error_code int_ec;
  signals.add(SIGINT, int_ec);
  if (int_ec) log->debug("interrupt handler not installed: {}", int_ec.message());
  boost::system::error_code term_ec;
  signals.add(SIGTERM, term_ec);
  if (term_ec) log->debug("termination handler not installed: {}", term_ec.message());
  co_await http_server::serve(std::move(*acceptor), std::move(router),
                              shutdown_signal(signals, !int_ec && !term_ec), executor, connections);
  streams.release();
  // The block stays in place, as a Windows mapping lives on while another bridge holds it; it
  // only says that nobody is talking any more.
  talking_block->reset();
  co_return Result<void>{};
}

// Runs handlers until the context stops. An exception that escapes a handler ends only that
// handler; the thread goes on.
void run_worker(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      common::log::get("embervale_mumble_bridge")->error("task ended by an exception: {}", e.what());
    }
  }
}

int run(cli::Cli cli) {
  Result<void> result;
  // Outlives the run time.
  AudioStreams streams;
  {
    // The voice connection's reads, decoding and sends on a thread of their own: a packet then
    // wakes that one thread instead of handing its steps across the pool. It outlives the
    // others, whose tasks may still close its queues as they go.
    asio::io_context voice_io(1);
    auto voice_work = asio::make_work_guard(voice_io);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    // Each HTTP request is a few microseconds of work: one thread serves every connection, so
    // that a request wakes no other thread and the connections need no locking between them.
    asio::io_context http_io(1);
    auto http_work = asio::make_work_guard(http_io);
    std::promise<Result<void>> done;
    auto finished = done.get_future();
    asio::co_spawn(io, async_main(std::move(cli), http_io.get_executor(), voice_io.get_executor(), streams),
                   [&done](std::exception_ptr e, Result<void> r) {
                     if (e) {
                       done.set_exception(e);
                     } else {
                       done.set_value(std::move(r));
                     }
                   });

    std::vector<std::thread> workers;
    try {
      for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { run_worker(io); });
      workers.emplace_back([&http_io] { run_worker(http_io); });
      workers.emplace_back([&voice_io] { run_worker(voice_io); });
    } catch (const std::system_error&) {
      panic("Failed building the Runtime");
    }
    // A panic of async_main reaches the main thread here and ends the process with 101.
    result = finished.get();
    io.stop();
    http_io.stop();
    voice_io.stop();
    for (auto& worker : workers) worker.join();
    // A connection may have opened streams since serving ended; with the workers gone their
    // callbacks can still post, so they stop while the contexts are there to take it.
    streams.release();
    // Destroying the contexts drops the tasks still pending (the watchdog, the voice
    // supervisor) and what they hold: the positional link is cleared and the talking block
    // unmapped. It joins no thread: a name lookup still running is left to its own.
  }
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().message());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace embervale_mumble_bridge

int main(int argc, char** argv) {
  namespace bridge = embervale_mumble_bridge;
  // A write to a closed socket or to the launcher's log pipe must not kill the bridge.
  platform::network::ignore_broken_pipe();
  std::set_terminate(bridge::panic_on_terminate);

  auto parsed = bridge::cli::parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                                   deployment::voice_server_host);
  if (auto* exit = std::get_if<bridge::cli::CliExit>(&parsed)) {
    std::FILE* stream = exit->stream == bridge::cli::CliExit::Stream::Out ? stdout : stderr;
    std::fputs(exit->text.c_str(), stream);
    return exit->status;
  }
  try {
    return bridge::run(std::move(std::get<bridge::cli::Cli>(parsed)));
  } catch (const std::exception& e) {
    bridge::panic(e.what());
  }
}
