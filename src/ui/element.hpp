#pragma once
// The element builder: a value tree of HTML/SVG elements, text nodes, the one
// raw-HTML node type, and component children. Text is always a text node and
// attribute values always go through setAttribute, so outside text never
// becomes markup.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/shared_text.hpp"

namespace ui {

// Page events. Delegated at the page root: click, input, change, mousedown,
// mousemove, mouseup (they bubble). mouseleave is listened to per element.
// scroll goes to the scrolled element alone, at most once a frame, and also
// after a change to the page altered the heights of its children.
enum class EventType { Click, Input, Change, MouseDown, MouseMove, MouseUp, MouseLeave, Scroll };
inline constexpr int kEventTypes = 8;
const char* event_name(EventType t);

struct Event {
    std::string type;      // "click", "input", ...
    std::string value;     // the element's value (inputs, textareas, selects)
    bool checked = false;  // the element's checked flag (checkboxes)
    double client_x = 0;   // mouse position, CSS pixels
    // scroll: the element's scrollTop and clientHeight, and the height of
    // each of its children that carries a "data-key" attribute, by that key.
    double scroll_top = 0;
    double view_height = 0;
    std::vector<std::pair<std::string, double>> sizes;
};
using Handler = std::function<void(const Event&)>;

enum class Ns : std::uint8_t { Html, Svg };

class Element;

namespace internal {

// Type-erased component child: what to build and its props.
struct ComponentSpec {
    std::type_index type = typeid(void);
    const char* name = "";
    virtual ~ComponentSpec() = default;
    virtual bool props_equal(const ComponentSpec& other) const = 0;
    virtual const void* props() const = 0;
    virtual std::shared_ptr<ComponentSpec> clone() const = 0;
    // Constructs the component; the host sets itself up as the owner first.
    virtual void* construct() const = 0;
};

template <class F>
Handler to_handler(F f) {
    if constexpr (std::is_invocable_v<F&, const Event&>) {
        return Handler(std::move(f));
    } else {
        static_assert(std::is_invocable_v<F&>, "a handler takes (const ui::Event&) or nothing");
        return [f = std::move(f)](const Event&) mutable { f(); };
    }
}

}  // namespace internal

// One item of an element's attribute list.
class Attr {
public:
    enum class Kind { None, Attribute, Class, Key, Value, Checked, On, StopPropagation };
    Kind kind = Kind::None;
    std::string name;
    std::string text;
    bool flag = false;
    EventType event = EventType::Click;
    Handler handler;
};
using Attrs = std::vector<Attr>;

// Generic attribute (set with setAttribute).
Attr attr(std::string name, std::string value);
// A boolean attribute: present (empty value) when `on`, absent otherwise.
Attr attr_if(std::string name, bool on);
// Class words; several cls() on one element are joined with a space.
Attr cls(std::string words);
Attr cls_if(bool on, std::string words);
Attr id(std::string v);
Attr style(std::string v);
Attr title(std::string v);
Attr href(std::string v);
Attr type(std::string v);
Attr placeholder(std::string v);
Attr disabled(bool on);
Attr none_attr();
// Identity among siblings: a keyed child keeps its DOM node / component instance.
Attr key(std::string k);
// Controlled properties: set on the DOM object (not as attributes), and only
// when they differ from what the previous render set.
Attr value(std::string v);
Attr checked(bool on);
// The event does not bubble past this element (honoured in the page).
Attr stop_propagation();

template <class F>
Attr on(EventType t, F f) {
    Attr a;
    a.kind = Attr::Kind::On;
    a.event = t;
    a.handler = internal::to_handler(std::move(f));
    return a;
}
template <class F>
Attr on_click(F f) {
    return on(EventType::Click, std::move(f));
}
template <class F>
Attr on_input(F f) {
    return on(EventType::Input, std::move(f));
}
template <class F>
Attr on_change(F f) {
    return on(EventType::Change, std::move(f));
}
template <class F>
Attr on_mousedown(F f) {
    return on(EventType::MouseDown, std::move(f));
}
template <class F>
Attr on_mousemove(F f) {
    return on(EventType::MouseMove, std::move(f));
}
template <class F>
Attr on_mouseup(F f) {
    return on(EventType::MouseUp, std::move(f));
}
template <class F>
Attr on_mouseleave(F f) {
    return on(EventType::MouseLeave, std::move(f));
}
template <class F>
Attr on_scroll(F f) {
    return on(EventType::Scroll, std::move(f));
}

class Element {
public:
    enum class Kind : std::uint8_t { Empty, Tag, Text, Raw, Fragment, Component };

    Element() = default;        // renders nothing (keeps its slot among siblings)
    Element(std::string text);  // a text node
    Element(const char* text);
    Element(std::string_view text);
    Element(base::SharedText text);  // a text node that may keep growing

    Kind kind = Kind::Empty;
    Ns ns = Ns::Html;
    std::string tag;
    std::string key;
    std::string text;  // Text: the text; Raw: the inner HTML
    // Text built from a SharedText keeps it here instead (`text` stays empty),
    // so a render that only appended to it sends only what was appended.
    base::SharedText shared_text;
    std::vector<std::pair<std::string, std::string>> attrs;  // sorted by name, class included
    std::optional<std::string> value;
    std::optional<bool> checked;
    std::vector<std::pair<EventType, Handler>> handlers;
    bool stop = false;
    std::vector<Element> children;
    std::shared_ptr<internal::ComponentSpec> component;

    Element& with_key(std::string k) & {
        key = std::move(k);
        return *this;
    }
    Element&& with_key(std::string k) && {
        key = std::move(k);
        return std::move(*this);
    }
    const std::string* get_attr(std::string_view name) const;
    // A text node's text, whichever way it was built.
    std::string_view content() const { return shared_text.empty() ? std::string_view(text) : shared_text.view(); }

    void apply(Attrs attrs);
};

namespace internal {
inline void push_child(std::vector<Element>& out, Element e) { out.push_back(std::move(e)); }
inline void push_child(std::vector<Element>& out, std::string s) { out.emplace_back(std::move(s)); }
inline void push_child(std::vector<Element>& out, const char* s) { out.emplace_back(s); }
inline void push_child(std::vector<Element>& out, std::string_view s) { out.emplace_back(s); }
inline void push_child(std::vector<Element>& out, base::SharedText s) { out.emplace_back(std::move(s)); }
void push_child(std::vector<Element>& out, std::vector<Element> list);  // becomes a fragment
inline void push_child(std::vector<Element>& out, std::optional<Element> e) {
    out.push_back(e ? std::move(*e) : Element());
}
Element make(Ns ns, std::string tag, Attrs attrs, std::vector<Element> children);
}  // namespace internal

Element text(std::string s);
Element none();
Element fragment(std::vector<Element> children);
// The one way to put markup into the page: `html` becomes the innerHTML of a
// `tag` element. Only for the highlighter's output, which escapes every run.
Element raw_html(std::string tag, Attrs attrs, std::string html);

template <class... C>
Element el(std::string tag, Attrs attrs = {}, C&&... children) {
    std::vector<Element> kids;
    kids.reserve(sizeof...(C));
    (internal::push_child(kids, std::forward<C>(children)), ...);
    return internal::make(Ns::Html, std::move(tag), std::move(attrs), std::move(kids));
}
template <class... C>
Element svg_el(std::string tag, Attrs attrs = {}, C&&... children) {
    std::vector<Element> kids;
    kids.reserve(sizeof...(C));
    (internal::push_child(kids, std::forward<C>(children)), ...);
    return internal::make(Ns::Svg, std::move(tag), std::move(attrs), std::move(kids));
}

#define CORVANE_UI_TAG(fn, tagname)                                         \
    template <class... C>                                                   \
    Element fn(Attrs attrs = {}, C && ... children) {                       \
        return el(tagname, std::move(attrs), std::forward<C>(children)...); \
    }
#define CORVANE_UI_SVG_TAG(fn, tagname)                                         \
    template <class... C>                                                       \
    Element fn(Attrs attrs = {}, C && ... children) {                           \
        return svg_el(tagname, std::move(attrs), std::forward<C>(children)...); \
    }
CORVANE_UI_TAG(div, "div")
CORVANE_UI_TAG(span, "span")
CORVANE_UI_TAG(p, "p")
CORVANE_UI_TAG(a, "a")
CORVANE_UI_TAG(button, "button")
CORVANE_UI_TAG(input, "input")
CORVANE_UI_TAG(textarea, "textarea")
CORVANE_UI_TAG(select, "select")
CORVANE_UI_TAG(option, "option")
CORVANE_UI_TAG(label, "label")
CORVANE_UI_TAG(h1, "h1")
CORVANE_UI_TAG(h2, "h2")
CORVANE_UI_TAG(h3, "h3")
CORVANE_UI_TAG(h4, "h4")
CORVANE_UI_TAG(ul, "ul")
CORVANE_UI_TAG(ol, "ol")
CORVANE_UI_TAG(li, "li")
CORVANE_UI_TAG(pre, "pre")
CORVANE_UI_TAG(code, "code")
CORVANE_UI_TAG(table, "table")
CORVANE_UI_TAG(thead, "thead")
CORVANE_UI_TAG(tbody, "tbody")
CORVANE_UI_TAG(tr, "tr")
CORVANE_UI_TAG(td, "td")
CORVANE_UI_TAG(th, "th")
CORVANE_UI_TAG(img, "img")
CORVANE_UI_TAG(section, "section")
CORVANE_UI_TAG(header, "header")
CORVANE_UI_TAG(footer, "footer")
CORVANE_UI_TAG(nav, "nav")
CORVANE_UI_TAG(strong, "strong")
CORVANE_UI_TAG(em, "em")
CORVANE_UI_TAG(small, "small")
CORVANE_UI_TAG(hr, "hr")
CORVANE_UI_TAG(br, "br")
CORVANE_UI_TAG(details, "details")
CORVANE_UI_TAG(summary, "summary")
CORVANE_UI_SVG_TAG(svg, "svg")
CORVANE_UI_SVG_TAG(g, "g")
CORVANE_UI_SVG_TAG(path, "path")
CORVANE_UI_SVG_TAG(circle, "circle")
CORVANE_UI_SVG_TAG(ellipse, "ellipse")
CORVANE_UI_SVG_TAG(rect, "rect")
CORVANE_UI_SVG_TAG(line, "line")
CORVANE_UI_SVG_TAG(polyline, "polyline")
CORVANE_UI_SVG_TAG(polygon, "polygon")
CORVANE_UI_SVG_TAG(svg_text, "text")
CORVANE_UI_SVG_TAG(tspan, "tspan")
CORVANE_UI_SVG_TAG(defs, "defs")
CORVANE_UI_SVG_TAG(marker, "marker")
CORVANE_UI_SVG_TAG(svg_title, "title")
#undef CORVANE_UI_TAG
#undef CORVANE_UI_SVG_TAG

// Shortest decimal form that reads back as the same value: 208, 0.5, 12.25.
std::string num(double v);

}  // namespace ui
