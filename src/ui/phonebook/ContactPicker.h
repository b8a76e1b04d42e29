#pragma once

#include "ui/phonebook/PhonebookSplit.h"

#include <QList>
#include <QModelIndex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace tarnel {

class ContactOutlineModel;
class ContactStoreProvider;
class QVCorvantaContacts;
class QVKCorporateContacts;
class QVLocalContacts;
class QVXPhonebookManager;
class QVXUserProfile;

// The contact picker without a window: one phone number picked from the server phonebook, the corporate
// directory or the address book. Every source expands its people into their number rows; only a number row
// picks. The sources are filled when the services are handed over; the segments follow the account.
//
// Main thread only.
class ContactPicker : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        std::shared_ptr<const QVXUserProfile> userProfile;
        QPointer<QVXPhonebookManager> phonebookManager;
        QPointer<ContactStoreProvider> contactStoreProvider;
    };

    explicit ContactPicker(QObject *parent = nullptr);
    ~ContactPicker() override;

    void setSources(Sources sources);

    const QList<QVKPhonebookContactType> &requiredContactTypes() const { return m_types; }
    // The segmented control shows only with two sources or more.
    bool showsSegments() const { return m_types.size() > 1; }
    int selectedSegment() const { return m_selected; }
    QVKPhonebookContactType contactType() const { return m_types.value(m_selected); }
    // Another source: the search text is emptied and the source shown unfiltered.
    void selectSegment(int index);
    ContactOutlineModel *currentModel() const;

    QString searchText() const { return m_text; }
    // Typing filters the server phonebook and the address book; the corporate directory waits for Return.
    void setSearchText(const QString &text);
    // Return: the corporate search with the text while the corporate directory is shown; nothing else.
    void returnPressed();
    bool isSearchingCorporate() const;

    // A double-click or Enter on a row: a number row picks its number (numberPicked); any other row nothing.
    std::optional<QString> pick(const QModelIndex &index);

    QVCorvantaContacts *corvantaContacts() const { return m_corvanta; }
    QVKCorporateContacts *corporateContacts() const { return m_corporate; }
    QVLocalContacts *localContacts() const { return m_local; }

signals:
    void sourceChanged();
    void searchTextChanged(const QString &text);
    void corporateSearchingChanged(bool searching);
    void numberPicked(const QString &number);

private:
    Sources m_sources;
    QList<QVKPhonebookContactType> m_types;
    int m_selected = 0;
    QString m_text;
    QVCorvantaContacts *m_corvanta = nullptr;
    QVKCorporateContacts *m_corporate = nullptr;
    QVLocalContacts *m_local = nullptr;
};

} // namespace tarnel
