#include "ui/chat/composer/ComposerEditSteps.h"

#include <QKeyEvent>
#include <QKeySequence>

#include <algorithm>

namespace tarnel {

ComposerEditSteps::Kind ComposerEditSteps::kindOfKey(const QKeyEvent &event, bool hasSelection)
{
    if (!hasSelection && event.key() == Qt::Key_Backspace && !(event.modifiers() & ~Qt::ShiftModifier))
        return Kind::Backspace;
    if (!hasSelection && event.matches(QKeySequence::Delete))
        return Kind::Delete;
    if (!event.text().isEmpty() && event.text().front().isPrint()
        && !(event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier)))
        return Kind::Typing;
    return Kind::Other;
}

void ComposerEditSteps::beginAction(Kind kind)
{
    if (m_actions++ == 0) {
        ++m_action;
        m_kind = kind;
    }
}

void ComposerEditSteps::endAction() { --m_actions; }

void ComposerEditSteps::forget(const QString &text)
{
    m_edits.clear();
    m_done = 0;
    m_joins = false;
    m_typed = text;
}

void ComposerEditSteps::noteText(const QString &now, qsizetype changedAt, qsizetype changedEnd)
{
    const QString was = std::exchange(m_typed, now);
    // The change, as what of `was` became what of `now`: it covers at least what the view says changed (a letter
    // typed after the same letter is taken where it was typed, "n" typed over "ten" before "ten" as such), and
    // never begins or ends inside a surrogate pair.
    const qsizetype shorter = std::min(was.size(), now.size());
    const qsizetype headMost = changedAt >= 0 ? std::min(shorter, changedAt) : shorter;
    qsizetype head = 0;
    while (head < headMost && was.at(head) == now.at(head))
        ++head;
    if (head > 0 && now.at(head - 1).isHighSurrogate())
        --head;
    qsizetype tailMost = shorter - head;
    if (changedEnd >= 0)
        tailMost = std::clamp<qsizetype>(now.size() - changedEnd, 0, tailMost);
    qsizetype tail = 0;
    while (tail < tailMost && was.at(was.size() - 1 - tail) == now.at(now.size() - 1 - tail))
        ++tail;
    if (tail > 0 && now.at(now.size() - tail).isLowSurrogate())
        --tail;
    Edit edit;
    edit.at = head;
    edit.removed = was.mid(head, was.size() - head - tail);
    edit.inserted = now.mid(head, now.size() - head - tail);
    if (edit.removed.isEmpty() && edit.inserted.isEmpty())
        return; // the text as typed is as it was: no step
    edit.kind = m_actions > 0 ? m_kind : Kind::Other;
    edit.action = m_actions > 0 ? m_action : 0;
    // A new step ends what could be redone.
    m_edits.resize(m_done);
    bool joins = false;
    if (m_joins && m_done > 0) {
        const Edit &last = m_edits.at(m_done - 1);
        if (edit.action != 0 && edit.action == last.action)
            joins = true;
        else if (edit.kind == last.kind) {
            switch (edit.kind) {
            case Kind::Typing: joins = edit.removed.isEmpty() && edit.at == last.at + last.inserted.size(); break;
            case Kind::Backspace:
                joins = edit.inserted.isEmpty() && last.inserted.isEmpty() && edit.at + edit.removed.size() == last.at;
                break;
            case Kind::Delete: joins = edit.inserted.isEmpty() && last.inserted.isEmpty() && edit.at == last.at; break;
            case Kind::Other: break;
            }
        }
    }
    m_joins = true;
    if (!joins) {
        m_edits.append(edit);
        ++m_done;
        return;
    }
    // One step from the text before the last one to the text now.
    Edit &last = m_edits[m_done - 1];
    const qsizetype start = std::min(last.at, edit.at);
    const qsizetype lastEnd = last.at + last.inserted.size();
    const qsizetype end = std::max(lastEnd, edit.at + edit.removed.size()); // in `was`
    last.removed = was.mid(start, last.at - start) + last.removed + was.mid(lastEnd, end - lastEnd);
    last.inserted = now.mid(start, end - start + edit.inserted.size() - edit.removed.size());
    last.at = start;
    if (last.removed == last.inserted) {
        m_edits.removeLast();
        --m_done;
    }
}

std::optional<ComposerEditSteps::Change> ComposerEditSteps::undo()
{
    if (m_done == 0)
        return std::nullopt;
    const Edit edit = m_edits.at(--m_done);
    return replay(edit.at, edit.inserted.size(), edit.removed);
}

std::optional<ComposerEditSteps::Change> ComposerEditSteps::redo()
{
    if (m_done == m_edits.size())
        return std::nullopt;
    const Edit edit = m_edits.at(m_done++);
    return replay(edit.at, edit.removed.size(), edit.inserted);
}

std::optional<ComposerEditSteps::Change> ComposerEditSteps::replay(qsizetype at, qsizetype length, const QString &text)
{
    m_typed.replace(at, length, text);
    // Typing after an undo or a redo is a step of its own.
    m_joins = false;
    return Change{at, length, text};
}

} // namespace tarnel
