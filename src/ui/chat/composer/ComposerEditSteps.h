#pragma once

#include <QList>
#include <QString>

#include <optional>

class QKeyEvent;

namespace tarnel {

// The message input's undo and redo, kept as changes of the text as typed (the view's document keeps no history:
// the cuts it makes and moves in long paragraphs are never a step). A step is what the user did, grouped as the
// plain text edit groups it: a run of typing, of Backspace or of Delete is one step, each paste or other edit
// another, and the changes of one action of the user's (a key, an input method's text, a paste, a drop) one step
// whatever they are. The view tells it the text as typed after every change; it answers the change an undo or a
// redo makes, which the view then puts into its document.
class ComposerEditSteps
{
public:
    // How a change of the text came: what decides whether it joins the step before it.
    enum class Kind { Typing, Backspace, Delete, Other };
    // A change of the text as typed: `length` characters at `at` become `text`.
    struct Change {
        qsizetype at = 0;
        qsizetype length = 0;
        QString text;
        bool operator==(const Change &) const = default;
    };

    // The kind of change a key makes, with or without a selection under the cursor.
    static Kind kindOfKey(const QKeyEvent &event, bool hasSelection);

    // The user's action under way; its changes are one step. Actions nest: the outermost one counts.
    void beginAction(Kind kind);
    void endAction();

    // The text as typed after a change. changedAt and changedEnd are where the change began and where what it put
    // in ends, in the new text (-1: not known): the change is taken to cover at least that, so that a letter typed
    // after the same letter is the one typed, not the one before it.
    void noteText(const QString &now, qsizetype changedAt = -1, qsizetype changedEnd = -1);
    // The text as typed after a change that is no step of the user's (an undo or a redo being put in).
    void takeText(const QString &now) { m_typed = now; }
    // The text was replaced whole (a draft put back, the text cleared after sending): every step is forgotten.
    void forget(const QString &text);

    bool canUndo() const { return m_done > 0; }
    bool canRedo() const { return m_done < m_edits.size(); }
    // The change that undoes (redoes) the last step (the step undone last); none when there is none. The text
    // after it is taken as the text as typed, and typing after it is a step of its own.
    std::optional<Change> undo();
    std::optional<Change> redo();

    // The text as typed, as last told.
    const QString &text() const { return m_typed; }
    // How many steps there are, done and undone.
    qsizetype stepCount() const { return m_edits.size(); }

private:
    struct Edit {
        qsizetype at = 0;
        QString removed;
        QString inserted;
        Kind kind = Kind::Other;
        quint64 action = 0; // the user's action it came in (0: none known)
    };
    std::optional<Change> replay(qsizetype at, qsizetype length, const QString &text);

    QList<Edit> m_edits;
    qsizetype m_done = 0; // the steps [0, m_done) are done, the rest undone (to redo)
    QString m_typed;      // the text as typed when last told
    bool m_joins = false; // the next change may join the last step (nothing was undone or redone since)
    int m_actions = 0;    // how deep in the user's actions
    quint64 m_action = 0;
    Kind m_kind = Kind::Other;
};

} // namespace tarnel
