/*
 * A windowless picker that keeps one contact model per source and exposes the one the selected
 * segment names. setSources takes the services, rebuilds the segment list from the profile,
 * replaces the corporate model when the account token changes, reloads the other two and returns
 * to segment 0. Typed text filters the corvanta and local models at once. The corporate model is
 * searched only on returnPressed, and corporateSearchingChanged follows its loading. pick accepts
 * only number rows of the current model and emits numberPicked.
 */
#include "ui/phonebook/ContactPicker.h"

#include "account/QVXUserProfile.h"
#include "directory/ContactStoreLookup.h"
#include "directory/DirectoryEvents.h"
#include "directory/ContactStoreProvider.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVKCorporateContacts.h"
#include "directory/QVLocalContacts.h"

namespace tarnel {

// phonebookContactTypes(nullptr) gives only the local type, so until setSources runs the single
// segment is the address book.
ContactPicker::ContactPicker(QObject *parent)
    : QObject(parent), m_types(phonebookContactTypes(nullptr)), m_corvanta(new QVCorvantaContacts(this)),
      m_corporate(new QVKCorporateContacts(QString(), this)), m_local(new QVLocalContacts(this))
{
    // Expansion gives each person row its number rows, which are the only rows pick accepts.
    m_corvanta->setShouldExpandPhoneNumber(true);
    m_corporate->setShouldExpandPhoneNumber(true);
    m_local->setShouldExpandPhoneNumber(true);
    // The address book loads after the window shows; the picker follows its loads.
    connect(new DirectoryEvents(this), &DirectoryEvents::localContactsFetched, this,
            [this] { m_local->reloadLocalContacts(); });
}

ContactPicker::~ContactPicker() = default;

void ContactPicker::setSources(Sources sources)
{
    m_sources = std::move(sources);
    const QVXUserProfile *profile = m_sources.userProfile.get();
    m_types = phonebookContactTypes(profile);
    m_corvanta->setPhonebookManager(m_sources.phonebookManager);
    m_corvanta->reloadPhonebookRecordsInBackground();
    const QString token = profile ? profile->networkToken() : QString();
    // The corporate model is tied to a token, so a new token means a new model; it gets the same
    // expansion the constructor set.
    if (m_corporate->token() != token) {
        auto *corporate = new QVKCorporateContacts(token, this);
        corporate->setShouldExpandPhoneNumber(true);
        // After the swap the old model is in the local variable and is deleted from the event loop
        // rather than inside this call.
        std::swap(corporate, m_corporate);
        corporate->deleteLater();
    }
    m_local->setContactStoreProvider(m_sources.contactStoreProvider);
    m_local->reloadLocalContacts();
    // m_types always holds at least the local type, so index 0 is valid; this clears the text and
    // emits sourceChanged even when the segment stays the same.
    selectSegment(0);
}

void ContactPicker::selectSegment(int index)
{
    // An out-of-range index leaves the selection and the text untouched.
    if (index < 0 || index >= m_types.size())
        return;
    m_selected = index;
    // searchTextChanged is emitted only when there was text to clear.
    if (!m_text.isEmpty()) {
        m_text.clear();
        emit searchTextChanged(m_text);
    }
    clearSourceSearch(contactType(), m_corvanta, m_local, m_corporate);
    // The corporate results were just cleared, so no corporate search is reported as running.
    emit corporateSearchingChanged(false);
    emit sourceChanged();
}

ContactOutlineModel *ContactPicker::currentModel() const
{
    switch (contactType()) {
    case QVKPhonebookContactType::corvanta: return m_corvanta;
    case QVKPhonebookContactType::corporate: return m_corporate;
    case QVKPhonebookContactType::local: return m_local;
    }
    // Reached only for a value outside the three cases.
    return m_local;
}

void ContactPicker::setSearchText(const QString &text)
{
    m_text = text;
    switch (contactType()) {
    case QVKPhonebookContactType::corvanta:
        m_corvanta->setIsSearching(!text.isEmpty());
        m_corvanta->searchPhonebookRecords(text);
        break;
    case QVKPhonebookContactType::local:
        m_local->setIsSearching(!text.isEmpty());
        m_local->searchLocalContacts(text);
        break;
    // The text is kept for returnPressed; the corporate directory is not filtered while typing.
    case QVKPhonebookContactType::corporate: break;
    }
    emit searchTextChanged(text);
}

void ContactPicker::returnPressed()
{
    if (contactType() != QVKPhonebookContactType::corporate)
        return;
    // The completion can arrive after the picker is destroyed; the guarded pointer is checked
    // before emitting.
    const QPointer<ContactPicker> self(this);
    m_corporate->search(m_text.isNull() ? QStringLiteral("") : m_text, [self] {
        if (self)
            emit self->corporateSearchingChanged(false);
    });
    // If no request went out, isLoading is false and the spinner is reported off right away.
    emit corporateSearchingChanged(m_corporate->isLoading());
}

bool ContactPicker::isSearchingCorporate() const
{
    return contactType() == QVKPhonebookContactType::corporate && m_corporate->isLoading();
}

std::optional<QString> ContactPicker::pick(const QModelIndex &index)
{
    // An index from another model, for example one left over from the previous segment, is refused
    // like a person or section row.
    if (!index.isValid() || index.model() != currentModel()
        || currentModel()->itemKind(index) != ContactOutlineModel::NumberItem)
        return std::nullopt;
    const QString number = index.data(ContactOutlineModel::NumberRole).toString();
    emit numberPicked(number);
    return number;
}

} // namespace tarnel
