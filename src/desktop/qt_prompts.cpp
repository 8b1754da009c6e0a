#include "desktop/qt_prompts.h"

#include <QMessageBox>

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

void QtPrompts::show(const Box &box) {
    QMessageBox dialog(toQt(box.icon), box.caption, box.text, QMessageBox::Ok, m_parent);
    dialog.setObjectName(QStringLiteral("MessageBox"));
    // Texts from the beacon or a file are shown as they are: no markup, no pictures.
    dialog.setTextFormat(Qt::PlainText);
    dialog.exec();
}
