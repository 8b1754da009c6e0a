#pragma once

#include "desktop/prompts.h"

#include <QPointer>

class QMessageBox;
class QWidget;

// Makes a box wide enough that the window system shows its caption whole.
void fitCaption(QMessageBox &box);

// Message boxes and file dialogs of a window (QMessageBox and QFileDialog, modal to the window). Their nested event
// loop keeps ticks and received messages flowing while one is open, as the sessions expect.
class QtPrompts : public Prompts {
public:
    explicit QtPrompts(QWidget *parent = nullptr) : m_parent(parent) {}

protected:
    void show(const Box &box) override;
    bool ask(const Box &box) override;
    std::optional<QString> pickFile(const FileChoice &choice) override;
    void withdraw() override;

private:
    QWidget *m_parent;
    QPointer<QMessageBox> m_openQuestion;
};
