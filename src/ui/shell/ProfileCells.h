/*
 * Declares the saved-profile table's cell widgets and, for three of them, the delegate interface
 * each cell reports to. Every delegate interface derives from `DelegateTarget`, and every cell
 * with a delegate keeps it in a `WeakDelegate`, so a cell can outlive its delegate. Each cell
 * exposes its control through an accessor so the table can set its text or checked state.
 */
#pragma once

#include "ui/common/WeakDelegate.h"

#include <QWidget>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tarnel {

// The cells of the saved-profile table. Each reports its control to an optional delegate; without one it does
// nothing. `row` is the table row the cell stands in.

class QVSecureTableCellView : public QWidget
{
    Q_OBJECT

public:
    explicit QVSecureTableCellView(QWidget *parent = nullptr);
    // The table writes the mask text here; the field itself stays read-only.
    QLineEdit *secureTextField() const { return m_field; }

private:
    QLineEdit *m_field;
};

class QVCheckBoxTableCellView;
class QVCheckBoxTableCellViewDelegate : public DelegateTarget
{
public:
    // Called with the box's state after every toggle, including one made in code once a delegate
    // is set.
    virtual void checkBoxTableCellViewDidChangeState(QVCheckBoxTableCellView *cell, bool on) = 0;
};

class QVCheckBoxTableCellView : public QWidget
{
    Q_OBJECT

public:
    explicit QVCheckBoxTableCellView(QWidget *parent = nullptr);
    QCheckBox *checkBox() const { return m_box; }
    // The delegate is held weakly; setting it after `setChecked` keeps that initial check from
    // being reported.
    void setDelegate(QVCheckBoxTableCellViewDelegate *d) { m_delegate = d; }
    // Public so the toggled signal can reach it; it only forwards to the delegate.
    void checkBoxValueDidChange();

private:
    QCheckBox *m_box;
    WeakDelegate<QVCheckBoxTableCellViewDelegate> m_delegate;
};

class QVEditAndDeleteTableCellView;
class QVEditAndDeleteTableCellViewDelegate : public DelegateTarget
{
public:
    // Both callbacks pass the cell, so the delegate can find the row from the cell.
    virtual void editAndDeleteTableCellViewDidTapEdit(QVEditAndDeleteTableCellView *cell) = 0;
    virtual void editAndDeleteTableCellViewDidTapDelete(QVEditAndDeleteTableCellView *cell) = 0;
};

class QVEditAndDeleteTableCellView : public QWidget
{
    Q_OBJECT

public:
    explicit QVEditAndDeleteTableCellView(QWidget *parent = nullptr);
    void setDelegate(QVEditAndDeleteTableCellViewDelegate *d) { m_delegate = d; }
    QPushButton *editButton() const { return m_edit; }
    QPushButton *deleteButton() const { return m_delete; }
    void editButtonDidTap();
    void deleteButtonDidTap();

private:
    QPushButton *m_edit;
    QPushButton *m_delete;
    WeakDelegate<QVEditAndDeleteTableCellViewDelegate> m_delegate;
};

class QVImageButtonTableCellViewDelegate : public DelegateTarget
{
public:
    // Receives the clicked button rather than the cell.
    virtual void imageButtonTableCellViewDidClick(QPushButton *button) = 0;
};

class QVImageButtonTableCellView : public QWidget
{
    Q_OBJECT

public:
    explicit QVImageButtonTableCellView(QWidget *parent = nullptr);
    QPushButton *button() const { return m_button; }
    void setDelegate(QVImageButtonTableCellViewDelegate *d) { m_delegate = d; }
    void imageButtonDidClick();

private:
    QPushButton *m_button;
    WeakDelegate<QVImageButtonTableCellViewDelegate> m_delegate;
};

} // namespace tarnel
