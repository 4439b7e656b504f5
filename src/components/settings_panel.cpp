/*
 * Renders the model provider dialog over the window's settings signal, which every field edits in
 * place. A connection test copies the settings, marks testing, clears the previous result and
 * spawns run_test, which stores the probe's text or error and then clears testing. The
 * context-window field parses each input. Text that does not parse is held in ctx_invalid and not
 * stored. When such text remains, close puts back ctx_at_open before saving the settings and
 * calling on_close. Switching provider clears the last test result.
 */
#include "components/settings_panel.hpp"

#include <glib.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "services/clients/llm.hpp"

namespace corvane::components::settings_panel {

using services::store::LlmConfig;
using services::store::ProviderKind;

bool remote_key_present() {
    const char* v = std::getenv(services::llm::kApiKeyVar);
    // A value that is unset, empty or not valid UTF-8 counts as absent; g_utf8_validate with
    // length -1 checks up to the terminating NUL.
    return v && *v && g_utf8_validate(v, -1, nullptr);
}

namespace {

// Any kind other than Ollama is labelled as the remote service.
const char* provider_label(ProviderKind k) {
    return k == ProviderKind::Ollama ? "ollama (local)" : "DeepSeek (remote)";
}

// A captioned text field whose every input stores the text through `store`.
template <class F>
ui::Element text_field(const char* caption, const std::string& current, F store) {
    // The handler holds a copy of store and outlives this call, so store must capture what it
    // needs by value; the provider fields capture a copy of the settings signal.
    return ui::label({ui::cls("field")}, ui::span({}, caption),
                     ui::input({ui::value(current), ui::on_input([store](const ui::Event& e) { store(e.value); })}));
}

}  // namespace

void SettingsPanel::close() {
    // The opening value is restored only when invalid text is left in the field; otherwise the
    // last parsed value stays. Every close saves, whether it comes from the backdrop or from the
    // close button.
    if (ctx_invalid.peek()) props().settings.update([&](LlmConfig& s) { s.ollama_num_ctx = ctx_at_open; });
    services::store::save_settings(props().settings.peek());
    props().on_close();
}

void SettingsPanel::start_test() {
    // The test gets a copy, so edits made while it runs do not change what it probes.
    LlmConfig copy = props().settings.peek();
    // Testing is set and the old result cleared before the task is spawned, so the button shows
    // "Testing…" and the previous outcome disappears at once.
    testing.set(true);
    probe_result.set(std::nullopt);
    spawn(run_test(std::move(copy)));
}

runtime::Task<void> SettingsPanel::run_test(LlmConfig config) {
    // On success the probe's text is shown; on failure, the error's text.
    auto r = co_await services::llm::probe(std::move(config));
    if (r)
        probe_result.set(runtime::Result<std::string>(std::move(r).value()));
    else
        probe_result.set(runtime::Result<std::string>(runtime::err(std::move(r).error().text)));
    // Testing is cleared only after the result is set, which re-enables the button.
    testing.set(false);
}

ui::Element SettingsPanel::provider_fields(const LlmConfig& c) {
    auto settings = props().settings;
    if (c.kind == ProviderKind::Ollama) {
        // While invalid text exists, the field shows it in place of the stored number and carries
        // the invalid class.
        const std::optional<std::string>& typed = ctx_invalid.get();
        return ui::fragment({
            text_field("Base URL", c.ollama_url,
                       [settings](const std::string& v) { settings.update([&](LlmConfig& s) { s.ollama_url = v; }); }),
            text_field(
                "Model", c.ollama_model,
                [settings](const std::string& v) { settings.update([&](LlmConfig& s) { s.ollama_model = v; }); }),
            ui::label({ui::cls("field")}, ui::span({}, "Context window"),
                      ui::input({ui::type("number"), ui::cls_if(typed.has_value(), "input-invalid"),
                                 ui::value(typed ? *typed : std::to_string(c.ollama_num_ctx)),
                                 ui::on_input([this, settings](const ui::Event& e) {
                                     // A parsed value clears the invalid text and is stored, so
                                     // the field goes back to showing the stored number.
                                     if (auto n = base::text::parse_unsigned<std::uint32_t>(e.value)) {
                                         ctx_invalid.set(std::nullopt);
                                         settings.update([&](LlmConfig& s) { s.ollama_num_ctx = *n; });
                                     } else {
                                         // Text that does not parse is kept as typed; the stored
                                         // number stays at the last value that parsed.
                                         ctx_invalid.set(e.value);
                                     }
                                 })})),
            ui::p({ui::cls("field-note")},
                  "ollama defaults to 4096 tokens whatever the model supports, which silently truncates a real "
                  "diff. This value is sent with every call."),
        });
    }
    // The key is checked on each call, so every render reflects the process environment at that
    // moment.
    const bool key = remote_key_present();
    return ui::fragment({
        text_field("Base URL", c.deepseek_url,
                   [settings](const std::string& v) { settings.update([&](LlmConfig& s) { s.deepseek_url = v; }); }),
        text_field("Model", c.deepseek_model,
                   [settings](const std::string& v) { settings.update([&](LlmConfig& s) { s.deepseek_model = v; }); }),
        key ? ui::div({ui::cls("key-state key-ok")},
                      fmt::format("{} found in the environment", services::llm::kApiKeyVar))
            : ui::div({ui::cls("key-state key-missing")},
                      fmt::format("{} is not set — export it and restart Corvane", services::llm::kApiKeyVar)),
        ui::p({ui::cls("field-note")},
              "The key is read from the environment on every call and never written to disk. This endpoint is "
              "OpenAI-compatible, so the same client will cover other remote providers later."),
    });
}

ui::Element SettingsPanel::render() {
    const LlmConfig c = props().settings.get();
    const bool busy = testing.get();
    const auto& result = probe_result.get();

    std::vector<ui::Element> kinds;
    // Both provider kinds get a segment button, and the current kind's button is marked on.
    for (ProviderKind k : {ProviderKind::Ollama, ProviderKind::DeepSeek}) {
        auto settings = props().settings;
        kinds.push_back(ui::button({ui::cls(k == c.kind ? "seg seg-on" : "seg"), ui::on_click([this, settings, k] {
                                        settings.update([&](LlmConfig& s) { s.kind = k; });
                                        // Switching kind clears the previous test result.
                                        probe_result.set(std::nullopt);
                                    })},
                                   provider_label(k)));
    }

    ui::Element probe_box;
    // No result box is built until a test has finished since the last clear.
    if (result)
        probe_box = ui::div({ui::cls(result->ok() ? "probe probe-ok" : "probe probe-bad")},
                            result->ok() ? result->value() : result->error());

    // A click on the backdrop closes and saves. stop_propagation on the modal keeps clicks inside
    // it from reaching the backdrop.
    return ui::div(
        {ui::cls("modal-backdrop"), ui::on_click([this] { close(); })},
        ui::div({ui::cls("modal"), ui::stop_propagation()},
                ui::div({ui::cls("modal-head")}, ui::span({}, "Model provider"),
                        ui::button({ui::cls("modal-close"), ui::on_click([this] { close(); })}, "×")),
                ui::div({ui::cls("modal-body")}, ui::div({ui::cls("field-row")}, std::move(kinds)), provider_fields(c),
                        ui::div({ui::cls("field-row")},
                                ui::button({ui::cls("btn"), ui::disabled(busy), ui::on_click([this] { start_test(); })},
                                           busy ? "Testing…" : "Test connection")),
                        std::move(probe_box))));
}

}  // namespace corvane::components::settings_panel
