#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QToolButton;

namespace tarnel {

class FileWorkProgress;

// A line under a sheet while copies run: what FileWorkProgress says ("Saving file 2 of 5… 40 %"), a bar, and
// Cancel. Hidden while nothing is copied.
class FileCopyStrip : public QWidget
{
    Q_OBJECT
public:
    explicit FileCopyStrip(FileWorkProgress &progress, QWidget *parent = nullptr);

    QLabel *label() const { return m_label; }
    QProgressBar *bar() const { return m_bar; }
    QToolButton *cancelButton() const { return m_cancel; }

private:
    void update();

    FileWorkProgress &m_progress;
    QLabel *m_label;
    QProgressBar *m_bar;
    QToolButton *m_cancel;
};

} // namespace tarnel
