#pragma once

#include "ui/calls/InCallPaneContext.h"
#include "ui/calls/NumberEntry.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLineEdit;
class QPushButton;
class QToolButton;

namespace tarnel {

class CallListModel;
class NumberEntryWidget;
class PanePhonebook;

// The transfer pane's rules without a window: the number, the two transfer choices shown exactly while there
// is one, and what each does (both empty the field and close the pane). Main thread only.
class TransferPaneLogic : public NumberEntry
{
public:
    struct Sources {
        std::function<void(const QString &to)> blindTransfer;
        std::function<void(const QString &to)> consultingTransfer;
        std::function<void()> close;
    };
    explicit TransferPaneLogic(Sources sources = {}) : m_sources(std::move(sources)) {}
    void setSources(Sources sources) { m_sources = std::move(sources); }

    bool transferButtonsVisible() const { return hasNumber(); }
    void blindTransfer();
    void consultingTransfer();

private:
    void transfer(const std::function<void(const QString &)> &how);

    Sources m_sources;
};

// The in-call window's transfer pane: a number field (digits, "*", "#" only), the twelve keys, delete, the
// phonebook's contact picker, and the blind and consulting transfers, shown once there is a number; close
// folds the pane away.
class QVKTransferCallViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKTransferCallViewController(QWidget *parent = nullptr);
    // The calls it transfers and what the contact picker lists from.
    void setContext(const InCallPaneContext &context);
    TransferPaneLogic &logic() { return m_logic; }
    QLineEdit *numberField() const;
    QPushButton *blindTransferButton() const { return m_blind; }
    QPushButton *consultingTransferButton() const { return m_consulting; }
    QPushButton *deleteButton() const;
    QPushButton *closeButton() const { return m_close; }
    QToolButton *phonebookButton() const;
    PanePhonebook *phonebook() const { return m_phonebook; }
    QPushButton *keyButton(QChar key) const;

signals:
    void closeRequested();

private:
    void render();

    TransferPaneLogic m_logic;
    QPointer<CallListModel> m_calls;
    PanePhonebook *m_phonebook = nullptr;
    NumberEntryWidget *m_number = nullptr;
    QPushButton *m_blind = nullptr;
    QPushButton *m_consulting = nullptr;
    QPushButton *m_close = nullptr;
};

} // namespace tarnel
