#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tarnel::test {

// A client that writes whatever bytes it is given, unchecked, on an authenticated stream to the shared
// prosody: the hostile peer of the tests. It signs in as user, writes each text as it is, and leaves once the
// server has everything. Runs the event loop meanwhile so the program's own streams keep going; answers
// whether everything was written.
bool sendRawStanzas(const QString &user, const QList<QByteArray> &texts, QString *error = nullptr);

} // namespace tarnel::test
