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

QPixmap KRImageTextCell::fitImage(const QPixmap& image)
{
    if (image.isNull() || (image.width() <= maxImageSide && image.height() <= maxImageSide))
        return image;
    return image.scaled(maxImageSide, maxImageSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QSizeF KRImageTextCell::cellSize() const
{
    const QFontMetricsF metrics(smallFont());
    const qreal imageWidth = m_image.isNull() ? 0 : m_image.width();
    const qreal height = std::max<qreal>(metrics.height(), m_image.isNull() ? 0 : m_image.height());
    return { metrics.horizontalAdvance(m_text) + imageWidth + imageGap, height };
}

void KRImageTextCell::draw(QPainter& painter, const QRectF& frame, const QColor& textColor) const
{
    if (m_image.isNull() && m_text.isEmpty())
        return;
    QRectF textFrame = frame;
    if (!m_image.isNull()) {
        const qreal part = m_image.width() + imageGap;
        const QRectF imagePart(frame.left(), frame.top(), part, frame.height());
        QRectF imageRect(QPointF(), QSizeF(m_image.size()));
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
    return QSize(std::ceil(size.width()) + 4, std::max<int>(std::ceil(size.height()), option.fontMetrics.height()) + 4);
}
