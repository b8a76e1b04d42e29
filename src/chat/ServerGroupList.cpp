/*
 * Turns the group array of a chat start reply into entries ready for merging into the store. Each
 * group's "unique_id" becomes a merge key: an "id@domain" id keeps the bare id for the local site
 * and otherwise carries the site's server name in place of its XMPP domain. read() drops entries
 * equal to an earlier one with the same key, counts entries without a text id and orders the rest
 * by key. It also splits off each entry's member list and notes whether that list names the local
 * user.
 */
#include "chat/ServerGroupList.h"

#include "chat/QVXXmppDomainManager.h"

#include <QHash>
#include <QJsonObject>

#include <algorithm>

namespace tarnel::chat {

std::optional<QString> groupMergeKeyOfUniqueId(const QVariant &uniqueId)
{
    // Only a string variant gives a key; a number or null gives none, even when it would convert
    // to text.
    if (uniqueId.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = uniqueId.toString();
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at < 0)
        return text;
    const QString id = text.left(at);
    const QString serverName = QVXXmppDomainManager::sharedInstance().serverNameOfXmppDomain(text.mid(at + 1));
    // A null server name means the local site (or a null or "localhost" domain), so the group is
    // keyed by its bare id. An unknown domain gives an empty but non-null name, so "7@<unknown>"
    // becomes "7@".
    if (serverName.isNull())
        return id;
    return id + QLatin1Char('@') + serverName;
}

ServerGroupList ServerGroupList::read(const QJsonArray &groups, const QString &localKey)
{
    ServerGroupList out;
    // Entries by key, to find an equal one among those of the same key only: comparing each entry with every
    // one before it, member lists and all, grew with the square of the groups.
    QHash<QString, std::vector<qsizetype>> byKey;
    QHash<QString, QString> serverOfDomain; // "id@domain" texts: each domain looked up once
    std::vector<std::pair<QString, qsizetype>> kept;
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const QJsonValue value = groups.at(i);
        const QJsonValue uniqueId = value.toObject().value(QLatin1String("unique_id"));
        if (!uniqueId.isString()) {
            ++out.withoutKey;
            continue;
        }
        const QString text = uniqueId.toString();
        QString key = text;
        if (const qsizetype at = text.indexOf(QLatin1Char('@')); at >= 0) {
            const QString domain = text.mid(at + 1);
            // Each domain is looked up once per call; a null answer is cached as well, so the
            // local domain is not asked again either.
            auto known = serverOfDomain.constFind(domain);
            if (known == serverOfDomain.cend())
                known = serverOfDomain.insert(domain, QVXXmppDomainManager::sharedInstance().serverNameOfXmppDomain(domain));
            key = known->isNull() ? text.left(at) : text.left(at) + QLatin1Char('@') + *known;
        }
        std::vector<qsizetype> &same = byKey[key];
        // Equality compares the whole JSON value, so two entries that share a key but differ in
        // any field are both kept.
        if (std::any_of(same.begin(), same.end(), [&](qsizetype j) { return groups.at(j) == value; }))
            continue;
        same.push_back(i);
        kept.emplace_back(key, i);
    }
    // The stable sort keeps the reply's order among entries with equal keys.
    std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    out.entries.reserve(kept.size());
    for (const auto &[key, i] : kept) {
        QJsonObject json = groups.at(i).toObject();
        // take() removes the member list, so entry.json never holds it; a missing or non-array
        // "member" leaves members empty (nullopt).
        const QJsonValue members = json.take(QLatin1String("member"));
        ServerGroupEntry entry{key, json.toVariantMap(), std::nullopt, false};
        if (members.isArray()) {
            const QJsonArray list = members.toArray();
            for (const QJsonValue &m : list)
                if (m.toObject().value(QLatin1String("username")).toVariant().toString() == localKey) {
                    entry.membersNameLocal = true;
                    break;
                }
            entry.members = list.toVariantList();
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}

} // namespace tarnel::chat
