// Seeding of the voice client's own configuration: the voice server registered and its
// certificate pinned in the client's SQLite database, then five string values of its registry
// key. Each row and value is written only when it is absent; nothing is changed or removed.
#pragma once

#include "src/error.h"

namespace app_lib::mumble_db {

// The database stage (%APPDATA%\Mumble\Mumble\mumble.sqlite), then, only when it succeeded, the
// registry stage under HKEY_CURRENT_USER. Stops at the first failure, an Other naming the step
// ("insert cert: database is locked"); what was written before it stays. Runs on the caller's
// thread; a database locked by another process is retried for up to five seconds per statement.
[[nodiscard]] Result<void> seed_all();

}  // namespace app_lib::mumble_db
