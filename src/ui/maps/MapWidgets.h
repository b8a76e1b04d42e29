#pragma once

#include "ui/common/TableKit.h"
#include "ui/maps/MapScreensLogic.h"
#include "ui/maps/MapServices.h"
#include "ui/maps/MapViewport.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QVariantAnimation;

namespace tarnel {
class ScreenRegistry;
}

namespace tarnel::maps {

class MapTileCache;
class PositionProvider;

// The map: tiles of the tile cache under a plain background and graticule (which is all it shows without
// network, with the centre's coordinates written on it), one pin, the attribution the tile server asks for.
// Drag or the arrow keys pan, the wheel or +/- zoom, a click (or Enter: the centre) reports the coordinate.
// Only the tiles on show are asked for.
class MapWidget : public QWidget
{
    Q_OBJECT
public:
    explicit MapWidget(QWidget *parent = nullptr);

    void setTileCache(MapTileCache *tiles);
    void setPin(const std::optional<MapPin> &pin);
    std::optional<MapPin> pin() const { return m_pin; }
    // Shows the region; animated only while the map is on screen. Before the map has a size the region waits.
    void setRegion(const MapRegion &region, bool animated = true);
    const MapViewport &viewport() const { return m_viewport; }
    // Whether the map writes its coordinates (tiles missing for want of network).
    bool isShowingCoordinates() const;

    QSize sizeHint() const override { return {480, 360}; }

signals:
    void clicked(const tarnel::maps::GeoCoordinate &coordinate);
    void regionChanged(const tarnel::maps::MapRegion &region);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void viewportChanged();
    void stopAnimation();

    MapViewport m_viewport;
    QPointer<MapTileCache> m_tiles;
    std::optional<MapPin> m_pin;
    std::optional<MapRegion> m_pendingRegion;
    QPointer<QVariantAnimation> m_animation; // deletes itself when it ends
    QPointF m_pressAt;
    QPointF m_lastDrag;
    bool m_pressed = false;
    bool m_dragging = false;
};

// The rows of the picker's result list: the place's name and its address line.
class LocationSearchResultModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { AddressRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;

    // The list is replaced as a whole (one reset), as each search replaces it.
    void setResults(const QList<Placemark> &results);
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    QList<Placemark> m_results;
};

// A result row (QVKLocationSearchResultCellView) on the table kit's row (selection and separator): the name
// over the address, in the palette's colours.
class QVKLocationSearchResultCellView : public QVKTableRowView
{
    Q_OBJECT
public:
    using QVKTableRowView::QVKTableRowView;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    // The row draws no text of its own: the two lines are painted here.
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
};

// The sheet in which the user picks a place to send: the map at the user's position, a search field (searching
// on Enter), the results, the chosen place's name, Send and Cancel.
class QVKSendLocationViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKSendLocationViewController(const MapServices &services, QWidget *parent = nullptr);
    ~QVKSendLocationViewController() override;

    void setDelegate(QVKSendLocationViewControllerDelegate *delegate) { m_picker.setDelegate(delegate); }
    LocationPicker &picker() { return m_picker; }
    MapWidget *mapView() const { return m_mapView; }
    QLineEdit *searchField() const { return m_searchField; }
    QListView *tableView() const { return m_tableView; }
    QLabel *locationNameLabel() const { return m_locationNameLabel; }
    QLabel *searchStatusLabel() const { return m_searchStatus; }
    QPushButton *sendButton() const { return m_sendButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    LocationSearchResultModel *resultModel() const { return m_model; }

signals:
    // Send (with a place) or Cancel: whoever shows the sheet closes it (a window closes itself as well).
    void dismissRequested();

private:
    void dismiss();

    LocationPicker m_picker;
    std::unique_ptr<PositionProvider> m_position;
    MapWidget *m_mapView;
    QLineEdit *m_searchField;
    QLabel *m_searchStatus;
    QListView *m_tableView;
    LocationSearchResultModel *m_model;
    QLabel *m_locationNameLabel;
    QPushButton *m_sendButton;
    QPushButton *m_cancelButton;
};

// A plain map that follows the user's position and can show one pin.
class QVKMapViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKMapViewController(const MapServices &services, QWidget *parent = nullptr);
    ~QVKMapViewController() override;

    void showPin(double latitude, double longitude) { m_state.showPin({latitude, longitude}); }
    MapViewState &state() { return m_state; }
    MapWidget *mapView() const { return m_mapView; }

protected:
    void showEvent(QShowEvent *event) override;

    MapViewState m_state;

private:
    std::unique_ptr<PositionProvider> m_position;
    MapWidget *m_mapView;
};

// Where a location message points: the map view with the message's place, pinned and titled once the
// geocoder names it. Set pinnedLocation before showing it.
class QVKMapPreviewViewController : public QVKMapViewController
{
    Q_OBJECT
public:
    explicit QVKMapPreviewViewController(const MapServices &services, QWidget *parent = nullptr);
    void setPinnedLocation(const std::optional<GeoCoordinate> &location) { m_state.setPinnedLocation(location); }
    // Closes the preview, as Esc does: a window of its own, it can be closed without a window manager's help.
    QPushButton *closeButton() const { return m_close; }

private:
    QPushButton *m_close = nullptr;
};

} // namespace tarnel::maps

namespace tarnel {
// "QVKChatStoryboard": "QVKSendLocationViewController", "QVKMapViewController", "QVKMapPreviewViewController".
void registerMapScreens(ScreenRegistry &registry);
} // namespace tarnel
