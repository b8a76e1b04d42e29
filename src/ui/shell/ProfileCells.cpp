/*
 * Builds the widgets that sit in the saved-profile table's cells: a masked password field, a
 * centred default check box, edit and delete buttons, and a flat image button. Each cell wires its
 * Qt control to a small handler that forwards the event to the cell's delegate through a weak
 * delegate pointer, so a missing or gone delegate makes the event a no-op.
 */
#include "ui/shell/ProfileCells.h"

#include "foundation/Localization.h"
#include "ui/common/Theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

namespace tarnel {

namespace {

// Every cell uses the same horizontal layout, with 4-pixel side margins and no vertical margin,
// installed on the cell itself.
QHBoxLayout *cellLayout(QWidget *cell)
{
    auto *layout = new QHBoxLayout(cell);
    layout->setContentsMargins(4, 0, 4, 0);
    return layout;
}

} // namespace

QVSecureTableCellView::QVSecureTableCellView(QWidget *parent) : QWidget(parent), m_field(new QLineEdit)
{
    // The field only displays a mask: it is read-only, takes no focus, and lets mouse events
    // through to the table row beneath.
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setReadOnly(true);
    m_field->setFrame(false);
    m_field->setFocusPolicy(Qt::NoFocus);
    m_field->setAttribute(Qt::WA_TransparentForMouseEvents);
    cellLayout(this)->addWidget(m_field);
    // A line edit sizes itself by letters; the dots of a masked password are wider, so the field (and with it
    // the column) is made wide enough for all of them, beside the edit's own inner margin of 2 on each side.
    connect(m_field, &QLineEdit::textChanged, this, [this] {
        const QMargins margins = m_field->textMargins();
        // Example: dots measuring 60 pixels, with zero text margins, give a minimum width of 60 +
        // 0 + 0 + 4 + 1 = 65.
        m_field->setMinimumWidth(m_field->fontMetrics().horizontalAdvance(m_field->displayText()) + margins.left()
                                 + margins.right() + 2 * 2 + 1);
    });
}

QVCheckBoxTableCellView::QVCheckBoxTableCellView(QWidget *parent) : QWidget(parent), m_box(new QCheckBox)
{
    m_box->setAccessibleName(
        localizedString(QStringLiteral("com.corvanta.tarnel.profile.tableColumnName.defaultUser")));
    auto *layout = cellLayout(this);
    // A stretch on both sides centres the check box in its column.
    layout->addStretch(1);
    layout->addWidget(m_box);
    layout->addStretch(1);
    // On toggled, not clicked: a screen reader's Toggle checks a box without a click.
    connect(m_box, &QCheckBox::toggled, this, &QVCheckBoxTableCellView::checkBoxValueDidChange);
}

void QVCheckBoxTableCellView::checkBoxValueDidChange()
{
    // The check box's current state is reported, not the toggle direction.
    if (auto *d = m_delegate.get())
        d->checkBoxTableCellViewDidChangeState(this, m_box->isChecked());
}

QVEditAndDeleteTableCellView::QVEditAndDeleteTableCellView(QWidget *parent)
    : QWidget(parent), m_edit(new QPushButton), m_delete(new QPushButton)
{
    m_edit->setText(localizedString(QStringLiteral("com.corvanta.tarnel.profile.edit")));
    m_edit->setIcon(Theme::themed(QStringLiteral("document-edit")));
    m_delete->setText(localizedString(QStringLiteral("com.corvanta.tarnel.phonebook.deleteContact.delete")));
    m_delete->setIcon(Theme::themed(QStringLiteral("edit-delete")));
    auto *layout = cellLayout(this);
    layout->addWidget(m_edit);
    layout->addWidget(m_delete);
    connect(m_edit, &QPushButton::clicked, this, &QVEditAndDeleteTableCellView::editButtonDidTap);
    connect(m_delete, &QPushButton::clicked, this, &QVEditAndDeleteTableCellView::deleteButtonDidTap);
}

void QVEditAndDeleteTableCellView::editButtonDidTap()
{
    if (auto *d = m_delegate.get())
        d->editAndDeleteTableCellViewDidTapEdit(this);
}

void QVEditAndDeleteTableCellView::deleteButtonDidTap()
{
    if (auto *d = m_delegate.get())
        d->editAndDeleteTableCellViewDidTapDelete(this);
}

QVImageButtonTableCellView::QVImageButtonTableCellView(QWidget *parent) : QWidget(parent), m_button(new QPushButton)
{
    m_button->setFlat(true);
    cellLayout(this)->addWidget(m_button);
    connect(m_button, &QPushButton::clicked, this, &QVImageButtonTableCellView::imageButtonDidClick);
}

void QVImageButtonTableCellView::imageButtonDidClick()
{
    // This delegate receives the button itself, not the cell as the other cells pass.
    if (auto *d = m_delegate.get())
        d->imageButtonTableCellViewDidClick(m_button);
}

} // namespace tarnel
