#pragma once
// Signal<T>: a shared handle to a reactive cell. Reading with get() inside a
// component's render (or an effect) subscribes that render (effect); a write
// marks the subscribers dirty and schedules one render of their window at
// idle, however many writes come before it. A cell created while a component
// is being built or rendered belongs to that component: once the component
// is gone, writes do nothing (reads still give the last value).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ui {

namespace internal {

struct Observer;

struct CellBase {
    struct Sub {
        std::weak_ptr<Observer> obs;
        std::uint64_t epoch;
    };
    std::shared_ptr<bool> owner;  // the owning component's liveness; null: no owner
    std::vector<Sub> subs;
    std::size_t compact_at = 32;
    std::uint64_t version;  // see Signal::version()

    CellBase();  // registers with the component being built, if any
    virtual ~CellBase() = default;
    void track();    // subscribe the current observer
    void changed();  // notify subscribers
    bool live() const { return !owner || *owner; }
};

// A render or an effect that reads cells.
struct Observer : std::enable_shared_from_this<Observer> {
    std::function<void()> on_change;
    std::uint64_t epoch = 0;
    std::vector<const CellBase*> deps;
    bool dead = false;
};

Observer* current_observer();
// Makes `o` the current observer (starting a new read set) for its lifetime.
class Tracking {
public:
    explicit Tracking(Observer* o);
    ~Tracking();
    Tracking(const Tracking&) = delete;

private:
    Observer* prev_;
};
// Reads inside this scope subscribe nothing.
class Untracked {
public:
    Untracked();
    ~Untracked();
    Untracked(const Untracked&) = delete;

private:
    Observer* prev_;
};

template <class T>
struct Cell : CellBase {
    explicit Cell(T v) : value(std::move(v)) {}
    T value;
};

}  // namespace internal

template <class T>
class Signal {
public:
    Signal() : cell_(std::make_shared<internal::Cell<T>>(T{})) {}
    explicit Signal(T initial) : cell_(std::make_shared<internal::Cell<T>>(std::move(initial))) {}

    // Reads and subscribes the running render/effect. The reference is valid
    // until the next write.
    const T& get() const {
        cell_->track();
        return cell_->value;
    }
    // Reads without subscribing.
    const T& peek() const { return cell_->value; }

    void set(T v) const {
        if (!cell_->live()) return;
        cell_->value = std::move(v);
        cell_->changed();
    }
    // fn(T&) changes the value in place.
    template <class F>
    void update(F&& fn) const {
        if (!cell_->live()) return;
        fn(cell_->value);
        cell_->changed();
    }

    // Write access; the change is announced when the guard goes.
    class WriteGuard {
    public:
        explicit WriteGuard(std::shared_ptr<internal::Cell<T>> c) : cell_(std::move(c)) {
            if (!cell_->live()) scratch_.emplace(cell_->value);
        }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard() {
            if (!scratch_) cell_->changed();
        }
        T& operator*() { return scratch_ ? *scratch_ : cell_->value; }
        T* operator->() { return &**this; }

    private:
        std::shared_ptr<internal::Cell<T>> cell_;
        std::optional<T> scratch_;  // a dead cell's writes land here and are dropped
    };
    WriteGuard write() const { return WriteGuard(cell_); }

    // False once the owning component is gone.
    bool alive() const { return cell_->live(); }

    // Moves on every announced write. Unique among all cells, so a reader
    // that kept it can tell that nothing was written to this very cell since.
    std::uint64_t version() const { return cell_->version; }

    // Handles compare by identity: the same cell.
    bool operator==(const Signal& o) const { return cell_ == o.cell_; }

private:
    std::shared_ptr<internal::Cell<T>> cell_;
};

}  // namespace ui
