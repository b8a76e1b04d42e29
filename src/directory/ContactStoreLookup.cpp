/*
 * Defines the text of the two notification names that the address-book lookup header declares.
 */
#include "directory/ContactStoreLookup.h"

namespace tarnel {

const QString LocalContactDidFetchNotification = QStringLiteral("LocalContactDidFetch");
const QString ContactStoreDidChangeNotification = QStringLiteral("CNContactStoreDidChangeNotification");

} // namespace tarnel
