#pragma once
// Files written so that a crash or a full disk never leaves half of one, and
// a file that could not be read in full is kept beside its replacement.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace services::store {

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// One version of a file on disk: any write, rename or replacement changes it.
struct FileStamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;

    bool operator==(const FileStamp&) const = default;
};
// read_file, and the stamp of the version read (nullopt as well when the file
// changed while it was read).
std::optional<std::string> read_file(const std::filesystem::path& path, FileStamp& stamp);
// Tells save_file that this version of the file at `path` reads in full
// (it was loaded so, or saved from a text that always does): a save that
// finds it still there replaces it without reading it again.
void remember_whole(const std::filesystem::path& path, const FileStamp& stamp);
// Writes `text` to `path` through a temporary file in the same folder and a
// rename, creating the parent folders first. The file keeps the mode of the
// one it replaces, made readable and writable by its owner; stale temporary
// files of earlier saves of the same file (their process gone, or older than
// a minute) are removed first. The error names the step that failed and the
// system's reason.
runtime::Status write_file_atomic(const std::filesystem::path& path, std::string_view text);
// write_file_atomic, but a file already at `path` that cannot be read, or
// whose text `read_in_full` rejects, is first renamed to
// "<name>.unreadable-<UTC time>" beside it; only the newest
// kUnreadableCopies of those are kept, and the first one moved aside since
// the file last read in full besides. The stamp of the file written; a
// failure is logged as a warning with the file's path.
inline constexpr std::size_t kUnreadableCopies = 3;
runtime::Result<FileStamp> save_file(const std::filesystem::path& path, std::string_view text,
                                     const std::function<bool(std::string_view)>& read_in_full);

}  // namespace services::store
