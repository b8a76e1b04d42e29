#include "calling/SipCostBudget.h"

#include <algorithm>

namespace tarnel {

qint64 SipCostBudget::Bucket::levelAt(qint64 nowMs, qint64 perSecond) const
{
    if (nowMs <= atMs)
        return level;
    const qint64 elapsed = std::min<qint64>(nowMs - atMs, 3600 * 1000);
    return std::min(kMostAtOnce, level + elapsed * perSecond / 1000);
}

void SipCostBudget::Bucket::refill(qint64 nowMs, qint64 perSecond)
{
    if (nowMs <= atMs)
        return;
    level = levelAt(nowMs, perSecond);
    atMs = nowMs;
}

SipCostBudget::Bucket &SipCostBudget::sourceBucket(const QByteArray &source, qint64 nowMs)
{
    auto it = m_sources.find(source);
    if (it != m_sources.end())
        return *it;
    if (m_sources.size() >= kMostSources) {
        // The fullest is forgotten: a source that comes again starts full.
        auto fullest = m_sources.begin();
        for (auto s = m_sources.begin(); s != m_sources.end(); ++s) {
            s->refill(nowMs, kPerSourcePerSecond);
            if (s->level > fullest->level)
                fullest = s;
        }
        m_sources.erase(fullest);
    }
    Bucket fresh;
    fresh.atMs = nowMs;
    return *m_sources.insert(source, fresh);
}

void SipCostBudget::forgetOldTransactions(qint64 nowMs)
{
    for (auto it = m_transactions.begin(); it != m_transactions.end();) {
        if (*it <= nowMs)
            it = m_transactions.erase(it);
        else
            ++it;
    }
    while (m_transactions.size() >= kMostTransactions) {
        auto oldest = std::min_element(m_transactions.begin(), m_transactions.end());
        m_transactions.erase(oldest);
    }
}

SipCostBudget::Decision SipCostBudget::admit(const QByteArray &source, const QByteArray &transaction, qint64 cost,
                                             qint64 nowMs)
{
    if (cost <= kCostlyFrom)
        return Decision::Read;
    if (!transaction.isEmpty()) {
        const auto known = m_transactions.constFind(transaction);
        if (known != m_transactions.cend() && *known > nowMs)
            return Decision::Retransmission;
    }
    if (!m_started) {
        m_all.atMs = nowMs;
        m_started = true;
    }
    m_all.refill(nowMs, kAllSourcesPerSecond);
    Bucket &bucket = sourceBucket(source, nowMs);
    bucket.refill(nowMs, kPerSourcePerSecond);
    // A message above what may be spent at once (only one parsed twice can be) waits for full buckets, and leaves
    // them owing the rest: over time no more is spent than the budget.
    const qint64 needed = std::min(cost, kMostAtOnce);
    if (bucket.level < needed || m_all.level < needed)
        return Decision::OverBudget;
    bucket.level -= cost;
    m_all.level -= cost;
    if (!transaction.isEmpty()) {
        forgetOldTransactions(nowMs);
        m_transactions.insert(transaction, nowMs + kRetransmissionsKnownMs);
    }
    return Decision::Read;
}

bool SipCostBudget::isWhole(qint64 nowMs) const
{
    if (m_started && m_all.levelAt(nowMs, kAllSourcesPerSecond) < kMostAtOnce)
        return false;
    return std::all_of(m_sources.cbegin(), m_sources.cend(),
                       [nowMs](const Bucket &bucket) { return bucket.levelAt(nowMs, kPerSourcePerSecond) >= kMostAtOnce; });
}

int SipCostBudget::retryAfterSeconds()
{
    return int((kMostAtOnce + kPerSourcePerSecond - 1) / kPerSourcePerSecond);
}

} // namespace tarnel
