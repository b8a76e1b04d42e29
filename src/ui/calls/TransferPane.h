#pragma once

#include "ui/common/ScreenServices.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLineEdit;
class QPushButton;
class QToolButton;

namespace tarnel {

class CallListModel;
class PanePhonebook;

// The transfer pane's rules without a window: the number, the two transfer choices shown exactly while there
// is one, and what each does (both empty the field and close the pane). Main thread only.
class TransferPaneLogic
{
public:
    struct Sources {
        std::function<void(const QString &to)> blindTransfer;
        std::function<void(const QString &to)> consultingTransfer;
        std::function<void()> close;
    };
    explicit TransferPaneLogic(Sources sources = {}) : m_sources(std::move(sources)) {}
    void setSources(Sources sources) { m_sources = std::move(sources); }

    QString text() const { return m_text; }
    bool transferButtonsVisible() const { return !m_text.isEmpty(); }
    void setText(const QString &text) { m_text = text; }
    void appendKey(const QString &key) { m_text += key; }
    void deleteLast();
    // A picked number replaces the field (an empty one changes nothing); nothing is transferred yet.
    void pickNumber(const QString &number);
    void blindTransfer();
    void consultingTransfer();

private:
    void transfer(const std::function<void(const QString &)> &how);

    Sources m_sources;
    QString m_text;
};

// The in-call window's transfer pane: a number field (digits, "*", "#" only), the twelve keys, delete, the
// phonebook's contact picker, and the blind and consulting transfers, shown once there is a number; close
// folds the pane away.
class QVKTransferCallViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKTransferCallViewController(QWidget *parent = nullptr);
    void setCalls(CallListModel *calls);
    // What the contact picker lists from.
    void setServices(const SessionServices &services);
    TransferPaneLogic &logic() { return m_logic; }
    QLineEdit *numberField() const { return m_field; }
    QPushButton *blindTransferButton() const { return m_blind; }
    QPushButton *consultingTransferButton() const { return m_consulting; }
    QPushButton *deleteButton() const { return m_delete; }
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
    QLineEdit *m_field = nullptr;
    QPushButton *m_blind = nullptr;
    QPushButton *m_consulting = nullptr;
    QPushButton *m_delete = nullptr;
    QPushButton *m_close = nullptr;
    QList<QPushButton *> m_keys;
};

} // namespace tarnel
