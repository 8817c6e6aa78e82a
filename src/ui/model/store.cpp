/*
 * Ends the process through qFatal, naming the store's actual class from its meta-object.
 */
#include "ui/model/store.hpp"

#include <QtGlobal>

namespace velkor::ui {

void Store::wrongThread() const {
    qFatal("%s written on a thread that does not own it: the model's state is the main thread's",
           metaObject()->className());
}

}  // namespace velkor::ui
