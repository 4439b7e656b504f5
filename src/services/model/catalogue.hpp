#pragma once
// The fixed catalogue of the sixteen step kinds a flow can use. Constant data,
// never loaded or stored; lookups allocate nothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace services::catalogue {

// Selects the executor of a step. Both scan entries share `Scan`.
enum class StepKind : std::uint8_t {
    Preflight = 0,
    Scan = 1,
    DraftCommit = 2,
    Commit = 3,
    DraftPr = 4,
    Push = 5,
    OpenPr = 6,
    FindPr = 7,
    PrStatus = 8,
    PrDiff = 9,
    Analyse = 10,
    Merge = 11,
    Sync = 12,
    RunScript = 13,
    RunRemote = 14,
};

// One setting of a step, in form order.
struct ConfigField {
    std::string_view key;
    std::string_view label;
    std::string_view placeholder;
    std::string_view help;
    bool multiline = false;
    bool required = false;

    bool operator==(const ConfigField&) const = default;
};

// One catalogue entry. `produces` may hold "{id}", replaced by the node's id (see `expand`).
struct StepInfo {
    std::string_view key;
    std::string_view title;
    std::string_view subtitle;
    std::string_view description;
    std::span<const std::string_view> needs;
    std::span<const std::string_view> produces;
    std::span<const ConfigField> config_fields;
    StepKind kind = StepKind::Preflight;
    bool model = false;
    bool gated = false;
    bool connection_test = false;

    bool operator==(const StepInfo& o) const {
        return key == o.key && title == o.title && subtitle == o.subtitle && description == o.description &&
               std::ranges::equal(needs, o.needs) && std::ranges::equal(produces, o.produces) &&
               std::ranges::equal(config_fields, o.config_fields) && kind == o.kind && model == o.model &&
               gated == o.gated && connection_test == o.connection_test;
    }
};

// The sixteen entries in palette order (preflight first, run_remote last).
extern const std::array<StepInfo, 16> STEPS;

// The entry whose key equals `key` byte for byte, or nullptr.
const StepInfo* by_key(std::string_view key);

// Each name with every "{id}" replaced by `id`, in the same order.
std::vector<std::string> expand(std::span<const std::string_view> names, std::string_view id);
std::vector<std::string> expand(const std::vector<std::string>& names, std::string_view id);

}  // namespace services::catalogue
