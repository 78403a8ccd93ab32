// An icon followed by a text, as the tabs and the list cells draw it: the icon at most 16 x 16
// (larger ones are scaled down to exactly that), 3 pixels before the text, the text in the small
// font. KRImageTextDelegate draws the same cell for an item view, taking the icon from
// Qt::DecorationRole.
#pragma once

#include <QFont>
#include <QPixmap>
#include <QSizeF>
#include <QString>
#include <QStyledItemDelegate>

class QPainter;
class QRectF;

class KRImageTextCell {
public:
    static constexpr int maxImageSide = 16;
    static constexpr int imageGap = 3;

    // The small font of tabs and cells.
    static QFont smallFont();
    // `image` itself when it fits in 16 x 16; otherwise scaled to 16 x 16.
    static QPixmap fitImage(const QPixmap& image);

    void setImage(const QPixmap& image) { m_image = fitImage(image); }
    const QPixmap& image() const { return m_image; }
    void setText(const QString& text) { m_text = text; }
    const QString& text() const { return m_text; }

    // A cell without an image but with a text: its text is centred vertically.
    bool isGroupCell() const { return m_image.isNull() && !m_text.isEmpty(); }
    // The text's natural size widened by the image width + 3 (or by 3 without an image).
    QSizeF cellSize() const;
    void draw(QPainter& painter, const QRectF& frame, const QColor& textColor) const;

private:
    QPixmap m_image;
    QString m_text;
};

class KRImageTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
