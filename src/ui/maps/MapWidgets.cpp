/*
 * Qt widgets for the map screens. MapWidget turns drag, wheel and key input into MapViewport
 * changes, paints through paintMap with images from the tile cache, and reports clicks and each
 * new region through signals. The send-location sheet feeds its search field, result list
 * (LocationSearchResultModel drawn by QVKLocationSearchResultCellView), map and buttons into a
 * LocationPicker, and the picker's signals push its state back into those widgets. The map view
 * and preview follow the same pattern with a MapViewState. registerMapScreens makes the three
 * screens constructible by name.
 */
#include "ui/maps/MapWidgets.h"

#include "foundation/Localization.h"
#include "ui/common/KeyboardRows.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/SharedViews.h"
#include "ui/maps/MapPainter.h"
#include "ui/maps/MapTileCache.h"
#include "ui/maps/PositionProvider.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>

namespace tarnel::maps {

namespace {

// Looks up a map string by appending the key to a fixed prefix in the "Maps" table; every visible
// and accessible text on these screens goes through it.
QString mapText(const char *key)
{
    return localizedString(QStringLiteral("com.corvanta.tarnel.map.") + QLatin1String(key), QStringLiteral("Maps"));
}

// Distance of one arrow-key press in view points, passed to panBy like a drag of that length.
constexpr double kKeyboardPanPoints = 80;

} // namespace

// ---- MapWidget

MapWidget::MapWidget(QWidget *parent) : QWidget(parent)
{
    // StrongFocus lets the map take focus by Tab and by click, so keyPressEvent can pan and zoom
    // and paintEvent draws the focus frame.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(mapText("accessible.map"));
    setAccessibleDescription(mapText("accessible.description"));
    setMinimumSize(200, 150);
    // The open hand marks the map as draggable; the mouse handlers switch to a closed hand only
    // once a press turns into a drag, and switch back on release.
    setCursor(Qt::OpenHandCursor);
}

void MapWidget::setTileCache(MapTileCache *tiles)
{
    // Drops every connection from the old cache to this widget, so a replaced cache no longer
    // triggers repaints.
    if (m_tiles)
        disconnect(m_tiles, nullptr, this, nullptr);
    m_tiles = tiles;
    if (m_tiles) {
        // A tile arriving, a tile failing or a change of offline state can each change what
        // paintEvent draws, so each one only schedules a repaint; qOverload selects the
        // no-argument update slot.
        connect(m_tiles, &MapTileCache::tileAvailable, this, qOverload<>(&QWidget::update));
        connect(m_tiles, &MapTileCache::tileFailed, this, qOverload<>(&QWidget::update));
        connect(m_tiles, &MapTileCache::offlineChanged, this, qOverload<>(&QWidget::update));
    }
    // Repaints even for a null cache, because paintEvent then writes coordinates instead of
    // drawing tiles.
    update();
}

void MapWidget::setPin(const std::optional<MapPin> &pin)
{
    m_pin = pin;
    // Rebuilt from the base text on each call, so a new pin's title replaces the previous one
    // instead of piling up; a pin without a title gets the base text alone.
    QString description = mapText("accessible.description");
    if (pin && !pin->title.isEmpty())
        description = pin->title + QStringLiteral(". ") + description;
    setAccessibleDescription(description);
    update();
}

void MapWidget::setRegion(const MapRegion &region, bool animated)
{
    // A running animation is stopped first so that its next frame cannot overwrite the new region.
    stopAnimation();
    // Without a size the viewport cannot fit a zoom, so the region is stored and resizeEvent
    // applies it once the widget has a size; a later call replaces the stored region.
    if (m_viewport.size().isEmpty()) {
        m_pendingRegion = region;
        return;
    }
    // The target is fitted on a copy, so the final centre and zoom are known before the shown
    // viewport changes.
    MapViewport target = m_viewport;
    target.setRegion(region);
    // A hidden map jumps straight to the target; viewportChanged still emits regionChanged.
    if (!animated || !isVisible()) {
        m_viewport = target;
        viewportChanged();
        return;
    }
    const GeoCoordinate from = m_viewport.center();
    const double fromZoom = m_viewport.zoom();
    const GeoCoordinate to = target.center();
    double toLongitude = to.longitude;
    // Longitude is interpolated without wrapping, so the end point is shifted by 360° when the
    // direct difference exceeds 180°: going from 170 to -170 gives toLongitude 190, a 20° move
    // east rather than 340° west, and setCenter normalizes each intermediate value.
    if (toLongitude - from.longitude > 180) // the short way round the antimeridian
        toLongitude -= 360;
    else if (from.longitude - toLongitude > 180)
        toLongitude += 360;
    const double toZoom = target.zoom();
    // Parented to this widget and held in a QPointer, so a deleted animation is never reached
    // through a dangling pointer.
    m_animation = new QVariantAnimation(this);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(250);
    m_animation->setEasingCurve(QEasingCurve::InOutQuad);
    // Each frame moves latitude, the shifted longitude and zoom linearly in the eased t. The start
    // and end values are captured by copy, so the frames never read the target viewport.
    connect(m_animation, &QVariantAnimation::valueChanged, this, [=, this](const QVariant &value) {
        const double t = value.toDouble();
        m_viewport.setCenter(
            {from.latitude + (to.latitude - from.latitude) * t, from.longitude + (toLongitude - from.longitude) * t});
        m_viewport.setZoom(fromZoom + (toZoom - fromZoom) * t);
        viewportChanged();
    });
    // DeleteWhenStopped frees the animation when it finishes or is stopped, which is why
    // stopAnimation only stops it and clears the pointer.
    m_animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void MapWidget::stopAnimation()
{
    if (m_animation) {
        m_animation->stop(); // which deletes it
        // Cleared here so a later call finds no animation to stop.
        m_animation = nullptr;
    }
}

// Coordinates are written when there is no cache at all or when the cache reports it is offline.
bool MapWidget::isShowingCoordinates() const { return m_tiles.isNull() || m_tiles->isOffline(); }

// Every viewport change goes through here: animation frames, drags, the wheel, keys, resizes and
// an immediate setRegion. This keeps the repaint and regionChanged in step with the viewport.
void MapWidget::viewportChanged()
{
    update();
    emit regionChanged(m_viewport.region());
}

void MapWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The options start from the widget's palette and then take the pin, the offline flag and,
    // only while tiles come from the network, the attribution text.
    MapPaintOptions options = MapPaintOptions::fromPalette(palette());
    if (m_pin)
        options.pin = m_pin->coordinate;
    options.showCoordinates = isShowingCoordinates();
    if (m_tiles && !m_tiles->isOffline())
        options.attribution = m_tiles->attribution();
    // The tile callback captures its own QPointer copy and returns an empty image once the cache
    // is gone.
    QPointer<MapTileCache> tiles = m_tiles;
    paintMap(
        painter, m_viewport, [tiles](const TileId &tile) { return tiles ? tiles->tile(tile) : QImage(); }, options);
    // The callout is drawn only for a pin with a title, centred over the pin's view point.
    if (m_pin && !m_pin->title.isEmpty()) {
        const QPointF tip = m_viewport.pointOf(m_pin->coordinate);
        const QString text =
            m_pin->subtitle.isEmpty() ? m_pin->title : m_pin->title + QLatin1Char('\n') + m_pin->subtitle;
        // Measures the text against a 300-point-wide rect centred on the tip; with no wrap flag,
        // lines break only at the newline between title and subtitle.
        const QRectF bounds =
            painter.boundingRect(QRectF(tip.x() - 150, tip.y() - 44, 300, 0), Qt::AlignHCenter | Qt::AlignBottom, text);
        // Pads the text by 6 points on each side and 3 above and below, then moves the box so its
        // bottom sits 40 points above the tip; a tip at y 200 puts the box bottom at y 160.
        QRectF box = bounds.adjusted(-6, -3, 6, 3);
        box.moveBottom(tip.y() - 40);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(palette().color(QPalette::Mid));
        painter.setBrush(palette().color(QPalette::Base));
        painter.drawRoundedRect(box, 4, 4);
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(box, Qt::AlignCenter, text);
    }
    // The focus frame is drawn last, so it lies over the tiles and the callout.
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

void MapWidget::resizeEvent(QResizeEvent *)
{
    // The centre is saved and set again around the size change, so the place in the middle stays
    // the same across a resize.
    const GeoCoordinate center = m_viewport.center();
    m_viewport.setSize(size());
    m_viewport.setCenter(center);
    // Applies a region that setRegion deferred while the size was empty, then discards it so it is
    // applied only once.
    if (m_pendingRegion && !size().isEmpty()) {
        m_viewport.setRegion(*m_pendingRegion);
        m_pendingRegion.reset();
    }
    viewportChanged();
}

void MapWidget::mousePressEvent(QMouseEvent *event)
{
    // Only the left button pans or clicks; other buttons are passed to QWidget.
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // A press interrupts any animated move, so the drag starts from the view on screen.
    stopAnimation();
    m_pressed = true;
    m_dragging = false;
    // m_pressAt is measured against the drag threshold; m_lastDrag is the reference point for each
    // incremental pan.
    m_pressAt = m_lastDrag = event->position();
}

void MapWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed)
        return;
    // While the Manhattan distance from the press stays below the platform's drag distance, the
    // press is still a click. Once it crosses that distance, it stays a drag for the rest of the
    // gesture.
    if (!m_dragging && (event->position() - m_pressAt).manhattanLength() >= QApplication::startDragDistance()) {
        m_dragging = true;
        setCursor(Qt::ClosedHandCursor);
    }
    if (m_dragging) {
        // Pans by the change since the last move event, not since the press: a pointer moving from
        // (100,100) to (110,95) pans by (10,-5).
        m_viewport.panBy(event->position() - m_lastDrag);
        m_lastDrag = event->position();
        viewportChanged();
    }
}

void MapWidget::mouseReleaseEvent(QMouseEvent *event)
{
    // A release without a matching left press, or a release of another button, goes to QWidget, so
    // it cannot emit clicked.
    if (!m_pressed || event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    m_pressed = false;
    setCursor(Qt::OpenHandCursor);
    // A press that never crossed the drag threshold counts as a click at the release point.
    if (!m_dragging)
        emit clicked(m_viewport.coordinateAt(event->position()));
    m_dragging = false;
}

void MapWidget::wheelEvent(QWheelEvent *event)
{
    stopAnimation();
    // angleDelta is in eighths of a degree and one standard notch reports 120, so steps counts
    // notches. Scrolls with no vertical part give 0 and are ignored.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    // Half a step per notch, so each notch scales the map by the square root of 2 (about 1.41)
    // while the coordinate under the pointer stays fixed.
    m_viewport.zoomBy(steps / 2, event->position());
    viewportChanged();
}

void MapWidget::keyPressEvent(QKeyEvent *event)
{
    // Keyboard zoom anchors on the widget centre, so the place in the middle stays where it is.
    const QPointF center(width() / 2.0, height() / 2.0);
    switch (event->key()) {
    // Offsets carry the sign of a drag: Left moves the content 80 points right and reveals what
    // lay to the west, and Up reveals what lay to the north.
    case Qt::Key_Left: m_viewport.panBy({kKeyboardPanPoints, 0}); break;
    case Qt::Key_Right: m_viewport.panBy({-kKeyboardPanPoints, 0}); break;
    case Qt::Key_Up: m_viewport.panBy({0, kKeyboardPanPoints}); break;
    case Qt::Key_Down: m_viewport.panBy({0, -kKeyboardPanPoints}); break;
    case Qt::Key_Plus:
    case Qt::Key_Equal: m_viewport.zoomBy(1, center); break;
    case Qt::Key_Minus: m_viewport.zoomBy(-1, center); break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    // The activation keys report the centre as a click and return early, skipping viewportChanged
    // because the view did not move.
    case Qt::Key_Space: emit clicked(m_viewport.center()); return;
    // Other keys go to QWidget so that Tab and shortcuts keep working.
    default: return QWidget::keyPressEvent(event);
    }
    // Reached only after a pan or zoom; stopping the animation keeps its next frame from undoing
    // the key's move.
    stopAnimation();
    viewportChanged();
}

// ---- results

void LocationSearchResultModel::setResults(const QList<Placemark> &results)
{
    // A full reset, not row inserts, because each search replaces the whole list; attached views
    // rebuild from scratch.
    beginResetModel();
    m_results = results;
    endResetModel();
}

int LocationSearchResultModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : int(m_results.size());
}

QVariant LocationSearchResultModel::data(const QModelIndex &index, int role) const
{
    // checkIndex turns away indexes from other models, rows out of range and child indexes before
    // at() is reached.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Placemark &p = m_results.at(index.row());
    switch (role) {
    // A null name is returned as an empty, non-null string.
    case Qt::DisplayRole: return p.name.isNull() ? QString(QLatin1String("")) : p.name;
    case AddressRole: return formattedAddress(p);
    // A screen reader hears the name and the address as one comma-separated string.
    case Qt::AccessibleTextRole: return p.name + QStringLiteral(", ") + formattedAddress(p);
    default: return {};
    }
}

void QVKLocationSearchResultCellView::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QVKTableRowView::initStyleOption(option, index);
    option->text.clear();
}

void QVKLocationSearchResultCellView::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                            const QModelIndex &index) const
{
    // The base row paints the background, selection and separator first, and both text lines are
    // drawn over it.
    QVKTableRowView::paint(painter, option, index);
    // The 4-point top and bottom insets plus the 2-point gap between the lines make up the 10
    // extra points in sizeHint.
    const QRect rect = option.rect.adjusted(8, 4, -8, -4);
    const QPalette &palette = option.palette;
    QFont bold = option.font;
    bold.setBold(true);
    const QFontMetrics boldMetrics(bold);
    const QFontMetrics metrics(option.font);
    // save and restore keep the font and pen changes from reaching the next row painted with this
    // painter.
    painter->save();
    painter->setFont(bold);
    painter->setPen(palette.color(QPalette::Text));
    // Name line: bold, one bold line high at the top, elided on the right to fit the inset width.
    painter->drawText(QRect(rect.topLeft(), QSize(rect.width(), boldMetrics.height())),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      boldMetrics.elidedText(index.data().toString(), Qt::ElideRight, rect.width()));
    painter->setFont(option.font);
    painter->setPen(palette.color(QPalette::PlaceholderText));
    // Address line: normal font in the placeholder colour, 2 points under the name line, also
    // elided to the width.
    painter->drawText(
        QRect(QPoint(rect.left(), rect.top() + boldMetrics.height() + 2), QSize(rect.width(), metrics.height())),
        Qt::AlignLeft | Qt::AlignVCenter,
        metrics.elidedText(index.data(LocationSearchResultModel::AddressRole).toString(), Qt::ElideRight,
                           rect.width()));
    painter->restore();
}

QSize QVKLocationSearchResultCellView::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    QFont bold = option.font;
    bold.setBold(true);
    // The width of 200 is nominal. The height is one bold line, one normal line and 10 points of
    // padding, for example 17 + 15 + 10 = 42.
    return {200, QFontMetrics(bold).height() + QFontMetrics(option.font).height() + 10};
}

// ---- picker sheet

QVKSendLocationViewController::QVKSendLocationViewController(const MapServices &services, QWidget *parent)
    : QWidget(parent), m_position(services.makePosition ? services.makePosition() : nullptr),
      m_mapView(new MapWidget(this)), m_searchField(new QLineEdit(this)), m_searchStatus(new QLabel(this)),
      m_tableView(new QListView(this)), m_model(new LocationSearchResultModel(this)),
      m_locationNameLabel(new QLabel(this)), m_sendButton(new QPushButton(mapText("send"), this)),
      m_cancelButton(new QPushButton(mapText("cancel"), this))
{
    // PlainText shows status text and place names literally, never as rich text.
    m_searchStatus->setTextFormat(Qt::PlainText);
    m_locationNameLabel->setTextFormat(Qt::PlainText);
    setWindowTitle(mapText("picker.title"));
    setAutoFillBackground(true);
    // services.tiles may be null, in which case the map writes coordinates instead of showing
    // tiles.
    m_mapView->setTileCache(services.tiles);

    auto *findLabel = new QLabel(mapText("search.label"), this);
    findLabel->setTextFormat(Qt::PlainText);
    findLabel->setBuddy(m_searchField);
    m_searchField->setPlaceholderText(mapText("search.placeholder"));
    // A clear button a screen reader can name.
    addNamedClearButton(m_searchField, mapText("search.clear"));
    m_searchField->setAccessibleName(mapText("search.placeholder"));
    m_searchStatus->setText(mapText("search.unavailable"));
    m_tableView->setModel(m_model);
    m_tableView->setItemDelegate(new QVKLocationSearchResultCellView(m_tableView));
    m_tableView->setAccessibleName(mapText("results.accessible"));
    m_tableView->setUniformItemSizes(true);
    // A new answer replaces the places under the keyboard: when it comes back, one scrolled out of view is no
    // choice.
    startKeysWhereTheUserLooks(m_tableView);
    m_locationNameLabel->setAccessibleName(mapText("chosen.accessible"));
    m_locationNameLabel->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    m_locationNameLabel->setFocusPolicy(Qt::TabFocus);
    // No button is default or auto-default, so Enter stays with the focused widget, and the search
    // field searches on it instead of a button being pressed.
    m_sendButton->setDefault(false);
    m_sendButton->setAutoDefault(false);
    m_cancelButton->setAutoDefault(false);

    auto *side = new QWidget(this);
    auto *sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    auto *searchRow = new QHBoxLayout;
    searchRow->addWidget(findLabel);
    searchRow->addWidget(m_searchField, 1);
    sideLayout->addLayout(searchRow);
    sideLayout->addWidget(m_searchStatus);
    sideLayout->addWidget(m_tableView, 1);
    // The search side and the map share the width; the map takes any extra space, and neither pane
    // can be collapsed to nothing.
    auto *splitter = new QSplitter(this);
    splitter->addWidget(side);
    splitter->addWidget(m_mapView);
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(false);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_locationNameLabel, 1);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_sendButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(splitter, 1);
    layout->addLayout(buttons);
    // Tab order follows the layout: search, results, map, chosen name, Cancel, Send. Down in the
    // search field also moves into the results.
    setTabOrder(m_searchField, m_tableView);
    downEntersResults(m_searchField, m_tableView);
    setTabOrder(m_tableView, m_mapView);
    setTabOrder(m_mapView, m_locationNameLabel);
    setTabOrder(m_locationNameLabel, m_cancelButton);
    setTabOrder(m_cancelButton, m_sendButton);

    // From here on, user input flows into the LocationPicker, and the picker's signals further
    // down write its state back into the widgets.
    connect(m_searchField, &QLineEdit::returnPressed, this, [this] { m_picker.search(m_searchField->text()); });
    connect(m_tableView, &QListView::activated, this,
            [this](const QModelIndex &index) { m_picker.chooseResult(index.isValid() ? index.row() : -1); });
    connect(m_mapView, &MapWidget::clicked, &m_picker, &LocationPicker::clickedAt);
    connect(m_mapView, &MapWidget::regionChanged, &m_picker, &LocationPicker::setVisibleRegion);
    connect(m_sendButton, &QPushButton::clicked, &m_picker, &LocationPicker::send);
    connect(m_cancelButton, &QPushButton::clicked, &m_picker, &LocationPicker::cancel);
    // The pin, the name, the results and the region are read back from the picker each time it
    // signals a change.
    connect(&m_picker, &LocationPicker::pinChanged, this, [this] { m_mapView->setPin(m_picker.pin()); });
    connect(&m_picker, &LocationPicker::locationNameChanged, this,
            [this] { m_locationNameLabel->setText(m_picker.locationName()); });
    connect(&m_picker, &LocationPicker::searchResultsChanged, this,
            [this] { m_model->setResults(m_picker.searchResults()); });
    // Regions the picker asks for animate, unless the map is hidden or has no size yet.
    connect(&m_picker, &LocationPicker::regionRequested, this,
            [this](const MapRegion &region) { m_mapView->setRegion(region, true); });
    connect(&m_picker, &LocationPicker::closeRequested, this, &QVKSendLocationViewController::dismiss);

    // The position provider stays owned by this widget and the picker gets a raw pointer; it is
    // null when services has no makePosition.
    m_picker.setSources({services.geocoder, m_position.get()});
    // When search is unavailable, the field is disabled and the status label stays visible;
    // otherwise the label is hidden.
    m_searchStatus->setVisible(!m_picker.isSearchAvailable());
    m_searchField->setEnabled(m_picker.isSearchAvailable());
    m_picker.start();
}

QVKSendLocationViewController::~QVKSendLocationViewController() = default;

void QVKSendLocationViewController::dismiss()
{
    // The signal comes first so that whoever embedded the sheet can remove it; a top-level sheet
    // also closes itself.
    emit dismissRequested();
    if (isWindow())
        close();
}

// ---- map view and preview

QVKMapViewController::QVKMapViewController(const MapServices &services, QWidget *parent)
    : QWidget(parent), m_position(services.makePosition ? services.makePosition() : nullptr),
      m_mapView(new MapWidget(this))
{
    // A default title, replaced when the state reports one.
    setWindowTitle(mapText("view.title"));
    m_mapView->setTileCache(services.tiles);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_mapView);
    m_state.setSources({services.geocoder, m_position.get()});
    connect(&m_state, &MapViewState::pinChanged, this, [this] { m_mapView->setPin(m_state.pin()); });
    connect(&m_state, &MapViewState::regionRequested, this,
            [this](const MapRegion &region) { m_mapView->setRegion(region, true); });
    // A state title of nullopt leaves the current window title in place.
    connect(&m_state, &MapViewState::titleChanged, this, [this] {
        if (const auto title = m_state.title())
            setWindowTitle(*title);
    });
}

QVKMapViewController::~QVKMapViewController() = default;

void QVKMapViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // start() runs on each show event, re-shows included, after the base handler; a pinned
    // location set before showing is already in the state by then.
    m_state.start();
}

QVKMapPreviewViewController::QVKMapPreviewViewController(const MapServices &services, QWidget *parent)
    : QVKMapViewController(services, parent)
{
    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(8, 4, 8, 8);
    bar->addStretch();
    m_close = new QPushButton(mapText("preview.close"), this);
    bar->addWidget(m_close);
    // The base constructor gave this widget a QVBoxLayout holding only the map, so the cast holds
    // and the bar sits under the map.
    static_cast<QVBoxLayout *>(layout())->addLayout(bar);
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The Esc shortcut fires while focus is anywhere inside the preview, including on the map,
    // which passes unhandled keys on.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
}

} // namespace tarnel::maps

namespace tarnel {

void registerMapScreens(ScreenRegistry &registry)
{
    using namespace maps;
    // All three screens are registered under one storyboard name. Each factory reads
    // MapServices::shared() when a screen is created, not when it is registered, and parents the
    // new widget to the given parent.
    const QString storyboard = QStringLiteral("QVKChatStoryboard");
    registry.registerScene(storyboard, QStringLiteral("QVKSendLocationViewController"), [](QWidget *parent) {
        return new QVKSendLocationViewController(MapServices::shared(), parent);
    });
    registry.registerScene(storyboard, QStringLiteral("QVKMapViewController"),
                           [](QWidget *parent) { return new QVKMapViewController(MapServices::shared(), parent); });
    registry.registerScene(storyboard, QStringLiteral("QVKMapPreviewViewController"), [](QWidget *parent) {
        return new QVKMapPreviewViewController(MapServices::shared(), parent);
    });
}

} // namespace tarnel
