#pragma once
// A list that copies in constant time, for a checklist of every changed file
// that each render copies and compares. Copies share one buffer; edit() gives
// the list a buffer of its own first when another copy shares it, so a value
// once taken never changes. Two lists on the same buffer are equal without
// reading it.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

namespace base {

template <class T>
class SharedList {
public:
    using value_type = T;
    using size_type = std::size_t;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;

    SharedList() = default;
    SharedList(std::vector<T> items)
        : buf_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

    const std::vector<T>& vector() const { return buf_ ? *buf_ : none(); }
    const_iterator begin() const { return vector().begin(); }
    const_iterator end() const { return vector().end(); }
    std::size_t size() const { return buf_ ? buf_->size() : 0; }
    bool empty() const { return size() == 0; }
    const T& operator[](std::size_t i) const { return (*buf_)[i]; }

    // The items to change in place: copied first when another list shares them.
    std::vector<T>& edit() {
        if (!buf_)
            buf_ = std::make_shared<std::vector<T>>();
        else if (buf_.use_count() > 1)
            buf_ = std::make_shared<std::vector<T>>(*buf_);
        return *buf_;
    }
    void push_back(T item) { edit().push_back(std::move(item)); }
    void clear() { buf_.reset(); }

    friend bool operator==(const SharedList& a, const SharedList& b) {
        return a.buf_ == b.buf_ || a.vector() == b.vector();
    }
    friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.vector() == b; }

private:
    static const std::vector<T>& none() {
        static const std::vector<T> empty;
        return empty;
    }

    std::shared_ptr<std::vector<T>> buf_;
};

}  // namespace base
