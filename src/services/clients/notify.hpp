#pragma once
// Desktop notifications for a step that needs the user or failed while the
// window is in the background: the focus test, the wording and the sending.
#include <cstddef>
#include <string>
#include <string_view>

#include "services/model/graph.hpp"

namespace services::notify {

// What the window layer tells about a run's own window.
class Window {
public:
    virtual ~Window() = default;
    virtual bool visible() const = 0;
    virtual bool minimised() const = 0;
    virtual bool focused() const = 0;
};

// Visible, not minimised and holding the input focus; a hidden window is
// never focused.
bool window_focused(const Window& window);

// Characters of the detail kept before "…" is added.
inline constexpr std::size_t kDetailLimit = 120;

struct Message {
    std::string summary;
    std::string body;
    bool operator==(const Message&) const = default;
};

// The wording for a step of the repository: only Awaiting and Failed have
// their own texts. The detail is the first non-blank line of `text`.
Message message(graph::NodeStatus status, std::string_view repo_name, std::string_view step_title,
                std::string_view text);

// Shows the notification from the blocking pool and returns at once. A
// failure is written to standard error ("desktop notification failed: {}").
void raise(std::string summary, std::string body);

// Notifications handed to the pool whose showing has not ended yet.
std::size_t in_flight();

}  // namespace services::notify
