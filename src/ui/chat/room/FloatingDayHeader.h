#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QAbstractItemView;
class QLabel;
class QWidget;

namespace tarnel {

// The day of the messages at the top of the list, floating over them while the user scrolls: it shows the
// moment a scroll moves the list and goes a moment (0.2 s) after the last scroll; a new scroll within that
// moment keeps it up and starts the moment again. The list's own scrolls (to the end as messages arrive, to a
// kept message as a page comes) float nothing.
class FloatingDayHeader : public QObject
{
    Q_OBJECT
public:
    static constexpr int kHideDelayMs = 200;

    explicit FloatingDayHeader(QObject *parent = nullptr);

    // The user scrolled; `dayText` is the day of the top row ("" for a row without one: nothing floats).
    void scrolled(const QString &dayText);
    // Drops the header at once (another conversation, the list emptied).
    void hide();

    bool isShown() const { return m_shown; }
    QString text() const { return m_text; }
    QTimer &hideTimer() { return m_hide; }

signals:
    void changed();

private:
    QTimer m_hide;
    QString m_text;
    bool m_shown = false;
};

// Draws a FloatingDayHeader at the top of a message list's viewport: a rounded label over the rows, in the
// desktop's palette, which screen readers read as the day shown.
class FloatingDayHeaderView : public QObject
{
    Q_OBJECT
public:
    FloatingDayHeaderView(QAbstractItemView *list, FloatingDayHeader *header);

    QLabel *label() const { return m_label; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void place();

    QAbstractItemView *m_list;
    // The list's viewport, whose events come here: told by this pointer, since a list being destroyed (past its
    // own destructor, in QWidget's) still hides its viewport through this filter and is no list to ask then.
    QWidget *m_viewport;
    FloatingDayHeader *m_header;
    QLabel *m_label;
};

} // namespace tarnel
