#include "ui/common/PlainText.h"

#include <QLabel>
#include <QMessageBox>

namespace tarnel::PlainText {

QString toolTip(const QString &text)
{
    if (text.isEmpty())
        return text;
    // Written as rich text on purpose: escaped, a tooltip cannot take any of it for markup, and a text that
    // merely looks plain ("a < b") is not guessed either way.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>").arg(text.toHtmlEscaped());
}

void keepPlain(QMessageBox *box)
{
    if (!box)
        return;
    box->setTextFormat(Qt::PlainText);
    // The informative text has a label of its own that QMessageBox never gives the box's format.
    for (QLabel *label : box->findChildren<QLabel *>()) {
        if (label->pixmap().isNull()) {
            label->setTextFormat(Qt::PlainText);
            label->setOpenExternalLinks(false);
        }
    }
}

} // namespace tarnel::PlainText
