#pragma once

#include "desktop/password_dialog.h"

// The password dialog without its event loop: the entry the test typed is confirmed at once.
class TypedPasswordDialog : public PasswordDialog {
public:
    using PasswordDialog::PasswordDialog;
    QString entry;
    int exec() override {
        setPassword(entry);
        return QDialog::Accepted;
    }
};
