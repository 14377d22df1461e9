// The SKSE archive unpacked into the game folder: names that would land elsewhere skipped, the
// expansion capped, and nothing put in place until the whole archive has been read.
#pragma once

#include "src/error.h"

#include <filesystem>

namespace app_lib::skse_archive {

// Unpacks the ZIP archive in the file `archive_file` (stored, deflate, bzip2, LZMA, xz or zstd
// entries) into `dest` at the entries' own paths. An entry is skipped when its name holds a NUL,
// starts at a root, climbs above `dest` with ".." at any point ("/" and "\" both separate; "." is
// dropped, ".." resolved lexically) or has a piece that client_path::is_safe_piece refuses (a
// ":", a trailing dot or blank, a device name). A name ending in "/" or "\" is a folder; every
// other entry, a link included, becomes a regular file (links are never created).
// Every file is first written to a partial sibling of its target and flushed; only once the whole
// archive has been read are they put in the places of their targets, in the archive's order (of
// two entries of one name the later wins). Existing files are replaced; others are kept.
// Fails with Zip when the bytes are no archive, an entry cannot be opened (damaged header,
// encryption, an unsupported method) or the entries expand past 2 GiB in all, or past 100 times
// the archive's size once past 64 MiB (the error names the cap); with Io when the archive, a
// folder or a file cannot be read, made or written, the content fails to decompress or its
// checksum, or a target is a folder. Each of these leaves `dest` as it was: no file replaced, the
// partial files and the folders made for them removed. Only a replace that the system refuses
// while the files are put in place keeps those placed before it.
// Once every file is in place, the partial files that an earlier extraction left when it was
// killed are removed from the folders written to, except the archive's own folder, which its
// writer sweeps before it writes the archive. Call under the folder lock of `dest`.
[[nodiscard]] Result<void> extract_zip_into(const std::filesystem::path& archive_file,
                                            const std::filesystem::path& dest);

}  // namespace app_lib::skse_archive
