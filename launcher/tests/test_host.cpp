// embervale-test-host [--port N]: the launcher as it starts, with the loopback host in place of
// the window, for the browser tests. Prints "http://127.0.0.1:<port>/#token=<hex>" once it
// listens; POST /__test/close ends it as a window destruction would.
#include "src/startup.h"

#include "shell/loopback_host.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  CLI::App cli{"The launcher's command layer and page over loopback HTTP, for browser tests"};
  std::uint16_t port = 0;
  cli.add_option("--port", port, "Port on 127.0.0.1; 0 picks a free one");
  CLI11_PARSE(cli, argc, argv);

  return app_lib::run_with_host([port](shell::Builder&& builder, shell::Context&& context) {
    const shell::LoopbackOptions options{.port = port, .on_listening = [](std::string_view url) {
                                           std::printf("%.*s\n", static_cast<int>(url.size()), url.data());
                                           std::fflush(stdout);
                                         }};
    return shell::run_loopback(std::move(builder), std::move(context), options);
  });
}
