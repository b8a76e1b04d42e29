#pragma once

class QColor;
class QPainter;
class QRect;

namespace tarnel {

// The chat's own round buttons and badges, drawn rather than taken from the icon theme (themes name such pictures
// differently, and many have none): a disc in `fill` with the mark in `mark`, so none is ever a blank disc.
enum class RoundMark { play, pause, download };
void paintRoundButton(QPainter *painter, const QRect &rect, const QColor &fill, const QColor &mark, RoundMark shape);

} // namespace tarnel
