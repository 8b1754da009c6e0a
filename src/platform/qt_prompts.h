#pragma once

#include "platform/prompts.h"

class QWidget;

// Message boxes of a window (QMessageBox, modal to the window). Their nested event loop keeps ticks and received
// messages flowing while a box is open, as the logic expects.
class QtPrompts : public Prompts {
public:
    explicit QtPrompts(QWidget *parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget *parent) { m_parent = parent; }

    void messageBox(const QString &text) override;
    void errorBox(const QString &text) override;
    void captionedBox(const QString &text, const QString &caption, Icon icon) override;
    void warningDialog(const QString &text) override;
    void unhandledError(const QString &text) override;
    void pause(int milliseconds) override;
    void processPendingEventsOnce() override;

private:
    QWidget *m_parent;
};
