// The shared views, rows and presenter the screens reuse, the screen registry and the program's part of the
// desktop (launch defaults, URLs, the hidden main window).
#include "foundation/Localization.h"
#include "foundation/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/SharedViews.h"
#include "ui/common/TableKit.h"
#include "ui/common/Theme.h"
#include "ui/shell/AppDelegate.h"
#include "ui/shell/QVKLoginViewController.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QEnterEvent>
#include <QDir>
#include <QFile>
#include <QPixmapCache>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

class CountingBox : public QVKMouseOverBoxDelegate
{
public:
    void mouseOverBoxDidEnter(QVKMouseOverBox *) override { events.append("enter"); }
    void mouseOverBoxDidExit(QVKMouseOverBox *) override { events.append("exit"); }
    void mouseOverBoxDidMove(QVKMouseOverBox *) override { events.append("move"); }
    QStringList events;
};

class CountingCell : public QVKTableCellView
{
public:
    QList<bool> changes;

protected:
    void highlightDidChange() override { changes.append(highlight()); }
};

void enter(QWidget *w)
{
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
    QCoreApplication::sendEvent(w, &e);
}
void leave(QWidget *w)
{
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(w, &e);
}

TEST(SharedViewsTest, LocalizedLabelsShowTheirKeysText)
{
    struct Case {
        const char *key;
        QString shown;
    };
    const Case cases[] = {
        {"app.name", localizedString("app.name")},
        {"no.such.key", "no.such.key"},
        {"", ""},
    };
    for (const Case &c : cases) {
        QVKLocalizedLabel label(c.key);
        EXPECT_EQ(label.text(), c.shown) << c.key;
    }
    QVKStaticLabel still("app.name");
    EXPECT_TRUE(still.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(SharedViewsTest, CircularImageViewShowsACentredCircleOfTheImage)
{
    // A wide image: red in its middle third, blue at both ends; the square view shows only red, in a circle.
    QImage wide(300, 100, QImage::Format_ARGB32);
    wide.fill(Qt::blue);
    for (int x = 100; x < 200; ++x)
        for (int y = 0; y < 100; ++y)
            wide.setPixelColor(x, y, Qt::red);
    QVKCircularImageView view;
    view.resize(40, 40);
    view.setImage(wide);
    const QImage shot = view.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(20, 20)), QColor(Qt::red));
    EXPECT_EQ(QColor(shot.pixel(3, 20)), QColor(Qt::red));
    EXPECT_NE(QColor(shot.pixel(1, 1)), QColor(Qt::red)); // outside the circle
    view.setImage(QImage());
    EXPECT_TRUE(view.image().isNull());
}

// The default picture (a group's, or a person's without one) keeps the disc's rim under the figure's
// shoulders: the shoulders are in the rows' own colour, so without the rim the disc looks cut off at the bottom.
TEST(SharedViewsTest, TheDefaultPictureKeepsItsRimUnderTheShoulders)
{
    QPalette light;
    light.setColor(QPalette::Base, QColor(Qt::white));
    light.setColor(QPalette::Mid, QColor(0xa0, 0xa0, 0xa0));
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Mid, QColor(0x50, 0x50, 0x50));
    for (const QPalette &palette : {light, dark}) {
        for (const int side : {44, 88}) {
            SCOPED_TRACE(QStringLiteral("%1 at %2").arg(palette.color(QPalette::Base).name()).arg(side).toStdString());
            QImage image(side, side, QImage::Format_RGB32);
            image.fill(palette.color(QPalette::Base));
            {
                QPainter painter(&image);
                paintAvatarDisc(&painter, QRect(0, 0, side, side), QImage(), palette);
            }
            // Just inside the disc's bottom edge, below the shoulders' middle, and at its top: the disc's grey.
            for (const QPoint at : {QPoint(side / 2, side - 2), QPoint(side / 2, 1)}) {
                const QColor shown = image.pixelColor(at);
                const QColor mid = palette.color(QPalette::Mid);
                EXPECT_LE(std::abs(shown.red() - mid.red()) + std::abs(shown.green() - mid.green())
                              + std::abs(shown.blue() - mid.blue()),
                          24)
                    << at.x() << "," << at.y() << " " << shown.name().toStdString();
            }
            // The shoulders are still there, in the rows' colour, a little higher up.
            EXPECT_EQ(image.pixelColor(side / 2, side * 85 / 100), palette.color(QPalette::Base));
        }
    }
}

// The default picture stands out from what it is drawn on, in every scheme: where the palette's Mid is all but the
// rows' or the window's colour (a dark scheme's #262626 on #242424) the disc moves toward the text colour until it
// reads at least 2:1 against both; a palette whose Mid already reads keeps it. The rows, the title, the pickers
// and the avatar view of the call windows all paint it the same way.
TEST(SharedViewsTest, TheDefaultPictureStandsOutFromTheRowsAndTheWindowInEveryScheme)
{
    struct Case {
        const char *what;
        QColor base, window, mid, text;
        bool keepsMid;
    };
    const Case cases[] = {
        {"light", Qt::white, QColor(0xef, 0xef, 0xef), QColor(0xa0, 0xa0, 0xa0), Qt::black, true},
        {"dark, Mid apart", QColor(0x1e, 0x1e, 0x1e), QColor(0x1e, 0x1e, 0x1e), QColor(0x50, 0x50, 0x50),
         QColor(0xee, 0xee, 0xee), true},
        {"dark, Mid as the rows", QColor(0x24, 0x24, 0x24), QColor(0x2c, 0x2c, 0x2c), QColor(0x26, 0x26, 0x26),
         Qt::white, false},
        {"dark, Mid as the window", QColor(0x1a, 0x1a, 0x1a), QColor(0x30, 0x30, 0x30), QColor(0x31, 0x31, 0x31),
         QColor(0xdd, 0xdd, 0xdd), false},
        {"light, Mid as the rows", Qt::white, Qt::white, QColor(0xf5, 0xf5, 0xf5), QColor(0x20, 0x20, 0x20), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QPalette palette;
        palette.setColor(QPalette::Base, c.base);
        palette.setColor(QPalette::Window, c.window);
        palette.setColor(QPalette::Mid, c.mid);
        palette.setColor(QPalette::Text, c.text);
        const int side = 44;
        // In a row (drawn on Base) and in the avatar view (on the window), the disc above the figure's head.
        QImage row(side, side, QImage::Format_RGB32);
        row.fill(c.base);
        {
            QPainter painter(&row);
            paintAvatarDisc(&painter, QRect(0, 0, side, side), QImage(), palette);
        }
        QVKCircularImageView view;
        view.setPalette(palette);
        view.resize(side, side);
        const QImage shot = view.grab().toImage();
        for (const QColor shown : {row.pixelColor(side / 2, side / 10), shot.pixelColor(side / 2, side / 10)}) {
            EXPECT_GE(Theme::contrastRatio(shown, c.base), 2.0) << shown.name().toStdString();
            EXPECT_GE(Theme::contrastRatio(shown, c.window), 2.0) << shown.name().toStdString();
            if (c.keepsMid) {
                EXPECT_EQ(shown, c.mid);
            }
        }
        // The figure, in the rows' colour, on the disc.
        EXPECT_EQ(row.pixelColor(side / 2, side * 85 / 100), c.base);
        EXPECT_EQ(avatarDiscColour(palette) == c.mid, c.keepsMid);
    }
}

TEST(SharedViewsTest, MouseOverBoxReportsOnlyOnceTracking)
{
    CountingBox delegate;
    QVKMouseOverBox box;
    box.setDelegate(&delegate);
    enter(&box);
    leave(&box);
    EXPECT_TRUE(delegate.events.isEmpty());
    box.setUpTrackingArea();
    enter(&box);
    QTest::mouseMove(&box, QPoint(5, 5));
    leave(&box);
    EXPECT_EQ(delegate.events.first(), "enter");
    EXPECT_EQ(delegate.events.last(), "exit");
    {
        CountingBox gone;
        box.setDelegate(&gone);
    }
    enter(&box); // a delegate that went away hears nothing, and nothing breaks
}

TEST(SharedViewsTest, TintedButtonPaintsItsImageInOneColour)
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    image.setPixelColor(4, 4, Qt::black);
    NSButton_ImageTintColor button;
    EXPECT_TRUE(button.icon().isNull());
    button.setImage(image);
    EXPECT_EQ(button.effectiveTintColor(), Theme::themeBlue(button.palette()));
    button.setCustomTintColor(QColor(Qt::green));
    QImage shown = button.icon().pixmap(QSize(8, 8)).toImage();
    EXPECT_EQ(QColor(shown.pixel(4, 4)), QColor(Qt::green));
    EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 0);
    button.setCustomTintColor(std::nullopt);
    EXPECT_EQ(button.effectiveTintColor(), Theme::themeBlue(button.palette()));
}

// Every window's frame asks the application's icon for its sizes: each size is painted once and handed out
// again, the same picture as a first painting; another size or a disabled one is a picture of its own.
TEST(SharedViewsTest, TheAppIconPaintsEachSizeOnce)
{
    const QIcon icon = Theme::appIcon();
    const QPixmap first = icon.pixmap(QSize(32, 32));
    const QPixmap again = icon.pixmap(QSize(32, 32));
    EXPECT_EQ(again.cacheKey(), first.cacheKey()) << "painted anew";
    EXPECT_EQ(again.toImage(), Theme::appIcon().pixmap(QSize(32, 32)).toImage());
    const QImage image = first.toImage();
    EXPECT_EQ(image.size(), QSize(32, 32));
    EXPECT_EQ(QColor(image.pixel(2, 16)), QColor(0x1f, 0x6f, 0xd1)) << "the mark's blue square";
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "its rounded corner";
    const QPixmap larger = icon.pixmap(QSize(64, 64));
    EXPECT_NE(larger.cacheKey(), first.cacheKey());
    EXPECT_EQ(larger.size(), QSize(64, 64));
    const QPixmap disabled = icon.pixmap(QSize(32, 32), QIcon::Disabled);
    EXPECT_NE(disabled.cacheKey(), first.cacheKey());
    EXPECT_LT(qAlpha(disabled.toImage().pixel(2, 16)), 255) << "a disabled mark is faded";
}

// An icon the desktop's theme carries only far larger than controls draw it is read and scaled down away from the
// paint: once made, drawing it small reads no file (its file gone, it still draws, in its own colour). One the
// theme carries small is the theme's own.
TEST(SharedViewsTest, AThemeIconCarriedOnlyLargeIsScaledDownOnceAwayFromThePaint)
{
    QTemporaryDir root;
    const QString theme = root.filePath(QStringLiteral("tarnel-large-test"));
    ASSERT_TRUE(QDir().mkpath(theme + QStringLiteral("/512x512/devices")));
    ASSERT_TRUE(QDir().mkpath(theme + QStringLiteral("/24x24/actions")));
    QFile index(theme + QStringLiteral("/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Large\nDirectories=512x512/devices,24x24/actions\n\n"
                "[512x512/devices]\nSize=512\nType=Fixed\n\n[24x24/actions]\nSize=24\nType=Fixed\n");
    index.close();
    const QString large = theme + QStringLiteral("/512x512/devices/tarnel-large.png");
    QImage red(512, 512, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(large));
    QImage blue(24, 24, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    ASSERT_TRUE(blue.save(theme + QStringLiteral("/24x24/actions/tarnel-small.png")));

    struct Restore {
        QStringList paths = QIcon::themeSearchPaths();
        QString name = QIcon::themeName();
        ~Restore()
        {
            QIcon::setThemeSearchPaths(paths);
            QIcon::setThemeName(name);
        }
    } restore;
    QIcon::setThemeSearchPaths({root.path()});
    QIcon::setThemeName(QStringLiteral("tarnel-large-test"));

    const QIcon icon = Theme::themed(QStringLiteral("tarnel-large"));
    ASSERT_FALSE(icon.isNull());
    ASSERT_EVENTUALLY(icon.availableSizes().contains(QSize(16, 16)), true);
    ASSERT_TRUE(QFile::remove(large));
    QPixmapCache::clear();
    for (const int size : {16, 24, 32}) {
        SCOPED_TRACE(size);
        const QImage drawn = icon.pixmap(QSize(size, size)).toImage();
        EXPECT_EQ(drawn.size(), QSize(size, size));
        EXPECT_EQ(QColor(drawn.pixel(size / 2, size / 2)), QColor(Qt::red));
    }
    EXPECT_TRUE(Theme::themed(QStringLiteral("tarnel-large")).availableSizes().contains(QSize(16, 16)))
        << "asked again, the icon already made";

    const QIcon small = Theme::themed(QStringLiteral("tarnel-small"));
    EXPECT_EQ(small.availableSizes(), QList<QSize>{QSize(24, 24)});
    EXPECT_EQ(QColor(small.pixmap(QSize(24, 24)).toImage().pixel(12, 12)), QColor(Qt::blue));
}

TEST(SharedViewsTest, HoverCellCallsItsHookOnEnterAndLeaveOnly)
{
    CountingCell cell;
    enter(&cell);
    enter(&cell);
    leave(&cell);
    EXPECT_EQ(cell.changes, (QList<bool>{true, false}));
}

TEST(SharedViewsTest, OutlineListShowsEveryLevelExpandedAcrossTheRow)
{
    QStandardItemModel model;
    auto *top = new QStandardItem("top");
    auto *middle = new QStandardItem("middle");
    middle->appendRow(new QStandardItem("leaf"));
    top->appendRow(middle);
    model.appendRow(top);
    QVKOutlineListView outline;
    outline.setModel(&model);
    const QModelIndex topIndex = model.index(0, 0);
    const QModelIndex middleIndex = model.index(0, 0, topIndex);
    EXPECT_TRUE(outline.isExpanded(topIndex));
    EXPECT_TRUE(outline.isExpanded(middleIndex));
    EXPECT_TRUE(outline.isFirstColumnSpanned(0, middleIndex));
    EXPECT_EQ(outline.indentation(), 0);

    // Rows added later show expanded too.
    auto *second = new QStandardItem("second");
    second->appendRow(new QStandardItem("child"));
    model.appendRow(second);
    EXPECT_TRUE(outline.isExpanded(model.index(1, 0)));
}

TEST(SharedViewsTest, PresentedScreenCoversThePresentingOneUntilDismissed)
{
    QWidget presenting;
    presenting.resize(400, 300);
    auto *behind = new QPushButton("behind", &presenting);
    behind->setGeometry(10, 10, 100, 30);
    presenting.show();
    QWidget presented;
    QVKPresentAnimator animator;
    animator.animatePresentation(&presented, &presenting);
    EXPECT_EQ(presented.geometry(), presenting.rect());
    ASSERT_NE(animator.backgroundView(), nullptr);
    EXPECT_EQ(animator.backgroundView()->geometry(), presenting.rect());
    // Whatever lies at the button's place now is not the button.
    EXPECT_NE(presenting.childAt(QPoint(20, 20)), behind);
    presenting.resize(500, 400);
    EXPECT_EQ(presented.geometry(), presenting.rect());

    QSignalSpy dismissed(&animator, &QVKPresentAnimator::dismissed);
    animator.animateDismissal(&presented);
    ASSERT_EVENTUALLY(dismissed.size(), 1);
    EXPECT_EQ(animator.backgroundView(), nullptr);
    EXPECT_EQ(presenting.childAt(QPoint(20, 20)), behind);
}

TEST(SharedViewsTest, ScreensAreMadeByStoryboardAndSceneIdentifier)
{
    ScreenRegistry &registry = ScreenRegistry::shared();
    std::unique_ptr<QVKLoginViewController> login(
        registry.instantiate<QVKLoginViewController>("Main", "QVKLoginViewController"));
    EXPECT_NE(login, nullptr);
    EXPECT_TRUE(registry.has("Main", "QVKLoginProfileViewController"));
    EXPECT_TRUE(registry.has("Main", "QVKEditProfileViewController"));
    EXPECT_EQ(registry.instantiate("Main", "NoSuchScene"), nullptr);
    // Asked as another class, the scene is not handed out.
    EXPECT_EQ(registry.instantiate<QVKLoginViewController>("Main", "QVKEditProfileViewController"), nullptr);
}

TEST(AppDelegateTest, CallWaitingStartsOnAndAChoiceStays)
{
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(StandardDefaults().boolValue(AppDelegate::kCallWaitingKey));
    StandardDefaults().setBool(AppDelegate::kCallWaitingKey, false);
    delegate.applicationDidFinishLaunching();
    EXPECT_FALSE(StandardDefaults().boolValue(AppDelegate::kCallWaitingKey));
}

TEST(AppDelegateTest, ValidUrlsGoOnAndOthersAreLoggedAndDropped)
{
    AppDelegate delegate;
    QSignalSpy urls(&delegate, &AppDelegate::urlReceived);
    test::LogCapture log;
    delegate.handleURLEvent("tarnel://100@pbx.example.test/login");
    delegate.handleURLEvent("not a url");
    delegate.handleURLEvent("");
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(urls.at(0).at(0).toUrl().host(), "pbx.example.test");
    EXPECT_TRUE(log.contains("Received URL tarnel://100@pbx.example.test/login"));
    EXPECT_TRUE(log.contains("Received URL Event with invalid url: not a url"));
}

TEST(AppDelegateTest, ClosingTheMainWindowHidesItAndShowingBringsItBack)
{
    AppDelegate delegate;
    QWidget window;
    delegate.setMainWindow(&window);
    window.show();
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.isVisible());
    delegate.showMainWindow();
    EXPECT_TRUE(window.isVisible());
}

} // namespace

namespace {

TEST(LoginScreenKeyboardTest, TabVisitsTheControlsInFormOrder)
{
    QVKLoginViewController screen;
    screen.show();
    screen.form().setSaveProfile(true);
    QList<QWidget *> chain;
    for (QWidget *w = screen.profilePopupButton(); w && (chain.isEmpty() || w != screen.profilePopupButton());
         w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&screen) && w->isEnabled())
            chain.append(w);
    const QList<QWidget *> expected{screen.profilePopupButton(), screen.profileButton(),
                                    screen.serverInputField(),   screen.extensionInputField(),
                                    screen.passwordInputField(), screen.saveProfileButton(),
                                    screen.savePasswordButton(), screen.signInButton()};
    EXPECT_EQ(chain, expected);
}

} // namespace

// A search field's clear button: named for screen readers, there only while the field holds text (from the
// first paint on), and a click clears the field as an edit would.
TEST(SharedViewsTest, TheNamedClearButtonShowsOnlyWithTextAndClearsAsAnEdit)
{
    QLineEdit field;
    QAction *clear = addNamedClearButton(&field, QStringLiteral("Clear search"));
    field.resize(300, 30);
    field.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field, tarnel::test::kStateWaitMs));
    const QList<QToolButton *> buttons = field.findChildren<QToolButton *>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(buttons.size(), 1);
    QToolButton *button = buttons.first();
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Clear search"));
    EXPECT_EQ(clear->toolTip(), QStringLiteral("Clear search"));
    EXPECT_FALSE(button->isVisible());

    QTest::keyClicks(&field, "bo");
    EXPECT_TRUE(button->isVisible());
    QSignalSpy edited(&field, &QLineEdit::textEdited);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(field.text(), QString());
    ASSERT_EQ(edited.size(), 1);
    EXPECT_EQ(edited.first().first().toString(), QString());
    EXPECT_FALSE(button->isVisible());
}
