#pragma once

// A test document made at its first use. A parameterised suite takes its whole table at every
// test process's start, though a process runs one row: made eagerly, the large documents cost
// each process seconds under the sanitizers. Copies share what was made.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <QByteArray>

namespace tolvane::test {

class LazyDocument {
public:
    LazyDocument(const char *text) : LazyDocument(QByteArray(text)) {}
    LazyDocument(QByteArray bytes) : state_(std::make_shared<State>())
    {
        state_->bytes = std::move(bytes);
    }
    explicit LazyDocument(std::function<QByteArray()> make) : state_(std::make_shared<State>())
    {
        state_->make = std::move(make);
    }

    const QByteArray &bytes() const
    {
        std::call_once(state_->made, [state = state_.get()] {
            if (state->make)
                state->bytes = state->make();
        });
        return state_->bytes;
    }
    operator const QByteArray &() const { return bytes(); }

private:
    struct State {
        std::once_flag made;
        std::function<QByteArray()> make;
        QByteArray bytes;
    };
    std::shared_ptr<State> state_;
};

// The document `make` returns, made at its first use.
template <typename Make>
LazyDocument lazy(Make make)
{
    return LazyDocument(std::function<QByteArray()>(std::move(make)));
}

} // namespace tolvane::test
