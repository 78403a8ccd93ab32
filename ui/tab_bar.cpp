#include "ui/tab_bar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTransform>
#include <cmath>

namespace {

const QColor tabFill = QColor::fromRgbF(0.98f, 0.98f, 0.98f);
const QColor tabOutline = QColor::fromRgbF(0.5f, 0.5f, 0.5f);
const QColor tabBaseline = QColor::fromRgbF(0.3f, 0.3f, 0.3f);

// From the tab's lower-left, y-up coordinates to the widget's top-left, y-down ones; the half
// pixel puts one-pixel lines on pixel centres.
QTransform flipped(int height)
{
    return QTransform(1, 0, 0, -1, 0.5, height - 0.5);
}

} // namespace

KRTabBarItem::KRTabBarItem(QWidget* parent)
    : QWidget(parent)
{
    // The bar does the hit testing on the tabs' shapes, not their rectangles.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

bool KRTabBarItem::setImage(const QPixmap& image)
{
    const QPixmap fitted = KRImageTextCell::fitImage(image);
    if (fitted.cacheKey() == m_cell.image().cacheKey() || (fitted.isNull() && m_cell.image().isNull()))
        return false;
    m_cell.setImage(fitted);
    update();
    return true;
}

bool KRTabBarItem::setText(const QString& text)
{
    if (text == m_cell.text())
        return false;
    m_cell.setText(text);
    // What a screen reader says for the painted tab.
    setAccessibleName(text);
    update();
    return true;
}

float KRTabBarItem::getMinimumWidth() const
{
    return KRTabBar::tabWidth(static_cast<float>(m_cell.cellSize().width()));
}

QPainterPath KRTabBarItem::getBackgroundPath() const
{
    const float w = static_cast<float>(width());
    const float h = static_cast<float>(height() - 2);
    QPainterPath path(QPointF(0, 0));
    path.cubicTo(QPointF(10, 0), QPointF(10, h), QPointF(20, h));
    path.lineTo(QPointF(w - 20, h));
    path.cubicTo(QPointF(w - 10, h), QPointF(w - 10, 0), QPointF(w, 0));
    return path;
}

bool KRTabBarItem::containsPoint(const QPoint& point) const
{
    QPainterPath closed = getBackgroundPath();
    closed.closeSubpath();
    return flipped(height()).map(closed).contains(QPointF(point - pos()));
}

void KRTabBarItem::paintEvent(QPaintEvent*)
{
    const float w = static_cast<float>(width());
    const float h = static_cast<float>(height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(flipped(height()));

    QPainterPath outline = getBackgroundPath();
    QPainterPath shape = outline;
    shape.closeSubpath();
    painter.fillPath(shape, tabFill);
    painter.strokePath(outline, QPen(tabOutline, 1));

    painter.setRenderHint(QPainter::Antialiasing, false);
    if (d_isSelected) {
        painter.setPen(QPen(tabFill, 1));
        painter.drawLine(QPointF(5, 0), QPointF(w - 1 - 5, 0));
    } else {
        painter.setPen(QPen(tabBaseline, 1));
        painter.drawLine(QPointF(3, 0), QPointF(w - 1 - 3, 0));
    }

    painter.resetTransform();
    painter.setRenderHint(QPainter::Antialiasing);
    const QSizeF cell = m_cell.cellSize();
    const float x = static_cast<float>(((w - 1) - cell.width()) * 0.5);
    const float yFromBottom = static_cast<float>(((h - 1) - cell.height()) / 3);
    const QRectF frame(x, h - yFromBottom - cell.height(), cell.width(), cell.height());
    m_cell.draw(painter, frame, isEnabled() ? QColor(Qt::black) : QColor(Qt::gray));
}

KRTabBar::KRTabBar(QWidget* parent)
    : QWidget(parent)
{
}

float KRTabBar::tabWidth(float naturalWidth)
{
    return naturalWidth < 50 ? 90.0f : naturalWidth + 40.0f;
}

std::vector<float> KRTabBar::tabPositions(const std::vector<float>& widths, float barWidth)
{
    const int n = static_cast<int>(widths.size());
    std::vector<float> positions;
    positions.reserve(n);
    float sum = 0;
    for (float width : widths)
        sum += width;
    float step = overlap;
    const float fitted = sum - static_cast<float>(n - 1) * overlap;
    if (barWidth < fitted && n > 1)
        step = (sum - barWidth) / static_cast<float>(n - 1);
    const float extra = barWidth > fitted ? barWidth - fitted : 0;
    float x = 0;
    for (int i = 0; i < n; ++i) {
        positions.push_back(x);
        x = x + widths[i] - step;
        if (extra > 0 && i == n - 3)
            x = x + extra;
    }
    return positions;
}

int KRTabBar::selectedIndex() const
{
    for (int i = 0; i < count(); ++i) {
        if (m_items[i]->d_isSelected)
            return i;
    }
    return -1;
}

void KRTabBar::addTabAtIndex(int index)
{
    auto* item = new KRTabBarItem(this);
    m_items.insert(std::clamp(index, 0, count()), item);
    item->show();
    selectTab(index);
    layoutTabs();
}

void KRTabBar::deleteTabAtIndex(int index)
{
    if (index < 0 || index >= count())
        return;
    delete m_items.takeAt(index);
    if (m_items.isEmpty()) {
        layoutTabs();
        return;
    }
    const int selected = std::min(index, count() - 1);
    selectTab(selected);
    layoutTabs();
    emit tabSelected(selected);
}

void KRTabBar::setText(const QString& text, const QPixmap& image, int index)
{
    KRTabBarItem* tab = item(index);
    if (tab == nullptr)
        return;
    const bool textChanged = tab->setText(text);
    const bool imageChanged = tab->setImage(image);
    if (textChanged || imageChanged)
        layoutTabs();
}

void KRTabBar::selectTab(int index)
{
    if (index < 0 || index >= count())
        return;
    // Raised last is drawn on top: the tabs right of the selected one from the far end inward,
    // then the tabs from the left up to the selected one.
    for (int i = count() - 1; i > index; --i) {
        m_items[i]->d_isSelected = false;
        m_items[i]->raise();
        m_items[i]->update();
    }
    for (int i = 0; i <= index; ++i) {
        m_items[i]->d_isSelected = i == index;
        m_items[i]->raise();
        m_items[i]->update();
    }
}

void KRTabBar::layoutTabs()
{
    std::vector<float> widths;
    widths.reserve(count());
    for (const KRTabBarItem* tab : m_items)
        widths.push_back(tab->getMinimumWidth());
    const std::vector<float> positions = tabPositions(widths, static_cast<float>(width()));
    for (int i = 0; i < count(); ++i)
        m_items[i]->setGeometry(std::lround(positions[i]), 0, std::lround(widths[i]), height());
    update();
}

void KRTabBar::mousePressEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    const int selected = selectedIndex();
    if (selected >= 0 && m_items[selected]->containsPoint(point))
        return;
    for (int i = count() - 1; i >= 0; --i) {
        if (m_items[i]->containsPoint(point)) {
            selectTab(i);
            layoutTabs();
            emit tabSelected(i);
            return;
        }
    }
}

void KRTabBar::resizeEvent(QResizeEvent*)
{
    layoutTabs();
}
