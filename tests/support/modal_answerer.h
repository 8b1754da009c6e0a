#pragma once

// Answers the modal boxes and dialogs a window opens during a test: every few milliseconds it looks for the active
// modal widget, records a QMessageBox's caption and text and presses its OK button, or hands any other dialog to a
// callback (type a password, pick a file). Works on the offscreen platform.

#include <QApplication>
#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>
#include <QTimer>

#include <functional>

class ModalAnswerer : public QObject {
public:
    struct Box {
        QString caption;
        QString text;
        QMessageBox::Icon icon;
        Qt::TextFormat format;
        QString detail = {};
    };

    ModalAnswerer() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }

    // A question (a box with this button) is answered with it; other boxes are closed with OK.
    void answerQuestionsWith(QMessageBox::StandardButton button) { m_questionAnswer = button; }

    // Called for a modal dialog that is not a message box; it must close the dialog.
    void setDialogHandler(std::function<void(QDialog *)> handler) { m_dialog = std::move(handler); }

    QList<Box> boxes;
    QStringList texts() const {
        QStringList list;
        for (const Box &b : boxes)
            list.append(b.text);
        return list;
    }

private:
    void poll() {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes.append({box->windowTitle(), box->text(), box->icon(), box->textFormat(), box->informativeText()});
            if (QAbstractButton *answer = box->button(m_questionAnswer))
                answer->click();
            else
                box->done(QMessageBox::Ok);
        } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
            if (m_dialog)
                m_dialog(dialog);
        }
    }

    QTimer m_timer;
    QMessageBox::StandardButton m_questionAnswer = QMessageBox::NoButton;
    std::function<void(QDialog *)> m_dialog;
};
