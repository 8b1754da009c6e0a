#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

// The password dialog of service mode. It only collects the entry; the main window compares `Passwort` with the
// service password after the dialog has closed. The entry stays in the edit and in `FPasswort` between openings, and
// closing the dialog any other way than by confirming leaves `FPasswort` at the last confirmed entry.
class PasswordDialog : public QDialog {
    Q_OBJECT
    Q_PROPERTY(QString Passwort READ Passwort WRITE setPasswort)

public:
    static constexpr int kClientWidth = 242;
    static constexpr int kClientHeight = 138;

    explicit PasswordDialog(QWidget *parent = nullptr);

    QString Passwort() const { return FPasswort; }
    void setPasswort(const QString &value) { FPasswort = value; }

    // A line telling how to set a service password, for when none is set and no entry can unlock.
    void setNoPasswordHintVisible(bool visible);
    static QString noPasswordHint();

    void Button_OKClick();
    // Enter confirms like "OK" and is taken (true); every other key is ordinary typing.
    bool Edit_PasswortKeyDown(int key);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QLineEdit *Edit_Passwort;
    QPushButton *Button_OK;
    QLabel *Label_NoPassword;
    QString FPasswort;
};
