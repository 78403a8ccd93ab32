// Frames given with the origin at the lower left of their parent, as Qt rectangles.
#pragma once

#include <QRect>

inline QRect fromLowerLeft(int parentHeight, int x, int y, int width, int height)
{
    return QRect(x, parentHeight - y - height, width, height);
}
