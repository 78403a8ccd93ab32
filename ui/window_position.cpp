/*
 * Writes a window frame as text and reads only the size back, falling back to the default size for
 * unusable text.
 */
#include "ui/window_position.h"

#include <QStringList>
#include <cmath>

QString KRWindowPosition::format(const QRectF& frame)
{
    const auto truncated = [](qreal value) { return QString::number(static_cast<long long>(std::trunc(value))); };
    return QStringList { truncated(frame.x()), truncated(frame.y()), truncated(frame.width()),
        truncated(frame.height()) }
        .join(QLatin1Char(' '));
}

QSize KRWindowPosition::sizeFrom(const std::optional<QString>& stored)
{
    if (!stored)
        return defaultSize;
    const QStringList parts = stored->split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() < 4)
        return defaultSize;
    long long numbers[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const double value = parts[i].toDouble(&ok);
        if (!ok || !std::isfinite(value) || std::abs(value) > 1e9)
            return defaultSize;
        numbers[i] = static_cast<long long>(std::trunc(value));
    }
    // Compared after truncation: a width of 400.9 counts as 400 and gives the default.
    if (numbers[2] <= 400 || numbers[3] <= 300)
        return defaultSize;
    return QSize(static_cast<int>(numbers[2]), static_cast<int>(numbers[3]));
}
