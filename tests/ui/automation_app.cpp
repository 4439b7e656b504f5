// A tiny program on the UI layer for the automation test: a counter, a text
// field echoed back, and a button that opens a further window.
#include "ui/ui.hpp"

namespace {

struct DemoProps {
    std::string name;
    bool operator==(const DemoProps&) const = default;
};

class Demo : public ui::ComponentOf<DemoProps> {
    ui::Signal<int> clicks{0};
    // Holds the field's text; the span below echoes it after each input.
    ui::Signal<std::string> typed{""};

public:
    Demo() {
        // The effect reads clicks, so each click also retitles the window as name and count, e.g.
        // "first 2" after two clicks.
        effect([this] { window().set_title(props().name + " " + std::to_string(clicks.get())); });
    }
    ui::Element render() override {
        return ui::div({ui::cls("demo")}, ui::h1({ui::cls("demo-name")}, props().name),
                       ui::button({ui::cls("demo-count"), ui::on_click([this] { clicks.update([](int& n) { ++n; }); })},
                                  "clicked " + std::to_string(clicks.get())),
                       ui::input({ui::cls("demo-field"), ui::value(typed.get()),
                                  ui::on_input([this](const ui::Event& e) { typed.set(e.value); })}),
                       ui::span({ui::cls("demo-echo")}, typed.get()),
                       ui::button({ui::cls("demo-open"), ui::on_click([this] {
                                       ui::WindowConfig cfg;
                                       cfg.title = "second";
                                       // Each press opens one more window with its own Demo named
                                       // second, which the automation test reaches through its
                                       // window handle.
                                       window().open_window(ui::child<Demo>(DemoProps{"second"}), cfg);
                                   })},
                                  "open"));
    }
};

}  // namespace

int main(int argc, char** argv) {
    ui::WindowConfig cfg;
    cfg.title = "first";
    // Program data goes to Corvane under the user data directory.
    cfg.data_dir = std::string(g_get_user_data_dir()) + "/Corvane";
    // Launch options come from the command line, where the driver's session passes --automation.
    return ui::launch(cfg, ui::child<Demo>(DemoProps{"first"}), ui::LaunchOptions::from_args(argc, argv));
}
