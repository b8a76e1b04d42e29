#pragma once

#include <QString>

namespace tarnel::chatstore {

class SqliteConnection;

namespace contacts {

// Mends a file of an older version in which one person was stored as two contacts (two merges of a group's
// members that ran at once each made the members new to them): every contact of the same user id and server
// that the user did not delete becomes one, as the look-up's repair of duplicates makes them (the one with
// the most conversations of its own kept, else the older). Whatever named a copy names the kept one: its
// conversations (two of one pair become one afterwards, with conversations::mergeDuplicateRows), the messages
// it sent, its groups and admin roles, its numbers. The conversations' uniqueness rule must not be in force
// while it runs.
bool mergeDuplicateRows(SqliteConnection &connection, const QString &path, QString *error);

} // namespace contacts
} // namespace tarnel::chatstore
