/*
 * Keeps one factory per slot in a map and builds views from it on demand. registerView() fills the
 * map and createView() calls the slot's factory, falling back to a labelled placeholder. The map
 * has no lock, so all access has to stay on one thread.
 */
#include "ui/kit/view_registry.hpp"

#include <QLabel>
#include <QMap>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/kit/theme.hpp"

namespace velkor::ui {

namespace {

QMap<ViewSlot, ViewFactory>& factories() {
    static QMap<ViewSlot, ViewFactory> f;
    return f;
}

}  // namespace

void registerView(ViewSlot slot, ViewFactory factory) {
    // Inserting overwrites an earlier factory for the same slot.
    if (factory) factories().insert(slot, std::move(factory));
    else factories().remove(slot);
}

bool hasView(ViewSlot slot) { return factories().contains(slot); }

// The numbers are fixed text, not derived from the enum position: arrange is the sixth enumerator
// but reads 07.
QString slotTitle(ViewSlot slot) {
    switch (slot) {
        case ViewSlot::atlas: return QStringLiteral("01 ATLAS");
        case ViewSlot::console: return QStringLiteral("02 CONSOLE");
        case ViewSlot::connectors: return QStringLiteral("03 CONN");
        case ViewSlot::terminal: return QStringLiteral("05 TERM");
        case ViewSlot::mixer: return QStringLiteral("06 MIXER");
        case ViewSlot::arrange: return QStringLiteral("07 ARRANGE");
        case ViewSlot::dispatchTail: return QStringLiteral("TELEMETRY");
        case ViewSlot::vendorSettings: return QStringLiteral("VAULT");
        case ViewSlot::pairing: return QStringLiteral("PAIR");
        case ViewSlot::specModal: return QStringLiteral("SPEC");
        case ViewSlot::auditLog: return QStringLiteral("AUDIT");
    }
    return {};
}

QWidget* createView(ViewSlot slot, VelkorCore* core, QWidget* parent) {
    auto it = factories().constFind(slot);
    if (it != factories().constEnd()) {
        // A factory that returns null falls through to the placeholder as well.
        if (QWidget* w = it.value()(core, parent)) return w;
    }
    auto* placeholder = new QWidget(parent);
    placeholder->setObjectName(QStringLiteral("placeholder:") + slotTitle(slot));
    auto* layout = new QVBoxLayout(placeholder);
    auto* label = new QLabel(slotTitle(slot), placeholder);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(ForgeTheme::tracked(ForgeTheme::mono(10, ForgeTheme::Weight::semibold), 1.5));
    // palette() returns a const reference, so the colour is changed in a copy and set back.
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, ForgeTheme::txGhost());
    label->setPalette(pal);
    layout->addWidget(label);
    return placeholder;
}

}  // namespace velkor::ui
