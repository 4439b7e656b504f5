#pragma once
// Components: a class with props, its own state (Signal members, created in
// declaration order while the component is built) and render().
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "runtime/task.hpp"
#include "ui/element.hpp"
#include "ui/signal.hpp"

namespace ui {

class Window;
struct NoProps {
    bool operator==(const NoProps&) const = default;
};

namespace internal {
struct Host;
// The host of the component being constructed (set by the renderer).
Host* constructing_host();
const void* host_props(const Host* h);
}  // namespace internal

// A callable prop. Callbacks never make props differ (a child whose other
// props are equal is not re-rendered), but the child always calls the latest.
template <class Sig>
class Callback;
template <class R, class... A>
class Callback<R(A...)> {
public:
    Callback() = default;
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<R, F&, A...> &&
                                                !std::is_same_v<std::decay_t<F>, Callback>>>
    Callback(F f) : fn_(std::move(f)) {}
    R operator()(A... a) const {
        if constexpr (std::is_void_v<R>) {
            if (fn_) fn_(std::forward<A>(a)...);
        } else {
            return fn_ ? fn_(std::forward<A>(a)...) : R();
        }
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }
    bool operator==(const Callback&) const { return true; }

private:
    std::function<R(A...)> fn_;
};

class Component {
public:
    using Props = NoProps;
    Component();
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    virtual Element render() = 0;

    // The window this component lives in.
    Window& window() const;
    // Tasks of this component; cancelled when it leaves the tree.
    runtime::TaskScope& tasks();
    runtime::TaskHandle spawn(runtime::Task<void> task);
    // Runs after the next render, and again (after a render pass) whenever a
    // signal it read changes.
    void effect(std::function<void()> fn);
    // Renders this component again at idle (for state kept outside signals).
    void invalidate();

protected:
    internal::Host* host_;
};

// A component with props P (copyable, equality-comparable). props() is
// usable from member initialisers and always gives the latest props.
template <class P>
class ComponentOf : public Component {
public:
    using Props = P;
    const P& props() const { return *static_cast<const P*>(internal::host_props(host_)); }
};

namespace internal {

template <class C>
struct Spec final : ComponentSpec {
    typename C::Props p;
    explicit Spec(typename C::Props props) : p(std::move(props)) {
        type = typeid(C);
        name = typeid(C).name();
    }
    bool props_equal(const ComponentSpec& o) const override {
        return o.type == type && static_cast<const Spec&>(o).p == p;
    }
    const void* props() const override { return &p; }
    std::shared_ptr<ComponentSpec> clone() const override { return std::make_shared<Spec>(p); }
    void* construct() const override { return static_cast<Component*>(new C()); }
};

}  // namespace internal

// A component child. Its instance and state survive re-renders while its key
// (empty: its position) and type stay among its siblings.
template <class C>
Element child(typename C::Props props = {}) {
    Element e;
    e.kind = Element::Kind::Component;
    e.component = std::make_shared<internal::Spec<C>>(std::move(props));
    return e;
}
template <class C>
Element keyed(std::string key, typename C::Props props = {}) {
    Element e = child<C>(std::move(props));
    e.key = std::move(key);
    return e;
}

}  // namespace ui
