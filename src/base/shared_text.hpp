#pragma once
// Text that copies in constant time, for a log that keeps growing while it
// is shown. Copies share one buffer that only ever grows at its end; a value
// is the buffer's first size() bytes. Appending to the value that reaches the
// buffer's end grows the buffer in place; any other value moves to a buffer
// of its own first. So a value once taken never changes, and whether a later
// value extends it is known without reading either. For one thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace base {

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text);
    SharedText(std::string_view text) : SharedText(std::string(text)) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}

    SharedText& operator=(std::string text) { return *this = SharedText(std::move(text)); }
    SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
    SharedText& operator=(const char* text) { return *this = SharedText(text); }

    // Valid until this text or a copy of it grows.
    std::string_view view() const { return buf_ ? std::string_view(buf_->data(), size_) : std::string_view(); }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    const char* begin() const { return view().data(); }
    const char* end() const { return view().data() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(std::string_view more);
    SharedText& operator+=(std::string_view more) {
        append(more);
        return *this;
    }
    void push_back(char c) { append(std::string_view(&c, 1)); }
    void clear() {
        buf_.reset();
        size_ = 0;
    }

    // What was added at the end since `earlier`, when this text is `earlier`
    // with more appended (or the same); none otherwise. Without reading the
    // text when both share a buffer.
    std::optional<std::string_view> tail_since(const SharedText& earlier) const;

    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.size_ == b.size_ && (a.buf_ == b.buf_ || a.view() == b.view());
    }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

private:
    std::shared_ptr<std::string> buf_;
    std::size_t size_ = 0;
};

}  // namespace base
