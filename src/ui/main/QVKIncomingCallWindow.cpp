#include "ui/main/QVKIncomingCallWindow.h"

#include "directory/QVKAvatarManager.h"
#include "ui/common/SharedViews.h"
#include "ui/common/Theme.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnel {

QVKIncomingCallWindow::QVKIncomingCallWindow(IncomingCallWindows &calls, const IncomingCallWindows::CallInfo &call,
                                             bool isFirstCall, const QString &callerName)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("QVKIncomingCallScreenWindowController"));
    setWindowTitle(tr("Incoming call"));
    setWindowIcon(Theme::appIcon());

    m_avatar = new QVKCircularImageView;
    m_avatar->setObjectName(QStringLiteral("avatarImageView"));
    m_avatar->setFixedSize(72, 72);
    m_name = new QLabel(callerName.isEmpty() ? tr("Unknown caller") : callerName);
    QFont big = m_name->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    m_name->setFont(big);
    m_name->setAlignment(Qt::AlignCenter);
    auto *number = new QLabel(call.number);
    number->setAlignment(Qt::AlignCenter);
    number->setVisible(!call.number.isEmpty() && call.number != callerName);
    auto *what = new QLabel(call.remoteVideo.value_or(false) ? tr("Video call") : tr("Call"));
    what->setAlignment(Qt::AlignCenter);
    what->setForegroundRole(QPalette::PlaceholderText);

    QPointer<IncomingCallWindows> owner = &calls;
    auto *buttons = new QHBoxLayout;
    if (isFirstCall) {
        m_decline = new QPushButton(tr("&Decline"));
        m_answer = new QPushButton(tr("&Answer"));
        m_answer->setDefault(true);
        connect(m_answer, &QPushButton::clicked, this, [owner, call] {
            if (owner)
                owner->answer(call);
        });
        buttons->addWidget(m_decline);
        buttons->addWidget(m_answer);
    } else {
        m_decline = new QPushButton(tr("&Decline"));
        m_holdAndAnswer = new QPushButton(tr("&Hold and Answer"));
        m_endAndAnswer = new QPushButton(tr("&End and Answer"));
        m_holdAndAnswer->setDefault(true);
        connect(m_holdAndAnswer, &QPushButton::clicked, this, [owner, call] {
            if (owner)
                owner->holdAndAccept(call);
        });
        connect(m_endAndAnswer, &QPushButton::clicked, this, [owner, call] {
            if (owner)
                owner->hangUpAndAccept(call);
        });
        buttons->addWidget(m_decline);
        buttons->addWidget(m_endAndAnswer);
        buttons->addWidget(m_holdAndAnswer);
    }
    // Declining sends the caller to voicemail; such a call is not announced as missed.
    connect(m_decline, &QPushButton::clicked, this, [owner, call] {
        if (owner)
            owner->endCall(call);
    });

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_avatar, 0, Qt::AlignHCenter);
    layout->addWidget(m_name);
    layout->addWidget(number);
    layout->addWidget(what);
    layout->addSpacing(12);
    layout->addLayout(buttons);
    setMinimumWidth(320);
}

void QVKIncomingCallWindow::install(IncomingCallWindows &calls,
                                    std::function<QString(const QString &number)> resolveName,
                                    QVKAvatarManager *avatars)
{
    IncomingCallWindows::Actions actions;
    actions.resolveName = std::move(resolveName);
    QPointer<QVKAvatarManager> pictures = avatars;
    actions.makeWindow = [&calls, resolve = actions.resolveName, pictures](const IncomingCallWindows::CallInfo &call,
                                                                           bool isFirstCall) -> QWidget * {
        const QString resolved = resolve ? resolve(call.number) : QString();
        const QString name = IncomingCallWindows::missedCallName(resolved, call.displayName, call.number);
        auto *window = new QVKIncomingCallWindow(calls, call, isFirstCall, name);
        window->showCallerAvatar(pictures, call.number);
        return window;
    };
    calls.setActions(std::move(actions));
}

void QVKIncomingCallWindow::showCallerAvatar(QVKAvatarManager *avatars, const QString &number)
{
    if (!avatars || number.isEmpty())
        return;
    const QUrl url = avatars->avatarURL(number, false, true);
    if (url.isValid())
        m_avatar->setImage(avatars->cachedAvatarImage(QVKAvatarManager::cacheKey(url)));
    // A picture that arrives after the window closed has nowhere to go.
    QPointer<QVKCircularImageView> view = m_avatar;
    avatars->downloadAvatar(number, false, true, [view](const QImage &image) {
        if (!image.isNull())
            QMetaObject::invokeMethod(
                qApp,
                [view, image] {
                    if (view)
                        view->setImage(image);
                },
                Qt::QueuedConnection);
    });
}

} // namespace tarnel
