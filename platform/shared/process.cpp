// Running a system tool to its end, built on the lookup and spawn both platforms implement.
#include "platform/process.h"

namespace platform::process {

Result<ExitStatus> run_system_tool(std::string_view name, const std::vector<std::string>& args) {
  auto program = find_system_tool(name);
  if (!program) return program.error();
  auto child = spawn(SpawnSpec{.program = *program,
                               .args = args,
                               .stdout_to = Discard{},
                               .stderr_to = Discard{},
                               .window = ConsoleWindow::None});
  if (!child) return child.error();
  return child->wait();
}

}  // namespace platform::process
