#pragma once
// The local store: the per-user data folder and its five JSON files (the
// discovery of a folder's repositories is store_discovery.hpp, the writing
// of a file store_file.hpp). Loads fall back to defaults silently (keeping
// the valid entries of lists and maps); a failed save is logged and the
// caller carries on, and a save never replaces a file that could not be read
// in full without moving it aside first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/model/store_file.hpp"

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

}  // namespace services::store
