#pragma once
// Corvane's reactive UI layer.
//
// Writing a component:
//
//   struct CounterProps {
//       std::string label;
//       ui::Callback<void(int)> on_total;             // callbacks never make props differ
//       bool operator==(const CounterProps&) const = default;
//   };
//
//   class Counter : public ui::ComponentOf<CounterProps> {
//       ui::Signal<int> count{0};                     // state: created in declaration order
//       ui::Signal<std::string> note{props().label};  // props() works in initialisers
//
//   public:
//       Counter() {
//           effect([this] { window().set_title(fmt::format("{}", count.get())); });
//           spawn(tick());                             // cancelled when the component goes
//       }
//       runtime::Task<void> tick() {
//           for (;;) { co_await runtime::sleep(1000); count.update([](int& n) { ++n; }); }
//       }
//       ui::Element render() override {
//           return ui::div({ui::cls("counter"), ui::cls_if(count.get() > 3, "counter-hot")},
//               ui::span({ui::cls("counter-label")}, props().label, ": ", std::to_string(count.get())),
//               ui::button({ui::on_click([this] { count.set(0); props().on_total(0); })}, "Reset"),
//               ui::input({ui::type("text"), ui::value(note.get()),
//                          ui::on_input([this](const ui::Event& e) { note.set(e.value); })}));
//       }
//   };
//
//   // Children: ui::child<Counter>(CounterProps{...}) or, in lists, with a key:
//   //   std::vector<ui::Element> rows;
//   //   for (auto& r : repos) rows.push_back(ui::keyed<RepoRow>(r.path, RepoRowProps{r}));
//   //   return ui::div({ui::cls("sidebar")}, std::move(rows));
//   // Plain elements in lists take ui::key("...") in their attributes.
//
//   // Start-up: ui::launch(config, ui::child<App>(), ui::LaunchOptions::from_args(argc, argv));
//
// Rules: signals are touched on the UI thread only; coroutine members take
// their parameters by value; never put a braced list inside a co_await.
#include "ui/component.hpp"
#include "ui/element.hpp"
#include "ui/platform.hpp"
#include "ui/signal.hpp"
#include "ui/window.hpp"
