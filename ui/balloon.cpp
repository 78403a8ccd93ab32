/*
 * Sizes, places and paints a small speech-balloon window. The constructor fixes the size from the
 * text, with room for the arrow included. showUnder() then picks the side of the icon, records the
 * arrow's direction and tip and cuts the window to its outline, and painting draws that same
 * outline. Direction and tip must therefore be set before the mask is taken.
 */
#include "ui/balloon.h"

#include "ui/image_text_cell.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

KRBalloon::KRBalloon(const QString& text)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    , m_label(new QLabel(text, this))
{
    setObjectName(QStringLiteral("KestruneBalloon"));
    setWindowTitle(QStringLiteral("Kestrune balloon"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::NoFocus);
    m_label->setFont(KRImageTextCell::smallFont());
    m_label->setWordWrap(true);
    m_label->setTextFormat(Qt::PlainText);
    // The text colour is fixed because paintEvent() fills with white whatever the palette; a dark
    // theme's light text would vanish on it.
    m_label->setStyleSheet(QStringLiteral("color: black; background: transparent"));

    QSize size = m_label->sizeHint();
    if (size.width() > maxTextWidth) {
        m_label->setFixedWidth(maxTextWidth);
        size = QSize(maxTextWidth, std::min(m_label->heightForWidth(maxTextWidth), 600));
    }
    m_label->setGeometry(margin, arrowHeight + margin, size.width(), size.height());
    resize(size.width() + 2 * margin, size.height() + 2 * margin + arrowHeight);
}

void KRBalloon::showUnder(const QRect& icon)
{
    const QPoint anchor(icon.left() + icon.width() / 2, icon.bottom() + 1);
    QPoint topLeft(anchor.x() - width() / 2, anchor.y() + distance);
    m_arrowUp = true;
    if (const QScreen* screen = QGuiApplication::screenAt(anchor)) {
        const QRect area = screen->geometry();
        // The inner max keeps the clamp's bounds in order when the balloon is wider than the
        // screen; its left edge then stays visible.
        topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - width())));
        // It flips only when it would leave the screen below and fits above. With a screen 1080
        // high, an icon from 1050 to 1073 and a height of 60, the top would be 1077 and the end
        // 1137, so it moves to 1050 - 3 - 60 = 987.
        if (topLeft.y() + height() > area.bottom() + 1 && icon.top() - distance - height() >= area.top()) {
            m_arrowUp = false;
            topLeft.setY(icon.top() - distance - height());
        }
    }
    m_label->move(margin, (m_arrowUp ? arrowHeight : 0) + margin);
    m_arrowX = std::clamp(anchor.x() - topLeft.x(), 12, std::max(12, width() - 12));
    move(topLeft);
    setMask(QRegion(outline().toFillPolygon().toPolygon()));
    show();
    raise();
}

void KRBalloon::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() == Qt::LeftButton)
        emit clicked();
}

QPainterPath KRBalloon::outline() const
{
    const qreal bodyTop = m_arrowUp ? arrowHeight + 0.5 : 0.5;
    const QRectF body(0.5, bodyTop, width() - 1.0, height() - arrowHeight - 1.0);
    QPainterPath path;
    path.addRoundedRect(body, 6, 6);
    QPainterPath arrow;
    if (m_arrowUp) {
        // The arrow's base reaches half a pixel into the body (9 against 8.5), so united() merges
        // the two without a line between them.
        arrow.moveTo(m_arrowX - arrowHeight, arrowHeight + 1);
        arrow.lineTo(m_arrowX, 0.5);
        arrow.lineTo(m_arrowX + arrowHeight, arrowHeight + 1);
    } else {
        const qreal bottom = height() - 0.5;
        arrow.moveTo(m_arrowX - arrowHeight, bottom - arrowHeight - 1);
        arrow.lineTo(m_arrowX, bottom);
        arrow.lineTo(m_arrowX + arrowHeight, bottom - arrowHeight - 1);
    }
    arrow.closeSubpath();
    return path.united(arrow);
}

void KRBalloon::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(QPen(QColor(80, 80, 80), 1));
    painter.setBrush(Qt::white);
    painter.drawPath(outline());
}

void KRBalloon::resizeEvent(QResizeEvent*)
{
    m_arrowX = std::clamp(m_arrowX, 12, std::max(12, width() - 12));
}
