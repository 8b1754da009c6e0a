/*
 * Shows prompts as Qt dialogs that live on the stack and last only as long as their exec() call.
 * Message boxes and questions go through the same preparation of text format, detail and caption
 * width. While a question is open, m_openQuestion points to it, so that a withdrawal arriving
 * through the nested event loop can end it as No.
 */
#include "desktop/qt_prompts.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace {

QMessageBox::Icon toQt(Prompts::Icon icon) {
    switch (icon) {
    case Prompts::Icon::Error:
        return QMessageBox::Critical;
    case Prompts::Icon::Warning:
        return QMessageBox::Warning;
    case Prompts::Icon::Information:
        return QMessageBox::Information;
    case Prompts::Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

// A caption 200 pixels wide asks for 200 * 5 / 4 + 120 = 370 pixels.
void fitCaption(QMessageBox &box) {
    // A short text makes a narrow box, whose caption the window system cuts. The title bar's buttons and margins
    // take about 120 pixels beside the caption.
    const int wanted = box.fontMetrics().horizontalAdvance(box.windowTitle()) * 5 / 4 + 120;
    // The message box takes its size from its grid, so a spacer of no height across all columns of
    // a new last row forces the width.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

namespace {

void prepare(QMessageBox &dialog, const Prompts::Box &box) {
    dialog.setObjectName(QStringLiteral("MessageBox"));
    // Texts from the beacon or a file are shown as they are: no markup, no pictures.
    dialog.setTextFormat(Qt::PlainText);
    if (!box.detail.isEmpty())
        dialog.setInformativeText(box.detail);
    // Comes after the detail, whose label also changes the grid that the spacer is added to.
    fitCaption(dialog);
}

} // namespace

void QtPrompts::show(const Box &box) {
    QMessageBox dialog(toQt(box.icon), box.caption, box.text, QMessageBox::Ok, m_parent);
    prepare(dialog, box);
    dialog.exec();
}

bool QtPrompts::ask(const Box &box) {
    QMessageBox dialog(toQt(box.icon), box.caption, box.text, QMessageBox::Yes | QMessageBox::No, m_parent);
    prepare(dialog, box);
    dialog.setDefaultButton(QMessageBox::No);
    dialog.setEscapeButton(QMessageBox::No);
    m_openQuestion = &dialog;
    const bool yes = dialog.exec() == QMessageBox::Yes;
    // From here on a late withdrawal finds no question and does nothing.
    m_openQuestion.clear();
    return yes;
}

// done() makes the exec() in ask() return No, so the asker gets false as if the user had declined.
void QtPrompts::withdraw() {
    if (m_openQuestion)
        m_openQuestion->done(QMessageBox::No);
}

std::optional<QString> QtPrompts::pickFile(const FileChoice &choice) {
    QFileDialog dialog(m_parent, choice.caption, choice.folder, choice.filter);
    dialog.setObjectName(QStringLiteral("FileDialog"));
    switch (choice.mode) {
    case FileChoice::Mode::OpenExisting:
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        break;
    case FileChoice::Mode::OpenAny:
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::AnyFile);
        break;
    case FileChoice::Mode::Save:
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        break;
    }
    if (!choice.defaultSuffix.isEmpty())
        dialog.setDefaultSuffix(choice.defaultSuffix);
    if (!choice.suggestedName.isEmpty())
        dialog.selectFile(choice.suggestedName);
    dialog.setSizeGripEnabled(true);
    // Cancelling and accepting without a file both give nothing.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}
