#include "ui/chat/composer/ComposerViews.h"

#include "foundation/Log.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QRegularExpression>
#include <QTextDocument>

namespace tarnel {

namespace {

const Logger kComposerViewsLog("ComposerViews");

// http(s) addresses and bare "www." ones, up to white space; closing punctuation after them belongs to the
// sentence, not the address.
const QRegularExpression &composerLinkPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"((?:https?://|www\.)[^\s<>"]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

QString composerTrimmedLink(QString link)
{
    static const QString trailing = QStringLiteral(".,;:!?'\")]}");
    while (!link.isEmpty() && trailing.contains(link.back())) {
        // A closing bracket that closes one inside the address stays (as in wiki addresses).
        if (link.back() == QLatin1Char(')') && link.count(QLatin1Char('(')) >= link.count(QLatin1Char(')')))
            break;
        link.chop(1);
    }
    return link;
}

} // namespace

PastedObjects sortPastedObjects(const QMimeData *data)
{
    PastedObjects out;
    if (!data)
        return out;
    if (data->hasUrls()) {
        for (const QUrl &url : data->urls()) {
            if (url.isLocalFile())
                out.fileURLs << url;
            else
                out.hasOther = true;
        }
        if (out.hasOther)
            kComposerViewsLog.debug("Found normal object in special handling");
    }
    if (data->hasImage()) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        if (!image.isNull())
            out.images << image;
    }
    return out;
}

std::optional<QStringList> droppedFilePaths(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return std::nullopt;
    QStringList paths;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return std::nullopt;
    return paths;
}

QList<DetectedLink> detectLinks(const QString &text)
{
    QList<DetectedLink> links;
    auto it = composerLinkPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString link = composerTrimmedLink(match.captured(0));
        // "www." alone is not an address.
        if (link.size() <= 4 || link.endsWith(QStringLiteral("://")))
            continue;
        links << DetectedLink{int(match.capturedStart(0)), int(link.size()), link};
    }
    return links;
}

QUrl messageLinkUrl(const QString &linkText)
{
    const QUrl url = QUrl::fromUserInput(linkText);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return QUrl();
    return url;
}

bool openMessageLink(const QString &linkText)
{
    const QUrl url = messageLinkUrl(linkText);
    return url.isValid() && QDesktopServices::openUrl(url);
}

QString linkedRichText(const QString &text, const QColor &linkColor)
{
    const QList<DetectedLink> links = detectLinks(text);
    if (links.isEmpty())
        return QString();
    auto escaped = [](const QString &part) {
        return part.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    };
    QString html;
    int at = 0;
    for (const DetectedLink &link : links) {
        html += escaped(text.mid(at, link.start - at));
        html += QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline\">%3</a>")
                    .arg(link.text.toHtmlEscaped(), linkColor.name(), escaped(link.text));
        at = link.start + link.length;
    }
    html += escaped(text.mid(at));
    return html;
}

QVKMessageInputTextView::QVKMessageInputTextView(QWidget *parent) : QPlainTextEdit(parent) {}

int QVKMessageInputTextView::contentHeight() const
{
    const int lines = std::max(1, int(document()->size().height()));
    const int frame = 2 * (frameWidth() + int(document()->documentMargin()));
    return lines * fontMetrics().lineSpacing() + frame;
}

bool QVKMessageInputTextView::canInsertFromMimeData(const QMimeData *source) const
{
    return (source && (source->hasUrls() || source->hasImage())) || QPlainTextEdit::canInsertFromMimeData(source);
}

void QVKMessageInputTextView::insertFromMimeData(const QMimeData *source)
{
    const PastedObjects objects = sortPastedObjects(source);
    if (!objects.isSpecial()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    if (!objects.fileURLs.isEmpty())
        emit didPasteFileURLs(objects.fileURLs);
    if (!objects.images.isEmpty())
        emit didPasteImages(objects.images);
    if (objects.hasOther) {
        // Only what is not a file or picture becomes text: a copied web address, as written.
        QStringList others;
        for (const QUrl &url : source->urls())
            if (!url.isLocalFile())
                others << url.toString();
        insertPlainText(others.join(QLatin1Char('\n')));
    }
}

QVKDropView::QVKDropView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    parent->setAcceptDrops(true);
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    raise();
}

void QVKDropView::setHighlighted(bool on)
{
    if (m_highlighted == on)
        return;
    m_highlighted = on;
    update();
}

bool QVKDropView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != parent())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Resize:
        setGeometry(parentWidget()->rect());
        raise();
        break;
    case QEvent::DragEnter: {
        // Whatever is dragged is welcome on entry; what it carries is looked at on the drop.
        auto *drag = static_cast<QDragEnterEvent *>(event);
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        setHighlighted(true);
        return true;
    }
    case QEvent::DragMove: static_cast<QDragMoveEvent *>(event)->acceptProposedAction(); return true;
    case QEvent::DragLeave: setHighlighted(false); return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        setHighlighted(false);
        const std::optional<QStringList> paths = droppedFilePaths(drop->mimeData());
        if (!paths) {
            drop->ignore();
            return true;
        }
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        emit didDropFiles(*paths);
        return true;
    }
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void QVKDropView::paintEvent(QPaintEvent *)
{
    if (!m_highlighted)
        return;
    QPainter painter(this);
    QColor grey(Qt::gray);
    grey.setAlphaF(0.2);
    painter.fillRect(rect(), grey);
}

QVKMessageTextField::QVKMessageTextField(QWidget *parent) : QLabel(parent)
{
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(this, &QLabel::linkActivated, this, [](const QString &link) { openMessageLink(link); });
}

void QVKMessageTextField::setStringValue(const QString &text)
{
    m_text = text;
    const QString html = linkedRichText(text, palette().color(QPalette::Link));
    if (html.isEmpty()) {
        setTextFormat(Qt::PlainText);
        setText(text);
        return;
    }
    setTextFormat(Qt::RichText);
    setText(html);
}

} // namespace tarnel
