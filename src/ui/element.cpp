/*
 * Builds element values: attribute items and their shorthands, text nodes, tag, fragment and raw
 * nodes, and number text. The attr, cls, key and value helpers produce Attr items that describe
 * what to set. make creates a Tag element and folds those items into it through apply, which
 * merges repeated names, joins class words, stores key, value, checked and handlers in their own
 * fields and sorts the attributes. raw_html reuses make and then turns the node into the Raw kind.
 */
#include "ui/element.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ui {

const char* event_name(EventType t) {
    switch (t) {
        case EventType::Click: return "click";
        case EventType::Input: return "input";
        case EventType::Change: return "change";
        case EventType::MouseDown: return "mousedown";
        case EventType::MouseMove: return "mousemove";
        case EventType::MouseUp: return "mouseup";
        case EventType::MouseLeave: return "mouseleave";
        case EventType::Scroll: return "scroll";
    }
    // Covers values outside the enumerators.
    return "";
}

namespace {
Attr make_attr(Attr::Kind k, std::string name, std::string text) {
    Attr a;
    a.kind = k;
    a.name = std::move(name);
    a.text = std::move(text);
    return a;
}
}  // namespace

Attr attr(std::string name, std::string value) {
    // Routes "class" to cls so apply joins the words with other class items instead of overwriting
    // them as a plain attribute.
    if (name == "class") return cls(std::move(value));
    return make_attr(Attr::Kind::Attribute, std::move(name), std::move(value));
}
// When on, an empty value marks presence; when off, a None item that apply skips.
Attr attr_if(std::string name, bool on) { return on ? attr(std::move(name), "") : none_attr(); }
Attr cls(std::string words) { return make_attr(Attr::Kind::Class, "class", std::move(words)); }
Attr cls_if(bool on, std::string words) { return on ? cls(std::move(words)) : none_attr(); }
Attr id(std::string v) { return attr("id", std::move(v)); }
Attr style(std::string v) { return attr("style", std::move(v)); }
Attr title(std::string v) { return attr("title", std::move(v)); }
Attr href(std::string v) { return attr("href", std::move(v)); }
Attr type(std::string v) { return attr("type", std::move(v)); }
Attr placeholder(std::string v) { return attr("placeholder", std::move(v)); }
Attr disabled(bool on) { return attr_if("disabled", on); }
Attr none_attr() { return Attr{}; }
// Carries no name; apply moves the text into Element::key rather than into attrs.
Attr key(std::string k) { return make_attr(Attr::Kind::Key, "", std::move(k)); }
// Value and Checked have their own kinds so apply sets the optional fields, never attrs.
Attr value(std::string v) { return make_attr(Attr::Kind::Value, "value", std::move(v)); }
Attr checked(bool on) {
    Attr a;
    a.kind = Attr::Kind::Checked;
    a.flag = on;
    return a;
}
Attr stop_propagation() {
    Attr a;
    a.kind = Attr::Kind::StopPropagation;
    return a;
}

Element::Element(std::string s) : kind(Kind::Text), text(std::move(s)) {}
// A null pointer gives empty text.
Element::Element(const char* s) : kind(Kind::Text), text(s ? s : "") {}
Element::Element(std::string_view s) : kind(Kind::Text), text(s) {}
// Leaves text empty; content() reads shared_text whenever it is non-empty.
Element::Element(base::SharedText s) : kind(Kind::Text), shared_text(std::move(s)) {}

// Linear scan that returns the first match, or null when the name is absent.
const std::string* Element::get_attr(std::string_view name) const {
    for (auto& [n, v] : attrs)
        if (n == name) return &v;
    return nullptr;
}

void Element::apply(Attrs list) {
    std::string classes;
    bool has_class = false;
    for (auto& a : list) {
        switch (a.kind) {
            case Attr::Kind::None: break;
            case Attr::Kind::Attribute: {
                // A repeated name keeps its first slot and takes the later value: id("a") then
                // id("b") leaves one id of "b".
                auto it = std::find_if(attrs.begin(), attrs.end(), [&](auto& p) { return p.first == a.name; });
                if (it != attrs.end())
                    it->second = std::move(a.text);
                else
                    attrs.emplace_back(std::move(a.name), std::move(a.text));
                break;
            }
            case Attr::Kind::Class:
                // Empty words are skipped, so cls("") adds no stray space.
                if (a.text.empty()) break;
                // cls("a") then cls("b c") gives "a b c".
                if (has_class) classes += ' ';
                classes += a.text;
                has_class = true;
                break;
            case Attr::Kind::Key: key = std::move(a.text); break;
            case Attr::Kind::Value: value = std::move(a.text); break;
            case Attr::Kind::Checked: checked = a.flag; break;
            case Attr::Kind::On: {
                // One handler per event type; a later on() for the same type replaces the earlier
                // handler.
                auto it = std::find_if(handlers.begin(), handlers.end(), [&](auto& p) { return p.first == a.event; });
                if (it != handlers.end())
                    it->second = std::move(a.handler);
                else
                    handlers.emplace_back(a.event, std::move(a.handler));
                break;
            }
            case Attr::Kind::StopPropagation: stop = true; break;
        }
    }
    // Class words are appended to any class entry already in attrs, e.g. existing "x" plus "a b"
    // gives "x a b".
    if (has_class) {
        auto it = std::find_if(attrs.begin(), attrs.end(), [](auto& p) { return p.first == "class"; });
        if (it != attrs.end())
            it->second += " " + classes;
        else
            attrs.emplace_back("class", std::move(classes));
    }
    // Sorts by name regardless of the order the items arrived in, keeping attrs sorted as Element
    // requires.
    std::sort(attrs.begin(), attrs.end(), [](auto& x, auto& y) { return x.first < y.first; });
}

namespace internal {

// A whole list becomes a single fragment, taking one slot among the siblings.
void push_child(std::vector<Element>& out, std::vector<Element> list) { out.push_back(fragment(std::move(list))); }

Element make(Ns ns, std::string tag, Attrs attrs, std::vector<Element> children) {
    Element e;
    e.kind = Element::Kind::Tag;
    e.ns = ns;
    e.tag = std::move(tag);
    e.apply(std::move(attrs));
    e.children = std::move(children);
    return e;
}

}  // namespace internal

Element text(std::string s) { return Element(std::move(s)); }
Element none() { return Element(); }
Element fragment(std::vector<Element> children) {
    Element e;
    e.kind = Element::Kind::Fragment;
    e.children = std::move(children);
    return e;
}
Element raw_html(std::string tag, Attrs attrs, std::string html) {
    // Built as a Tag first so its attributes pass through apply, then switched to Raw with the
    // markup held in text and no children.
    Element e = internal::make(Ns::Html, std::move(tag), std::move(attrs), {});
    e.kind = Element::Kind::Raw;
    e.text = std::move(html);
    return e;
}

std::string num(double v) {
    // NaN becomes "0".
    if (std::isnan(v)) return "0";
    // -0 compares equal to 0, so it also prints "0" rather than "-0".
    if (v == 0) return "0";  // also -0
    char buf[64];
    // With no format argument, to_chars writes the shortest text that reads back as v, choosing
    // fixed or scientific, e.g. 1e21 gives "1e+21"; r.ptr marks the end.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace ui
