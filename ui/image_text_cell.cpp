/*
 * Measures and paints an item-view cell as a small image followed by one line of text. The
 * delegate fills a KRImageTextCell from the model's roles in both sizeHint() and paint(), so the
 * two must keep reading the same roles and allowing the same margins. The style still paints the
 * background.
 */
#include "ui/image_text_cell.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QIcon>
#include <QPainter>
#include <cmath>

QFont KRImageTextCell::smallFont()
{
    QFont font = QApplication::font();
    font.setPixelSize(11);
    return font;
}

// Sizes are in device-independent pixels: an icon rendered for a 200% screen has twice the
// pixels and keeps them, so it stays sharp at the size it has at 100%.
QPixmap KRImageTextCell::fitImage(const QPixmap& image)
{
    const QSizeF size = image.deviceIndependentSize();
    if (image.isNull() || (size.width() <= maxImageSide && size.height() <= maxImageSide))
        return image;
    // The target side is computed in real pixels and the ratio is set on the result: at ratio 2
    // the side is twice maxImageSide in pixels, yet it is laid out as maxImageSide.
    const qreal ratio = image.devicePixelRatio();
    const int side = qRound(maxImageSide * ratio);
    QPixmap fitted = image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    fitted.setDevicePixelRatio(ratio);
    return fitted;
}

QSizeF KRImageTextCell::cellSize() const
{
    const QFontMetricsF metrics(smallFont());
    const QSizeF image = m_image.isNull() ? QSizeF(0, 0) : m_image.deviceIndependentSize();
    const qreal height = std::max<qreal>(metrics.height(), image.height());
    return { metrics.horizontalAdvance(m_text) + image.width() + imageGap, height };
}

void KRImageTextCell::draw(QPainter& painter, const QRectF& frame, const QColor& textColor) const
{
    if (m_image.isNull() && m_text.isEmpty())
        return;
    QRectF textFrame = frame;
    if (!m_image.isNull()) {
        const QSizeF imageSize = m_image.deviceIndependentSize();
        const qreal part = imageSize.width() + imageGap;
        const QRectF imagePart(frame.left(), frame.top(), part, frame.height());
        QRectF imageRect(QPointF(), imageSize);
        // Centred over image plus gap, the image has half of imageGap on either side, and the text
        // starts where this part ends.
        imageRect.moveCenter(imagePart.center());
        if (imagePart.width() <= imageRect.width())
            imageRect.moveLeft(imagePart.left());
        painter.drawPixmap(imageRect.topLeft(), m_image);
        textFrame.setLeft(frame.left() + part);
    }
    painter.setFont(smallFont());
    painter.setPen(textColor);
    painter.drawText(textFrame, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_text);
}

void KRImageTextDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // With text and icon cleared, the style is left with the background and selection; otherwise
    // the content would appear twice.
    background.text.clear();
    background.icon = QIcon();
    option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    KRImageTextCell cell;
    const QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.canConvert<QIcon>())
        cell.setImage(decoration.value<QIcon>().pixmap(KRImageTextCell::maxImageSide));
    cell.setText(index.data(Qt::DisplayRole).toString());
    const QVariant foreground = index.data(Qt::ForegroundRole);
    const QColor color = foreground.isValid() ? foreground.value<QBrush>().color() : option.palette.text().color();
    // draw() changes font and pen, which would otherwise carry over to the next item.
    painter->save();
    cell.draw(*painter, QRectF(option.rect).adjusted(2, 0, -2, 0), color);
    painter->restore();
}

QSize KRImageTextDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    KRImageTextCell cell;
    const QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.canConvert<QIcon>())
        cell.setImage(decoration.value<QIcon>().pixmap(KRImageTextCell::maxImageSide));
    cell.setText(index.data(Qt::DisplayRole).toString());
    const QSizeF size = cell.cellSize();
    // Rounded up so that fractions are not cut off; the 4 added to the width are the 2 that
    // paint() leaves on each side. A cell 50.2 wide asks for 51 + 4 = 55.
    return QSize(std::ceil(size.width()) + 4, std::max<int>(std::ceil(size.height()), option.fontMetrics.height()) + 4);
}
