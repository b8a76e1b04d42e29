#pragma once

#include "ui/calls/KeypadSidePane.h"
#include "ui/calls/NumberEntry.h"

#include <QString>

#include <functional>

class QPushButton;

namespace tarnel {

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
class QVKTransferCallViewController : public KeypadSidePane
{
    Q_OBJECT
public:
    explicit QVKTransferCallViewController(QWidget *parent = nullptr);
    // The calls it transfers and what the contact picker lists from.
    void setContext(const InCallPaneContext &context);
    TransferPaneLogic &logic() { return m_logic; }
    QPushButton *blindTransferButton() const { return m_blind; }
    QPushButton *consultingTransferButton() const { return m_consulting; }

private:
    void render();

    TransferPaneLogic m_logic;
    QPushButton *m_blind = nullptr;
    QPushButton *m_consulting = nullptr;
};

} // namespace tarnel
