// The main window's stored frame, "Position" in the settings store: "x y width height", each
// truncated to an integer and separated by single spaces, with Qt's top-left origin. Only the size
// is used when a window is made (the window is centred), and only a size larger than 400 x 300.
#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

namespace KRWindowPosition {

inline constexpr const char* key = "Position";
inline constexpr QSize defaultSize { 640, 640 };

QString format(const QRectF& frame);
// The size to open with: the stored one when the text holds at least four numbers with a width
// above 400 and a height above 300; the default size otherwise.
QSize sizeFrom(const std::optional<QString>& stored);

} // namespace KRWindowPosition
