// The siblings a replace leaves beside its target while it works, shared by the replaces and the
// recovery of what a killed one left. Only the platform sources use it.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform::file {

// The new bytes of replace_whole before they are put in place.
inline constexpr std::string_view temporary_suffix = ".tmp";
// The old file of a replace, moved aside before the new file arrives: put back while its name is
// empty.
inline constexpr std::string_view moved_aside_suffix = ".replaced";
// The old file of a finished replace that could not be removed yet: only ever removed.
inline constexpr std::string_view superseded_suffix = ".superseded";

// Removes `aside`, the moved-aside old file of a replace of `target` whose new file is in place.
// One that cannot be removed yet (a running executable, a loaded module) is renamed to a
// superseded sibling, so that it never takes the name again; when that fails too it stays for
// the next recovery.
void discard_moved_aside(const std::filesystem::path& aside, const std::filesystem::path& target);

}  // namespace platform::file
