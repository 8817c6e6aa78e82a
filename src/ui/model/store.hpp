// What every store of the model shares. A store is a QObject that owns one slice of the model's
// state (and the item model that shows it): it is written on the thread that owns it (the main
// thread) and nowhere else, which each write checks, since a write from another thread would race
// the views reading it; each change of a published value is announced before it is made
// (aboutToChange) and reported after it by the value's own signal; a write that changes nothing
// says nothing.
#pragma once

#include <QObject>
#include <QThread>

#include <utility>

namespace velkor::ui {

class Store : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // Before every change of a published value of this store.
    void aboutToChange();

protected:
    // Ends the process with a message when called on a thread that does not own the store.
    void checkThread() const {
        if (QThread::currentThread() != thread()) wrongThread();
    }

    // field = value, announced and reported; false (and no signal) when it already was.
    template <typename Self, typename Field, typename Value>
    bool assign(Field& field, Value&& value, void (Self::*changed)()) {
        checkThread();
        if (field == value) return false;
        emit aboutToChange();
        field = std::forward<Value>(value);
        emit(static_cast<Self*>(this)->*changed)();
        return true;
    }

    // fn(field) in place, announced and reported.
    template <typename Self, typename Field, typename Fn>
    void mutate(Field& field, void (Self::*changed)(), Fn&& fn) {
        checkThread();
        emit aboutToChange();
        fn(field);
        emit(static_cast<Self*>(this)->*changed)();
    }

    // The item model's rows become `rows`, announced and reported; false (and no signal) when they
    // already were.
    template <typename Self, typename Model, typename Rows>
    bool assignRows(Model& model, const Rows& rows, void (Self::*changed)()) {
        checkThread();
        if (model.rows() == rows) return false;
        emit aboutToChange();
        model.setRows(rows);
        emit(static_cast<Self*>(this)->*changed)();
        return true;
    }

private:
    [[noreturn]] void wrongThread() const;
};

}  // namespace velkor::ui
