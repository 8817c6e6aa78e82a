// The Operations IDE window with the panes the application registers, at 1100 x 600, 1366 x 768
// and 1600 x 1000, in every workspace: nothing is cut. Every shown widget lies inside its parent
// (a scroll area's content excepted: it scrolls), siblings laid out side by side do not overlap,
// and a one-line label's text fits its width or is cut with an ellipsis. Screenshots of every
// case go to <build>/screenshots/window-<width>x<height>-<workspace>.png.
#include "support/ui/core_state.hpp"
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QDateTime>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <cmath>

#include "ui/shell/command_bar.hpp"
#include "ui/shell/main_container.hpp"
#include "ui/kit/paint.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/rack_button.hpp"
#include "ui/kit/pane_set.hpp"
#include "ui/model/model.hpp"
#include "support/ui/fake_bridge.hpp"
#include "ui/panes/admin/register_panes.hpp"
#include "ui/panes/ops/register_panes.hpp"

namespace velkor::ui {
namespace {

QString path(const QWidget* w) {
    QStringList parts;
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        QString name = QString::fromLatin1(p->metaObject()->className());
        if (!p->objectName().isEmpty()) name += "#" + p->objectName();
        if (auto* l = qobject_cast<const QLabel*>(p); l && !l->text().isEmpty()) name += "\"" + l->text().left(24) + "\"";
        parts.prepend(name);
        if (p->isWindow() || p->objectName().startsWith(QLatin1String("pane:"))) break;
    }
    return parts.join(" > ");
}

bool isScrollViewport(const QWidget* w) {
    auto* area = w->parentWidget() ? qobject_cast<const QAbstractScrollArea*>(w->parentWidget()) : nullptr;
    return area && area->viewport() == w;
}

bool laidOutBy(const QLayout* layout, const QWidget* w) {
    if (!layout) return false;
    return layout->indexOf(const_cast<QWidget*>(w)) >= 0;
}

// The layout (of `parent`, at any depth of nested layouts) that holds `w` directly.
const QLayout* holder(const QLayout* layout, const QWidget* w) {
    if (!layout) return nullptr;
    if (laidOutBy(layout, w)) return layout;
    for (int i = 0; i < layout->count(); ++i)
        if (const QLayout* inner = layout->itemAt(i)->layout())
            if (const QLayout* found = holder(inner, w)) return found;
    return nullptr;
}

// Everything on screen that is cut, as readable lines.
QStringList cuts(const QWidget* root) {
    QStringList out;
    const QList<QWidget*> all = root->findChildren<QWidget*>();
    for (const QWidget* w : all) {
        if (!w->isVisible() || w->isWindow()) continue;
        const QWidget* parent = w->parentWidget();
        if (!parent || isScrollViewport(parent)) continue;
        const QRect g = w->geometry();
        if (!parent->rect().contains(g))
            out << QStringLiteral("outside its parent (%1,%2 %3x%4 in %5x%6): %7")
                       .arg(g.x())
                       .arg(g.y())
                       .arg(g.width())
                       .arg(g.height())
                       .arg(parent->width())
                       .arg(parent->height())
                       .arg(path(w));
        if (auto* label = qobject_cast<const QLabel*>(w);
            label && !label->wordWrap() && !dynamic_cast<const kit::ElidedLabel*>(label) && label->pixmap().isNull() &&
            !label->text().isEmpty() && label->textFormat() != Qt::RichText) {
            const int need = label->fontMetrics().horizontalAdvance(label->text().split('\n').first()) +
                             label->contentsMargins().left() + label->contentsMargins().right() + 2 * label->margin() +
                             2 * label->indent() * (label->indent() > 0);
            if (need > label->width() + 1)
                out << QStringLiteral("text cut (%1 of %2 px): %3").arg(label->width()).arg(need).arg(path(w));
        }
    }
    // Side-by-side siblings of one box or grid layout do not overlap.
    for (const QWidget* a : all) {
        if (!a->isVisible() || a->isWindow() || !a->parentWidget()) continue;
        const QLayout* la = holder(a->parentWidget()->layout(), a);
        if (!la || !(qobject_cast<const QBoxLayout*>(la) || qobject_cast<const QGridLayout*>(la))) continue;
        for (int i = 0; i < la->count(); ++i) {
            const QWidget* b = la->itemAt(i)->widget();
            if (!b || b <= a || !b->isVisible() || b->parentWidget() != a->parentWidget()) continue;
            if (a->geometry().intersects(b->geometry()))
                out << QStringLiteral("overlaps a sibling: %1 and %2").arg(path(a), path(b));
        }
    }
    return out;
}

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
    return ForgeTheme::contrastRatio(a, b);
}

// Every text that is shown and enabled, read against what lies under it on the picture of the
// window: at least 4.5:1, or 3:1 for large text (24 pixels, or 18.7 bold). Texts a widget draws
// itself elsewhere (list rows, the timeline) are checked from the palette by the theme's tests.
QStringList unreadable(QWidget* root) {
    const QImage shot = root->grab().toImage();
    QStringList out;
    auto pixel = [&](const QWidget* w, QPoint at) {
        const QPoint p = w->mapTo(root, at);
        return shot.rect().contains(p) ? shot.pixelColor(p) : QColor();
    };
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled() || w->isWindow() || w->width() < 4 || w->height() < 4) continue;
        QColor text;
        QColor under;
        QString what;
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty() && label->pixmap().isNull()) {
            label->ensurePolished();
            text = label->palette().color(QPalette::WindowText);
            // Of the two top corners, the one further from the text's colour is background.
            const QColor a = pixel(label, {0, 0});
            const QColor b = pixel(label, {label->width() - 1, 0});
            under = contrast(a, text) > contrast(b, text) ? a : b;
            what = label->text().left(40);
        } else if (auto* button = qobject_cast<RackButton*>(w)) {
            text = button->currentColors().text;
            under = pixel(button, {3, button->height() / 2});
            what = button->caption();
        } else if (auto* chip = qobject_cast<RackChip*>(w)) {
            text = ForgeTheme::color(chip->tone());
            under = pixel(chip, {3, chip->height() / 2});
            what = chip->accessibleName();
        } else if (auto* edit = qobject_cast<QLineEdit*>(w); edit && edit->text().isEmpty() && !edit->placeholderText().isEmpty()) {
            edit->ensurePolished();
            text = edit->palette().color(QPalette::PlaceholderText);
            under = pixel(edit, {edit->width() - 3, edit->height() / 2});
            what = edit->placeholderText();
        } else {
            continue;
        }
        if (!under.isValid()) continue;
        // A translucent text colour is seen blended with what lies beneath it.
        const double a = text.alphaF();
        text = QColor::fromRgbF(static_cast<float>(text.redF() * a + under.redF() * (1 - a)),
                                static_cast<float>(text.greenF() * a + under.greenF() * (1 - a)),
                                static_cast<float>(text.blueF() * a + under.blueF() * (1 - a)));
        const QFontInfo font(w->font());
        const bool large = font.pixelSize() >= 24 || (font.pixelSize() >= 19 && font.bold());
        const double ratio = contrast(text, under);
        if (ratio < (large ? 3.0 : 4.5))
            out << QStringLiteral("%1:1 %2 on %3: \"%4\" (%5)")
                       .arg(ratio, 0, 'f', 2)
                       .arg(text.name(), under.name(), what, path(w));
    }
    out.removeDuplicates();
    return out;
}

class WindowFit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ops::registerOpsPanes();
        admin::registerAdminPanes();
    }
    WindowFit() {
        VelkorCore::Options o;
        o.connectOnStart = false;
        o.dbPath = dir.filePath("audit.db");
        o.settingsFile = dir.filePath("settings.ini");
        core = std::make_unique<VelkorCore>(bridge, o);
    }
    ~WindowFit() override {
        bridge->close();
        QApplication::processEvents();
    }
    QTemporaryDir dir;
    std::shared_ptr<testing::FakeBridge> bridge = std::make_shared<testing::FakeBridge>();
    std::unique_ptr<VelkorCore> core;
};

// Every workspace at the three sizes, with hints off and on; `tag` names the screenshots.
void checkEveryWorkspace(VelkorCore* core, const QString& label, std::initializer_list<bool> hintModes) {
    const QString shots = QStringLiteral(VELKOR_SCREENSHOT_DIR);
    QDir().mkpath(shots);
    const QSize sizes[] = {{1100, 600}, {1366, 768}, {1600, 1000}};
    for (bool hints : hintModes) {
        core->setHintsEnabled(hints);
        for (const QSize size : sizes) {
            std::vector<std::pair<QString, std::optional<Workspace>>> cases{{QStringLiteral("default"), std::nullopt}};
            for (Workspace w : Workspaces::allCases) cases.emplace_back(Workspaces::rawValue(w), w);
            for (const auto& [name, workspace] : cases) {
                MainContainerView view(core);
                if (workspace) view.applyWorkspace(*workspace);
                view.resize(size);
                view.show();
                for (int i = 0; i < 5; ++i) QApplication::processEvents();
                const QString tag = QStringLiteral("%1x%2-%3%4%5")
                                        .arg(size.width())
                                        .arg(size.height())
                                        .arg(name, hints ? QStringLiteral("-hints") : QString(), label);
                EXPECT_EQ(view.size(), size) << tag.toStdString();
                view.grab().save(shots + QStringLiteral("/window-") + tag + QStringLiteral(".png"));
                const QStringList found = cuts(&view);
                EXPECT_TRUE(found.isEmpty()) << tag.toStdString() << ":\n  " << found.join("\n  ").toStdString();
                const QStringList faint = unreadable(&view);
                EXPECT_TRUE(faint.isEmpty()) << tag.toStdString() << ", too faint to read:\n  "
                                             << faint.join("\n  ").toStdString();
            }
        }
    }
}

TEST_F(WindowFit, NothingIsCutAtThreeScreenSizesInEveryWorkspace) { checkEveryWorkspace(core.get(), {}, {false, true}); }

// The same with long and live content: a vendor with a long name, a track with both grants
// counting down, a connector with a 620-character address and a long name, a busy wire log.
TEST_F(WindowFit, LongAndLiveContentIsNotCutEither) {
    std::vector<MixerVendorModel> vendors;
    for (const char* name : {"Google Antigravity", "DeepSeek", "Rookwell Router Gateway"}) {
        MixerVendorModel v;
        v.vendorId = QString::fromLatin1(name).toLower().replace(' ', '-').toStdString();
        v.displayName = name;
        vendors.push_back(v);
    }
    velkor::ui::testing::stateOf(core).setMixerVendors(vendors);
    const std::string soon = QDateTime::currentDateTimeUtc().addSecs(3500).toString(Qt::ISODate).toStdString();
    TrackModel track;
    track.trackId = "t1";
    track.name = "Nightly release train for the whole monorepo";
    track.vendorId = "google-antigravity";
    track.armed = true;
    track.grant = GrantModel{"g", 3, 1, soon};
    track.autonomyArmed = true;
    track.autonomy = GrantModel{"h", 12, 10, soon};
    velkor::ui::testing::stateOf(core).setTracks({track});
    velkor::ui::testing::stateOf(core).setConnectorsJson(QString::fromStdString(
        nlohmann::json::array(
            {{{"connector_id", "gh"},
              {"name", std::string(90, 'N')},
              {"kind", "github"},
              {"base_url", "https://connectors.example/" + std::string(593, 'a')},
              {"health", "healthy"},
              {"checked_ts", "2024-05-01T10:20:30.123456+00:00"}}})
            .dump()));
    WireList wire;
    for (int i = 0; i < 12; ++i) {
        WireEntryPayload e;
        e.method = "velkor.llm.send";
        e.status = i % 3 ? "completed" : "aborted";
        e.ms = 1840 + i;
        e.usageIn = 112;
        e.usageOut = 356;
        e.vendorId = "google-antigravity";
        wire.push_back(e);
    }
    velkor::ui::testing::stateOf(core).setWireLog(wire);
    checkEveryWorkspace(core.get(), QStringLiteral("-live"), {true});
}

}  // namespace
}  // namespace velkor::ui
