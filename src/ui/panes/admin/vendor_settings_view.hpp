// Write-only entry of the two vendor tokens (DeepSeek and the Rookwell router). A token goes to
// the daemon's vault and is never read back, shown or kept: the field is emptied after every save
// attempt and only a short status text stays.
#pragma once

#include <optional>

#include "ui/model/model.hpp"

#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velkor::ui {
class HintButton;
}

namespace velkor::ui::admin {

// Whether a vault.set reply says the token was stored: {"result": {"accepted": true}} exactly.
bool vaultReplyAccepted(const QString& reply);
// The note under a token field: before a save, where tokens go; after an accepted save, where the
// daemon says this one went (the Secret Service, or the owner-only file it names).
QString vaultNote(const std::optional<QString>& reply = std::nullopt);

class VendorSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit VendorSettingsView(VelkorCore* core, QWidget* parent = nullptr);

    // One vendor's row and its little state machine.
    struct Section {
        QString vendorId;
        QLineEdit* field = nullptr;
        QPushButton* save = nullptr;
        QLabel* status = nullptr;
        QLabel* note = nullptr;
        bool saving = false;
    };
    const Section& deepseek() const { return deepseek_; }
    const Section& rookwell() const { return rookwell_; }
    HintButton* hintButton() const { return hint_; }

    static constexpr const char* kSaved = "VAULT: TOKEN SAVED";
    static constexpr const char* kFailed = "VAULT: SAVE FAILED";
    // A token too short to be a credential is not sent at all.
    static constexpr const char* kTooShort = "VAULT: TOKEN TOO SHORT (AT LEAST 8 BYTES, NOT ONLY SPACES)";

private:
    QWidget* buildSection(Section& section, const QString& label, const QString& placeholder);
    void saveToken(Section& section);
    void refresh(Section& section);

    VelkorCore* core_;
    HintButton* hint_;
    Section deepseek_;
    Section rookwell_;
};

}  // namespace velkor::ui::admin
