#include "base/shared_text.hpp"

#include <utility>

namespace base {

SharedText::SharedText(std::string text) {
    if (text.empty()) return;
    size_ = text.size();
    buf_ = std::make_shared<std::string>(std::move(text));
}

void SharedText::append(std::string_view more) {
    if (more.empty()) return;
    if (buf_ && buf_->size() == size_) {
        buf_->append(more);
    } else {
        // Another value has grown the buffer past this one, or there is none:
        // a buffer of its own. `more` may point into the old one, which lives
        // until the new one is made.
        auto own = std::make_shared<std::string>();
        own->reserve(size_ + more.size());
        own->append(view());
        own->append(more);
        buf_ = std::move(own);
    }
    size_ = buf_->size();
}

std::optional<std::string_view> SharedText::tail_since(const SharedText& earlier) const {
    if (earlier.size_ > size_) return std::nullopt;
    const std::string_view now = view();
    if (earlier.buf_ != buf_ && earlier.size_ > 0 && now.substr(0, earlier.size_) != earlier.view())
        return std::nullopt;
    return now.substr(earlier.size_);
}

}  // namespace base
