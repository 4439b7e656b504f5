#pragma once
// Headless harness: mounts a component tree in a window without WebKit,
// keeps the rendered element tree, finds nodes and fires events the way the
// page does (bubbling, stop_propagation), and runs the main loop until idle.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "ui/ui.hpp"

namespace ui::testing {

// A rendered DOM node (element, text or raw-HTML node). Valid until the next render.
struct Node {
    const void* impl = nullptr;
    explicit operator bool() const { return impl != nullptr; }

    bool is_text() const;
    std::string tag() const;                          // empty for a text node
    std::string attr(const std::string& name) const;  // "" when absent
    bool has_attr(const std::string& name) const;
    bool has_class(const std::string& word) const;
    std::string text() const;   // textContent (raw HTML counts as its markup)
    std::string value() const;  // last controlled value set
    bool checked() const;       // last controlled checked set
    bool svg() const;           // in the SVG namespace
    bool has_handler(EventType t) const;
    std::vector<Node> children() const;  // DOM children
    Node parent() const;                 // DOM parent (null at the page body)
};

class HeadlessWindow;

class Harness {
public:
    Harness();
    // A harness over a window opened from another one (not owned).
    explicit Harness(HeadlessWindow& window);
    ~Harness();
    Harness(const Harness&) = delete;

    // Mounts `root` (e.g. ui::child<Screen>(props)) and renders it.
    Harness& mount(Element root, WindowConfig config = {});
    template <class C>
    Harness& mount(typename C::Props props = {}) {
        return mount(ui::child<C>(std::move(props)));
    }

    HeadlessWindow& window();

    // Runs the main context until nothing is ready (renders, effects, idle tasks).
    void settle();
    // Runs the main loop until pred holds; false on time-out.
    bool run_until(const std::function<bool()>& pred, unsigned timeout_ms = 5000);

    Node body();
    // Simple CSS: compound selectors (tag, .class, #id, [attr], [attr=value]) and descendant spaces.
    std::vector<Node> select(const std::string& css);
    Node first(const std::string& css);  // null when none
    std::vector<Node> by_class(const std::string& word);
    // Elements whose textContent, trimmed, equals `text` (innermost first).
    std::vector<Node> by_text(const std::string& text);
    std::vector<Node> containing_text(const std::string& text);
    std::string text();  // the whole page's textContent

    // Events, as the page sends them; then settle(). Bubbling events run the
    // handlers of the node and its ancestors up to a stop_propagation element.
    void click(Node n);
    void input(Node n, const std::string& value);
    void change(Node n, bool checked);
    void change_value(Node n, const std::string& value);  // a select's change
    void mousedown(Node n, double client_x);
    void mousemove(Node n, double client_x);
    void mouseup(Node n, double client_x);
    void mouseleave(Node n);
    // What the page reports of a scrolled element: its offset, its height in
    // sight and its keyed children's heights.
    void scroll(Node n, double top, double height, std::vector<std::pair<std::string, double>> sizes = {});
    void fire(Node n, const Event& e);  // any event, bubbling as the page would

    // Patch operations sent since the last take (JSON array texts, one per render pass).
    std::vector<std::string> take_patches();

    // How often each mounted instance of component C has rendered, by the
    // key it was placed with.
    template <class C>
    std::map<std::string, std::uint64_t> render_counts() {
        return render_counts(typeid(C));
    }
    std::map<std::string, std::uint64_t> render_counts(const std::type_info& component);
    // How often the mounted components of each type have rendered, in all.
    std::map<std::type_index, std::uint64_t> renders_by_type();

private:
    std::unique_ptr<HeadlessWindow> owned_;
    HeadlessWindow* window_;
};

// A window without a page: records titles, scripts and further windows.
class HeadlessWindow : public Window {
public:
    explicit HeadlessWindow(WindowConfig config);
    ~HeadlessWindow() override;

    Window& open_window(Element root, WindowConfig config) override;
    void set_title(const std::string& title) override { title_ = title; }
    std::string title() const override { return title_; }
    void eval(const std::string& script) override { scripts.push_back(script); }
    bool is_visible() const override { return visible; }
    bool is_minimized() const override { return minimized; }
    bool is_focused() const override { return focused; }

    WindowConfig config;
    std::vector<std::string> scripts;                     // evaluated scripts, in order
    std::vector<std::unique_ptr<HeadlessWindow>> opened;  // windows opened from this one
    bool visible = true, minimized = false, focused = true;
    std::vector<std::string> patches;  // patch JSON per render pass

private:
    std::string title_;
};

}  // namespace ui::testing
