#include "ui/common/Theme.h"

#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSettings>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace tarnel::Theme {

QColor mix(const QColor &a, const QColor &b, double t)
{
    return QColor::fromRgbF(float(a.redF() * (1 - t) + b.redF() * t), float(a.greenF() * (1 - t) + b.greenF() * t),
                            float(a.blueF() * (1 - t) + b.blueF() * t));
}

namespace {

// The mark: a rounded square in the theme blue carrying a white speech bubble with a handset's curve.
void paintMark(QPainter &p, const QRectF &r)
{
    p.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(r.width(), r.height());
    const QRectF box(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x6f, 0xd1));
    p.drawRoundedRect(box, s * 0.22, s * 0.22);

    QPainterPath bubble;
    const QRectF b(box.left() + s * 0.18, box.top() + s * 0.2, s * 0.64, s * 0.48);
    bubble.addRoundedRect(b, s * 0.14, s * 0.14);
    QPainterPath tail;
    tail.moveTo(b.left() + s * 0.14, b.bottom() - 1);
    tail.lineTo(b.left() + s * 0.1, b.bottom() + s * 0.14);
    tail.lineTo(b.left() + s * 0.3, b.bottom() - 1);
    tail.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(bubble.united(tail));

    QPen wave(QColor(0x1f, 0x6f, 0xd1), s * 0.06, Qt::SolidLine, Qt::RoundCap);
    p.setPen(wave);
    p.setBrush(Qt::NoBrush);
    const QPointF c = b.center();
    for (int i = 0; i < 3; ++i) {
        const double rad = s * (0.06 + 0.08 * i);
        p.drawArc(QRectF(c.x() - rad - s * 0.12, c.y() - rad, rad * 2, rad * 2), -45 * 16, 90 * 16);
    }
}

class MarkEngine : public QIconEngine
{
public:
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        painter->save();
        if (mode == QIcon::Disabled)
            painter->setOpacity(0.4);
        paintMark(*painter, rect);
        painter->restore();
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // Every new window's frame asks for the icon at four sizes, and the mark's curves take long to fill:
        // each size and mode is painted once (the application's icon is one engine shared by every window).
        const QSize pixels = size * scale;
        const PixmapKey key{pixels.width(), pixels.height(), int(mode), scale};
        for (const auto &[k, pm] : m_painted)
            if (k == key)
                return pm;
        QPixmap pm(pixels);
        pm.fill(Qt::transparent);
        {
            QPainter p(&pm);
            paint(&p, QRect(QPoint(), pm.size()), mode, state);
        }
        pm.setDevicePixelRatio(scale);
        if (m_painted.size() < 16)
            m_painted.emplace_back(key, pm);
        return pm;
    }
    QIconEngine *clone() const override { return new MarkEngine; }
    QString key() const override { return QStringLiteral("tarnel-mark"); }

private:
    struct PixmapKey {
        int width;
        int height;
        int mode;
        qreal scale;
        bool operator==(const PixmapKey &) const = default;
    };
    std::vector<std::pair<PixmapKey, QPixmap>> m_painted;
};

} // namespace

bool isDark(const QPalette &palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor themeBlue(const QPalette &palette)
{
    return isDark(palette) ? QColor(0x5a, 0x9c, 0xf0) : QColor(0x1f, 0x6f, 0xd1);
}

QColor lightBlue(const QPalette &palette)
{
    return mix(palette.color(QPalette::Base), themeBlue(palette), isDark(palette) ? 0.22 : 0.12);
}

QColor rowGrey(const QPalette &palette)
{
    return mix(palette.color(QPalette::Base), palette.color(QPalette::Text), 0.08);
}

QColor named(const QString &asset, const QPalette &palette)
{
    if (asset == QLatin1String("corvanta_theme_blue"))
        return themeBlue(palette);
    if (asset == QLatin1String("corvanta_light_blue"))
        return lightBlue(palette);
    return QColor();
}

namespace {

double themeRelativeLuminance(const QColor &c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const QColor rgb = c.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = themeRelativeLuminance(a);
    const double lb = themeRelativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

ReadableMix readableMix(const QColor &a, const QColor &b, const QColor &against, double floor, double from, double to,
                        double step)
{
    ReadableMix best;
    bool any = false;
    if (step == 0)
        return best;
    for (double t = from; step > 0 ? t < to : t > to; t += step) {
        const QColor colour = mix(a, b, t);
        const double ratio = contrastRatio(colour, against);
        if (ratio >= floor)
            return {colour, ratio, true};
        if (!any || ratio > best.ratio) {
            best = {colour, ratio, false};
            any = true;
        }
    }
    return best;
}

QColor errorText(const QPalette &palette)
{
    // The error reds of the freedesktop themes' light and dark variants.
    const QColor window = palette.color(QPalette::Window);
    const bool dark = isDark(palette);
    QColor red = dark ? QColor(0xff, 0x7b, 0x63) : QColor(0xc0, 0x1c, 0x28);
    // An unusual scheme (a mid-grey window): the red moves toward the scheme's own text colour until it reads.
    const QColor text = palette.color(QPalette::WindowText);
    for (double t = 0.1; contrastRatio(red, window) < 4.5 && t <= 1.0; t += 0.1)
        red = mix(dark ? QColor(0xff, 0x7b, 0x63) : QColor(0xc0, 0x1c, 0x28), text, t);
    return red;
}

QIcon appIcon() { return QIcon(new MarkEngine); }

namespace {

// Controls draw their icons at 16 to 48 pixels (twice that on a doubled screen). Some themes carry an icon only
// far larger (Adwaita's "camera-web": one 512-pixel picture), which the theme's icon decodes whole and scales down
// on the main thread the first time a control paints it: a megabyte of pixels, 15 to 60 ms. Such an icon is read
// and scaled down on a worker instead, once per name, while the screen that uses it is still hidden; until it is
// ready the theme's own icon stands in.
constexpr int kLargestDrawn = 64;
constexpr int kMadeSizes[] = {16, 22, 24, 32, 48, 64, 96, 128};

// The theme's file of `name` drawn at `size`, looked up as the freedesktop theme rules do for the themes in use:
// the desktop's, those it inherits, the fallback and hicolor.
QString themeFileOf(const QString &name, int size)
{
    QStringList themes{QIcon::themeName()};
    for (int i = 0; i < themes.size() && i < 8; ++i)
        for (const QString &root : QIcon::themeSearchPaths()) {
            const QString index = root + QLatin1Char('/') + themes[i] + QStringLiteral("/index.theme");
            if (!QFileInfo::exists(index))
                continue;
            for (const QString &parent :
                 QSettings(index, QSettings::IniFormat).value(QStringLiteral("Icon Theme/Inherits")).toStringList())
                if (!themes.contains(parent))
                    themes.append(parent);
            break;
        }
    themes << QIcon::fallbackThemeName() << QStringLiteral("hicolor");
    const QString sized = QStringLiteral("%1x%1").arg(size);
    for (const QString &theme : std::as_const(themes)) {
        if (theme.isEmpty())
            continue;
        for (const QString &root : QIcon::themeSearchPaths()) {
            const QDir sizeDir(root + QLatin1Char('/') + theme + QLatin1Char('/') + sized);
            if (!sizeDir.exists())
                continue;
            for (const QString &context : sizeDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const QString file = sizeDir.filePath(context + QLatin1Char('/') + name + QStringLiteral(".png"));
                if (QFileInfo::exists(file))
                    return file;
            }
        }
    }
    return {};
}

// One large-only theme icon: the theme's, and the sizes the worker made of it once they are handed over.
struct ScaledDownIcon {
    QIcon theme;
    QIcon made;
    const QIcon &current() const { return made.isNull() ? theme : made; }
};

class ScaledDownEngine : public QIconEngine
{
public:
    explicit ScaledDownEngine(std::shared_ptr<ScaledDownIcon> icon) : m_icon(std::move(icon)) {}
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        m_icon->current().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return m_icon->current().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return m_icon->current().pixmap(size, scale, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return m_icon->current().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return m_icon->current().availableSizes(mode, state);
    }
    QString iconName() override { return m_icon->theme.name(); }
    bool isNull() override { return false; }
    QIconEngine *clone() const override { return new ScaledDownEngine(m_icon); }
    QString key() const override { return QStringLiteral("tarnel-scaled-down"); }

private:
    std::shared_ptr<ScaledDownIcon> m_icon;
};

// The worker's part: the picture read once and scaled down to each size smaller than it.
QList<QImage> scaledDown(const QString &file)
{
    QImageReader reader(file);
    const QImage full = reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QList<QImage> sizes;
    if (full.isNull())
        return sizes;
    for (const int size : kMadeSizes)
        if (size < full.width() && size < full.height())
            sizes.append(full.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return sizes;
}

} // namespace

QIcon themed(const QString &name, const QIcon &fallback)
{
    QIcon icon = QIcon::fromTheme(name, fallback);
    if (icon.name() != name || !qApp)
        return icon;
    const QList<QSize> sizes = icon.availableSizes();
    const auto smallestSize = std::min_element(sizes.begin(), sizes.end(),
                                               [](const QSize &a, const QSize &b) { return a.width() < b.width(); });
    if (smallestSize == sizes.end() || smallestSize->width() <= kLargestDrawn)
        return icon;
    const int smallest = smallestSize->width();
    // Made once per name and theme; the program asks for a handful. Never destroyed: their pixmaps would
    // otherwise go at the program's exit, after the application that pixmaps need.
    static auto &made = *new QHash<QString, std::shared_ptr<ScaledDownIcon>>;
    const QString key = QIcon::themeName() + QLatin1Char('/') + QIcon::fallbackThemeName() + QLatin1Char('/') + name;
    if (const auto known = made.value(key))
        return QIcon(new ScaledDownEngine(known));
    const QString file = themeFileOf(name, smallest);
    if (file.isEmpty())
        return icon;
    auto scaled = std::make_shared<ScaledDownIcon>();
    scaled->theme = icon;
    made.insert(key, scaled);
    // The application waits for its pool's work before it goes.
    QThreadPool::globalInstance()->start([scaled, file] {
        QList<QImage> images = scaledDown(file);
        if (images.isEmpty())
            return;
        runOnMainThread([scaled, images = std::move(images)] {
            QIcon made;
            for (const QImage &image : images)
                made.addPixmap(QPixmap::fromImage(image));
            scaled->made = made;
        });
    });
    return QIcon(new ScaledDownEngine(scaled));
}

void useInstalledIconThemeAsFallback()
{
    if (!QIcon::fallbackThemeName().isEmpty() && QIcon::fallbackThemeName() != QLatin1String("hicolor"))
        return;
    for (const QString &theme : {QStringLiteral("Adwaita"), QStringLiteral("breeze")})
        for (const QString &root : QIcon::themeSearchPaths())
            if (QFileInfo::exists(root + QLatin1Char('/') + theme + QStringLiteral("/index.theme"))) {
                QIcon::setFallbackThemeName(theme);
                return;
            }
}

} // namespace tarnel::Theme
