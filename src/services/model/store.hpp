#pragma once
// The local store: the per-user data folder and its five JSON files (the
// discovery of a folder's repositories is store_discovery.hpp). Loads fall
// back to defaults silently (keeping the valid entries of lists and maps); a
// failed save is logged and the caller carries on, and a save never replaces
// a file that could not be read in full without moving it aside first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace services::store {

enum class ProviderKind : std::uint8_t {
    Ollama = 0,    // the local model server
    DeepSeek = 1,  // the remote service
};

// "Ollama" or "DeepSeek", as stored.
std::string_view provider_name(ProviderKind k);

// The model settings (settings.json); every key is required in the file.
struct LlmConfig {
    ProviderKind kind = ProviderKind::Ollama;
    std::string ollama_url = "http://localhost:11434";
    std::string ollama_model = "qwen2.5-coder:14b";
    std::uint32_t ollama_num_ctx = 16384;
    std::string deepseek_url = "https://api.deepseek.com/v1";
    std::string deepseek_model = "deepseek-chat";

    // The model of the chosen provider.
    const std::string& active_model() const { return kind == ProviderKind::Ollama ? ollama_model : deepseek_model; }

    bool operator==(const LlmConfig&) const = default;
};

// The recent folders (repos.json), most recent first, at most kRecentLimit.
inline constexpr std::size_t kRecentLimit = 8;
struct Registry {
    std::vector<std::string> recent;

    // Moves (or inserts) the path to the front and keeps at most 8 entries.
    void remember(const std::string& path);
    // Removes every entry equal to the path.
    void forget(const std::string& path);

    bool operator==(const Registry&) const = default;
};

// The widths of the two resizable columns (layout.json).
struct Layout {
    double sidebar = 224;
    double middle = 330;

    bool operator==(const Layout&) const = default;
};

// The base branch chosen per repository path (repo_bases.json).
struct RepoBases {
    std::map<std::string, std::string> base;

    // Stores the trimmed branch under the repository; a blank branch removes the entry.
    void set(const std::string& repo, std::string_view branch);

    bool operator==(const RepoBases&) const = default;
};

// The flows hidden per repository path (repo_flows.json).
struct RepoFlows {
    std::map<std::string, std::vector<std::string>> hidden;

    // Appends the flow id to the repository's list unless it is there.
    void hide(const std::string& repo, const std::string& flow_id);
    // Removes the flow id; drops the repository when its list becomes empty.
    void show(const std::string& repo, const std::string& flow_id);

    bool operator==(const RepoFlows&) const = default;
};

// The folder of every store file: $XDG_DATA_HOME (when absolute), else
// ~/.local/share, else the working folder; then "corvane".
std::filesystem::path data_dir();

// A record read from a file's text, and whether the whole text went into it:
// false when the record is (partly) defaults because something in the text
// was invalid. Keys a record does not know do not count; the recent list's
// cap does not either.
template <class R>
struct Parsed {
    R record{};
    bool whole = false;
};
Parsed<LlmConfig> parse_settings(std::string_view text);
Parsed<Registry> parse_registry(std::string_view text);
Parsed<Layout> parse_layout(std::string_view text);
Parsed<RepoBases> parse_repo_bases(std::string_view text);
Parsed<RepoFlows> parse_repo_flows(std::string_view text);

LlmConfig load_settings();
void save_settings(const LlmConfig& config);
Registry load_registry();
void save_registry(const Registry& registry);
Layout load_layout();
void save_layout(const Layout& layout);
RepoBases load_repo_bases();
void save_repo_bases(const RepoBases& bases);
RepoFlows load_repo_flows();
void save_repo_flows(const RepoFlows& flows);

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
