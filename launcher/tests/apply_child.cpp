// Runs one update apply in a process of its own, so that a test can kill it part-way:
//   apply_child <install folder> <vendor base url> <plan.json>
#include "src/updater.h"

#include "common/testing/files.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto value = common::json::parse(common::testing::read_file(argv[3]));
  if (!value) return 3;
  auto plan = app_lib::updater::read_plan(*value);
  if (!plan) return 4;
  const shell::AppHandle app(std::make_shared<shell::AppCore>());
  auto done = app_lib::updater::apply_plan(app, argv[1], *plan, argv[2]);
  if (!done) std::fprintf(stderr, "%s\n", done.error().display().c_str());
  return done ? 0 : 1;
}
