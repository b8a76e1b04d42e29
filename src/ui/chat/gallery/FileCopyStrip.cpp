#include "ui/chat/gallery/FileCopyStrip.h"

#include "ui/chat/gallery/FileCopyProgress.h"
#include "ui/chat/common/ChatText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

namespace tarnel {

FileCopyStrip::FileCopyStrip(FileWorkProgress &progress, QWidget *parent) : QWidget(parent), m_progress(progress)
{
    // A panel of the desktop's colours wherever it lies (over the picture preview's dark backdrop too), and a
    // click on it is its own: the preview closes on a click that reaches it.
    setAutoFillBackground(true);
    setAttribute(Qt::WA_NoMousePropagation);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    m_label = new QLabel(this);
    m_label->setTextFormat(Qt::PlainText);
    layout->addWidget(m_label);
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 100);
    m_bar->setTextVisible(false); // the label says it in words
    m_bar->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.copy.bar")));
    layout->addWidget(m_bar, 1);
    m_cancel = new QToolButton(this);
    m_cancel->setText(chatText(QStringLiteral("com.corvanta.chat.copy.cancel")));
    m_cancel->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.copy.cancel.accessibleName")));
    m_cancel->setToolTip(m_cancel->accessibleName());
    m_cancel->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(m_cancel);
    connect(m_cancel, &QToolButton::clicked, this, [this] { m_progress.cancel(); });
    connect(&m_progress, &FileWorkProgress::changed, this, &FileCopyStrip::update);
    update();
}

void FileCopyStrip::update()
{
    const bool active = m_progress.isActive();
    if (active) {
        const QString text = m_progress.text();
        m_label->setText(text);
        m_bar->setValue(m_progress.percent());
        m_bar->setAccessibleDescription(text);
    }
    setVisible(active);
}

} // namespace tarnel
