/*
 * Decides, from the prefixes the account utilities give, whether a chat user is an SMS contact and
 * what its phonebook identifier is.
 */
#include "directory/ChatContactView.h"

#include "account/QVUtilities.h"

namespace tarnel {

bool ChatContactView::isExternal() const { return userId().startsWith(QVUtilities::userPrefixForSMS()); }

QString ChatContactView::stripExternalPrefix(const QString &externalIdentifier)
{
    // The server prefix is tried first; an identifier matching neither prefix gives a null text.
    for (const bool server : {true, false}) {
        const QString prefix = QVUtilities::phonebookIdentifierPrefix(server);
        if (externalIdentifier.startsWith(prefix))
            return externalIdentifier.mid(prefix.size());
    }
    return {};
}

} // namespace tarnel
