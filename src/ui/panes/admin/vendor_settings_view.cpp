/*
 * Takes a token for each of two vendors, hands it to the vault over the velkor.vault.set RPC and
 * reports only how that went. Typing calls refresh(), which enables SAVE; a click runs
 * saveToken(), which checks the token, sends it and blocks a second save of that section until the
 * reply comes. The reply is read by two free functions: one decides whether the token was
 * accepted, the other words the note about where it is stored. Each section's state is a member of
 * the view, so callbacks can refer to it by address while the view lives.
 */
#include "ui/panes/admin/vendor_settings_view.hpp"
#include "ui/kit/control_style.hpp"

#include "ui/panes/admin/admin_style.hpp"
#include "ui/kit/decorations.hpp"
#include "ui/kit/rack.hpp"
#include "ui/kit/theme.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

namespace velkor::ui::admin {

namespace {

// Overwrites a buffer that held a token before it is released.
void wipe(std::string& s) {
    // clear() alone only resets the length, so the characters are overwritten first.
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}
void wipe(QByteArray& b) {
    b.fill('\0');
    b.clear();
}
void wipe(QString& s) {
    s.fill(QChar(u'\0'));
    s.clear();
}

}  // namespace

bool vaultReplyAccepted(const QString& reply) {
    const QByteArray bytes = reply.toUtf8();
    // With exceptions turned off, malformed JSON gives a discarded value, which the next line
    // turns into false.
    auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto result = j.find("result");
    if (result == j.end() || !result->is_object()) return false;
    auto accepted = result->find("accepted");
    // The type is tested before get<bool>(), which throws on other types: "accepted": 1 or "true"
    // counts as not accepted.
    return accepted != result->end() && accepted->is_boolean() && accepted->get<bool>();
}

QString vaultNote(const std::optional<QString>& reply) {
    static const QString secretService = QStringLiteral("Stored via Secret Service (service VELKOR-VendorVault).");
    static const QString never = QStringLiteral(" Never displayed once saved.");
    if (!reply)
        return QStringLiteral("Stored via Secret Service (service VELKOR-VendorVault), or in an owner-only file in "
                              "the vault folder when no Secret Service answers.") +
               never;
    const QByteArray bytes = reply->toUtf8();
    const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // A reply that did not parse, or is not an object, takes the same path as one without "result"
    // and ends in the general note.
    const auto result = j.is_object() ? j.find("result") : j.end();
    if (result == j.end() || !result->is_object()) return vaultNote();
    const auto where = result->find("stored_in");
    const auto path = result->find("path");
    // Both keys are needed here: "file" without a string path matches neither named place and
    // falls through to the general note.
    if (where != result->end() && *where == "file" && path != result->end() && path->is_string())
        return QStringLiteral("Stored in the owner-only file %1 (no Secret Service answered).")
                   .arg(QString::fromStdString(path->get<std::string>())) +
               never;
    if (where != result->end() && *where == "secret_service") return secretService + never;
    return vaultNote();
}

VendorSettingsView::VendorSettingsView(VelkorCore* core, QWidget* parent) : QWidget(parent), core_(core) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    auto* title = new QLabel(QStringLiteral("SECURE VENDOR VAULT (BYOK)"), this);
    title->setFont(systemMono(14, true));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(css(ForgeTheme::bronze())));
    hint_ = new HintButton(QStringLiteral("vault"), core_->hintsEnabled(), this);
    header->addWidget(title);
    header->addWidget(hint_);
    header->addStretch(1);
    column->addLayout(header);
    connect(&core_->sessionStore(), &SessionStore::hintsEnabledChanged, this, [this] { hint_->setHintsEnabled(core_->hintsEnabled()); });

    deepseek_.vendorId = QStringLiteral("deepseek");
    rookwell_.vendorId = QStringLiteral("rookwell");
    column->addWidget(buildSection(deepseek_, QStringLiteral("DEEPSEEK API TOKEN (write-only)"), QStringLiteral("sk-...")));
    column->addWidget(buildSection(rookwell_, QStringLiteral("ROOKWELL BEARER TOKEN (write-only)"),
                                   QStringLiteral("rookwell-...")));
}

// Keeps the address of section in the signal handlers, so it must live as long as the widgets;
// both callers pass members of the view.
QWidget* VendorSettingsView::buildSection(Section& section, const QString& label, const QString& placeholder) {
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* caption = new QLabel(label, box);
    caption->setFont(ForgeTheme::monoFont());
    QColor bronze = ForgeTheme::bronze();
    bronze.setAlphaF(0.8);
    caption->setStyleSheet(QStringLiteral("color: %1;").arg(css(bronze)));
    column->addWidget(caption);

    section.field = new QLineEdit(box);
    kit::setPlaceholderColor(section.field);
    section.field->setEchoMode(QLineEdit::Password);
    section.field->setPlaceholderText(placeholder);
    section.field->setFont(ForgeTheme::monoFont());
    section.field->setFrame(false);
    // No undo history, no drag-out, no context menu copy: the token stays in the field alone.
    section.field->setContextMenuPolicy(Qt::NoContextMenu);
    section.field->setDragEnabled(false);
    section.field->setStyleSheet(QStringLiteral("QLineEdit { color: white; background: %1; border-radius: 4px; padding: 6px; }")
                                     .arg(css(ForgeTheme::charcoal())));
    column->addWidget(section.field);

    auto* note = new QLabel(vaultNote(), box);
    // The note can contain a path from the daemon's reply; plain text keeps markup in it from
    // being interpreted.
    note->setTextFormat(Qt::PlainText);
    section.note = note;
    note->setFont(systemMono(9, false));
    note->setWordWrap(true);
    // White at half strength (at 40 % it read 3.8:1 on the popover).
    note->setStyleSheet(QStringLiteral("color: rgba(255,255,255,128);"));
    column->addWidget(note);

    auto* row = new QHBoxLayout;
    section.save = new ForgeButton(QStringLiteral("SAVE"), box);
    section.status = new QLabel(box);
    section.status->setFont(systemMono(10, false));
    section.status->setTextFormat(Qt::PlainText);
    section.status->hide();
    row->addWidget(section.save);
    row->addStretch(1);
    row->addWidget(section.status);
    column->addLayout(row);

    Section* s = &section;
    connect(section.field, &QLineEdit::textChanged, this, [this, s] { refresh(*s); });
    connect(section.save, &QPushButton::clicked, this, [this, s] { saveToken(*s); });
    // The field is still empty, so this first pass leaves SAVE disabled.
    refresh(section);
    return box;
}

// Derives the whole look of a section from its saving flag, field text and status text; call it
// after changing the flag or the status, which announce nothing themselves.
void VendorSettingsView::refresh(Section& s) {
    s.save->setText(s.saving ? QStringLiteral("SAVING…") : QStringLiteral("SAVE"));
    s.save->setEnabled(!s.saving && !s.field->text().isEmpty());
    s.status->setVisible(!s.status->text().isEmpty());
    // The colour hangs on the wording: kSaved contains "SAVED", while kFailed ("SAVE FAILED") and
    // kTooShort do not.
    const bool saved = s.status->text().contains(QStringLiteral("SAVED"));
    s.status->setStyleSheet(QStringLiteral("color: %1;").arg(css(saved ? QColor(0x34, 0xC7, 0x59) : ForgeTheme::ember())));
}

void VendorSettingsView::saveToken(Section& s) {
    if (s.saving || s.field->text().isEmpty()) return;
    s.saving = true;
    s.status->clear();
    refresh(s);

    QString token = s.field->text();
    nlohmann::json params = {{"vendor_id", s.vendorId.toStdString()}};
    // The check gets UTF-8 bytes, not characters: four two-byte letters arrive as a view of size
    // 8.
    QByteArray tokenBytes = token.toUtf8();
    if (!util::plausible_credential(std::string_view(tokenBytes.constData(), static_cast<std::size_t>(tokenBytes.size())))) {
        wipe(tokenBytes);
        wipe(token);
        // The flag drops before clear(), whose textChanged signal already runs refresh(); the
        // later call picks up the new status text.
        s.saving = false;
        s.field->clear();
        s.status->setText(QString::fromLatin1(kTooShort));
        refresh(s);
        return;
    }
    params["token"] = std::string(tokenBytes.constData(), static_cast<std::size_t>(tokenBytes.size()));
    // A strict dump would throw on invalid UTF-8 and leave saving set; the replace handler
    // substitutes the bad bytes instead.
    std::string text = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    QString paramsText = QString::fromStdString(text);
    // get_ref reaches the string inside the JSON value itself, so that one is overwritten rather
    // than a copy.
    wipe(params["token"].get_ref<std::string&>());
    wipe(text);
    wipe(tokenBytes);
    wipe(token);

    QPointer<VendorSettingsView> self(this);
    Section* section = &s;
    core_->sendRpc(QStringLiteral("velkor.vault.set"), paramsText, [self, section](const QString& reply) {
        // section points into the view, so it may be touched only once self proves the view still
        // exists.
        if (!self) return;
        const bool ok = vaultReplyAccepted(reply);
        section->saving = false;
        section->field->clear();
        section->status->setText(QString::fromLatin1(ok ? kSaved : kFailed));
        // A failed save leaves the earlier note standing, as nothing new was stored.
        if (ok) section->note->setText(vaultNote(reply));
        self->refresh(*section);
    });
    wipe(paramsText);
}

}  // namespace velkor::ui::admin
