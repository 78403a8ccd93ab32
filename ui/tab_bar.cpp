/*
 * Lays out and draws a row of overlapping tabs with sloping sides, and reports the user's choice
 * through tabSelected. The tabs are child widgets that paint themselves but let the mouse through;
 * the bar tests points against their shapes from the top of the stack down, so the order in which
 * selectTab() raises them decides both what is seen and what a click hits. Changes to texts, tabs,
 * pinning or size lead to layoutTabs(), which measures the tabs, has layoutFor() compute the
 * places and applies them. The first visible tab and the overflow flag carry over from one layout
 * to the next.
 */
#include "ui/tab_bar.h"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QToolTip>
#include <QTransform>
#include <algorithm>
#include <cmath>

namespace {

const QColor tabFill = QColor::fromRgbF(0.98f, 0.98f, 0.98f);
const QColor tabOutline = QColor::fromRgbF(0.5f, 0.5f, 0.5f);
const QColor tabBaseline = QColor::fromRgbF(0.3f, 0.3f, 0.3f);

// From the tab's lower-left, y-up coordinates to the widget's top-left, y-down ones; the half
// pixel puts one-pixel lines on pixel centres.
QTransform flipped(int height)
{
    // At a height of 24, y 0 maps to 23.5, the centre of the bottom pixel row, and y 22 maps to
    // 1.5.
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
    // Compares cache keys, not pixels, so an equal picture held in another pixmap counts as a
    // change. The result tells the bar whether it has to lay out again.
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

bool KRTabBarItem::isElided() const
{
    // The half pixel allows for layoutTabs() rounding widths: a tab that needs 120.4 and gets 120
    // is not elided.
    return static_cast<float>(width()) + 0.5f < getMinimumWidth();
}

QPainterPath KRTabBarItem::getBackgroundPath() const
{
    const float w = static_cast<float>(width());
    const float h = static_cast<float>(height() - 2);
    QPainterPath path(QPointF(0, 0));
    // The slopes take 20 pixels at either end, which is where the 40 in tabWidth() goes. The path
    // is left open along the base so that stroking it draws no line there.
    path.cubicTo(QPointF(10, 0), QPointF(10, h), QPointF(20, h));
    path.lineTo(QPointF(w - 20, h));
    path.cubicTo(QPointF(w - 10, h), QPointF(w - 10, 0), QPointF(w, 0));
    return path;
}

bool KRTabBarItem::containsPoint(const QPoint& point) const
{
    QPainterPath closed = getBackgroundPath();
    closed.closeSubpath();
    // The point is in the bar's coordinates, hence the subtraction of pos(). A point in a top
    // corner, outside the slope, is not a hit, which lets tabAt() go on to the neighbour below.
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
    // The base line is drawn separately: in the fill colour for the selected tab, so that no line
    // closes its foot, and in the dark colour for the others.
    if (d_isSelected) {
        painter.setPen(QPen(tabFill, 1));
        painter.drawLine(QPointF(5, 0), QPointF(w - 1 - 5, 0));
    } else {
        painter.setPen(QPen(tabBaseline, 1));
        painter.drawLine(QPointF(3, 0), QPointF(w - 1 - 3, 0));
    }

    // Text drawn under the flipped transform would be upside down, so the cell is placed in
    // ordinary y-down coordinates.
    painter.resetTransform();
    painter.setRenderHint(QPainter::Antialiasing);
    // Only this copy is shortened; m_cell keeps the full text for measuring, the tooltip and the
    // list menu.
    KRImageTextCell shown = m_cell;
    if (isElided()) {
        // The text gets what the tab's width leaves after the slopes and the icon.
        const qreal image = m_cell.image().isNull() ? 0 : m_cell.image().deviceIndependentSize().width();
        const qreal room = w - 40 - image - KRImageTextCell::imageGap;
        shown.setText(QFontMetricsF(KRImageTextCell::smallFont())
                          .elidedText(m_cell.text(), Qt::ElideRight, std::max<qreal>(room, 0)));
    }
    const QSizeF cell = shown.cellSize();
    const float x = static_cast<float>(((w - 1) - cell.width()) * 0.5);
    // A third of the spare height goes below the cell: with h 25 and a cell 15 high, 9 pixels are
    // spare and 3 go below.
    const float yFromBottom = static_cast<float>(((h - 1) - cell.height()) / 3);
    const QRectF frame(x, h - yFromBottom - cell.height(), cell.width(), cell.height());
    shown.draw(painter, frame, isEnabled() ? QColor(Qt::black) : QColor(Qt::gray));
}

KRTabBar::KRTabBar(QWidget* parent)
    : QWidget(parent)
{
    m_listButton = new QToolButton(this);
    m_listButton->setObjectName(QStringLiteral("TabListButton"));
    m_listButton->setArrowType(Qt::DownArrow);
    m_listButton->setAutoRaise(true);
    m_listButton->setFocusPolicy(Qt::NoFocus);
    m_listButton->setToolTip(tr("All tabs"));
    m_listButton->setAccessibleName(tr("All tabs"));
    m_listMenu = new QMenu(this);
    m_listMenu->setObjectName(QStringLiteral("TabList"));
    // The menu opens below the button, without the arrow that setMenu() would add to the button's.
    connect(m_listButton, &QToolButton::clicked, this, [this] {
        fillListMenu();
        m_listMenu->popup(m_listButton->mapToGlobal(QPoint(0, m_listButton->height())));
    });
    // Stays hidden until layoutTabs() finds that some tabs do not fit.
    m_listButton->hide();
}

float KRTabBar::tabWidth(float naturalWidth)
{
    // Small contents share a minimum: 30 gives 90, 50 also gives 90, and 80 gives 120.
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
    // The step is how far a tab reaches under its neighbour. When the tabs do not fit it grows
    // until the last one ends at the bar's right edge: three tabs of 100 that do not fit into 200
    // get (300 - 200) / 2 = 50 and start at 0, 50 and 100. A single tab has no neighbour to slide
    // under, and the n > 1 test also avoids dividing by zero.
    float step = overlap;
    const float fitted = sum - static_cast<float>(n - 1) * overlap;
    if (barWidth < fitted && n > 1)
        step = (sum - barWidth) / static_cast<float>(n - 1);
    const float extra = barWidth > fitted ? barWidth - fitted : 0;
    float x = 0;
    for (int i = 0; i < n; ++i) {
        positions.push_back(x);
        x = x + widths[i] - step;
        // Spare width goes in front of the last two tabs, which pushes them to the right end. With
        // fewer than three tabs the index is not reached and they stay at the left.
        if (extra > 0 && i == n - 3)
            x = x + extra;
    }
    return positions;
}

KRTabBar::Layout KRTabBar::layoutFor(
    const std::vector<float>& natural, int pinned, float barWidth, float buttons, int selected, int first)
{
    // The natural widths are in tab order with the pinned tabs last. The leading tabs go through
    // three stages: full widths, then a common upper limit on the width, then a visible run with
    // the rest left to the list.
    const int n = static_cast<int>(natural.size());
    Layout layout;
    layout.x.assign(n, 0);
    layout.width = natural;
    layout.visible.assign(n, true);
    // The pinned count is set independently of the tabs and may exceed their number.
    pinned = std::clamp(pinned, 0, n);
    if (pinned == 0) {
        layout.x = tabPositions(natural, barWidth);
        layout.buttonsX = n > 0 ? layout.x.back() + natural.back() : 0;
        return layout;
    }
    const int leading = n - pinned;
    const auto span
        = [](float sum, int count) { return count > 0 ? sum - static_cast<float>(count - 1) * overlap : 0; };

    // The pinned tabs at the right end, at their full widths.
    float pinnedSum = 0;
    for (int i = leading; i < n; ++i)
        pinnedSum += natural[i];
    // Pinned tabs wider than the bar start at 0 and run past its right edge.
    float x = std::max(0.0f, barWidth - span(pinnedSum, pinned));
    const float pinnedLeft = x;
    for (int i = leading; i < n; ++i) {
        layout.x[i] = x;
        x += natural[i] - overlap;
    }
    if (leading == 0)
        return layout;

    // The leading tabs in what is left: at their full widths, elided, or in part.
    const float room = pinnedLeft - pinnedGap - buttons;
    float leadingSum = 0;
    float widest = 0;
    for (int i = 0; i < leading; ++i) {
        leadingSum += natural[i];
        widest = std::max(widest, natural[i]);
    }
    // The width taken when no leading tab is wider than the cap. It does not shrink as the cap
    // grows, which the bisection below relies on.
    const auto cappedSpan = [&](float cap) {
        float sum = 0;
        for (int i = 0; i < leading; ++i)
            sum += std::min(natural[i], cap);
        return span(sum, leading);
    };
    if (span(leadingSum, leading) > room) {
        // A lone leading tab is narrowed even when it still does not fit, since a list of one
        // hidden tab would leave nothing in view.
        if (cappedSpan(narrowestTab) <= room || leading == 1) {
            float low = narrowestTab;
            float high = widest;
            // Bisects for the largest cap that fits, so wide tabs give way first. Leaving overlap
            // aside, and with narrowestTab below 100, widths of 200, 120 and 80 in a room of 280
            // get a cap near 100, and the 80 stays whole. The step count bounds the loop.
            for (int step = 0; step < 30 && high - low > 0.01f; ++step) {
                const float middle = (low + high) / 2;
                (cappedSpan(middle) <= room ? low : high) = middle;
            }
            // Rounding the cap down, not to the nearest, keeps tabs that fitted from growing past
            // the room.
            for (int i = 0; i < leading; ++i)
                layout.width[i] = std::min(natural[i], std::floor(low));
        } else {
            // A run of tabs at their narrowest around the selected one, as long as fits beside
            // the list button; it moves only as far as the selection needs.
            layout.overflow = true;
            const float listRoom = room - static_cast<float>(buttonWidth);
            const auto fits = [&](int from, int to) {
                float sum = 0;
                for (int i = from; i <= to; ++i)
                    sum += std::min(natural[i], narrowestTab);
                return span(sum, to - from + 1) <= listRoom;
            };
            const bool leadingSelected = selected >= 0 && selected < leading;
            // The run starts from the previous layout's first tab, which may be gone by now. If
            // three of six tabs fit and 0 to 2 are shown, selecting 4 moves the run to 2 to 4, and
            // selecting 3 after that moves nothing.
            first = std::clamp(first, 0, leading - 1);
            if (leadingSelected && selected < first)
                first = selected;
            int last = first;
            while (last + 1 < leading && fits(first, last + 1))
                ++last;
            if (leadingSelected && selected > last) {
                last = selected;
                // Stops at the selected tab itself, so it stays in view even when it does not fit
                // alone.
                while (first < last && !fits(first, last))
                    ++first;
            }
            // Uses room left over at the right end, for instance after the bar was widened or a
            // tab was deleted.
            while (first > 0 && fits(first - 1, last))
                --first;
            layout.first = first;
            for (int i = 0; i < leading; ++i) {
                layout.visible[i] = i >= first && i <= last;
                layout.width[i] = std::min(natural[i], narrowestTab);
            }
        }
    }
    float left = 0;
    for (int i = 0; i < leading; ++i) {
        if (!layout.visible[i])
            continue;
        layout.x[i] = left;
        // Ends up as the right edge of the last visible leading tab, where the buttons go.
        layout.buttonsX = left + layout.width[i];
        left += layout.width[i] - overlap;
    }
    return layout;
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
    // A child created after its parent was shown stays hidden until it is shown explicitly.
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
    // The tab that moved into the gap is selected, or the new last one: deleting index 3 of four
    // tabs selects 2. This happens whichever tab was selected before.
    const int selected = std::min(index, count() - 1);
    selectTab(selected);
    layoutTabs();
    // Emitted last, so that receivers find the selection and the layout already settled.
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
    // Emits nothing, so code can select a tab without triggering tabSelected; choose() adds the
    // signal for the user's actions.
    if (index < 0 || index >= count())
        return;
    // Raised last is drawn on top: the tabs right of the selected one from the far end inward,
    // then the tabs from the left up to the selected one.
    for (int i = count() - 1; i > index; --i) {
        m_items[i]->d_isSelected = false;
        m_items[i]->raise();
        m_items[i]->update();
    }
    // With five tabs and index 2 the raising order is 4, 3, 0, 1, 2, so on both sides the tab
    // nearer the selected one covers its outer neighbour.
    for (int i = 0; i <= index; ++i) {
        m_items[i]->d_isSelected = i == index;
        m_items[i]->raise();
        m_items[i]->update();
    }
    // A selection among the hidden tabs brings it into view.
    if (m_overflow)
        layoutTabs();
}

void KRTabBar::layoutTabs()
{
    std::vector<float> widths;
    widths.reserve(count());
    for (const KRTabBarItem* tab : m_items)
        widths.push_back(tab->getMinimumWidth());
    // isHidden() is asked because isVisible() is also false while the bar itself is not on screen,
    // and the button's width would then be left out.
    const bool adding = m_addButton != nullptr && !m_addButton->isHidden();
    const Layout layout = layoutFor(widths, m_pinned, static_cast<float>(width()),
        adding ? static_cast<float>(buttonWidth) : 0, selectedIndex(), m_first);
    m_first = layout.first;
    m_overflow = layout.overflow;
    for (int i = 0; i < count(); ++i) {
        m_items[i]->setGeometry(std::lround(layout.x[i]), 0, std::lround(layout.width[i]), height());
        m_items[i]->setVisible(layout.visible[i]);
    }
    // The add button comes first after the tabs and the list button follows it.
    int x = static_cast<int>(std::lround(layout.buttonsX)) + 1;
    if (adding) {
        m_addButton->setGeometry(x, 0, buttonWidth, height());
        x += buttonWidth;
    }
    m_listButton->setVisible(m_overflow);
    if (m_overflow)
        m_listButton->setGeometry(x, 0, buttonWidth, height());
    update();
}

void KRTabBar::setPinnedCount(int count)
{
    // Only negative counts are corrected here; layoutFor() limits the count to the tabs there are.
    m_pinned = std::max(0, count);
    layoutTabs();
}

void KRTabBar::setAddButtonVisible(bool visible)
{
    if (visible && m_addButton == nullptr) {
        m_addButton = new QToolButton(this);
        m_addButton->setObjectName(QStringLiteral("NewProfileButton"));
        m_addButton->setText(QStringLiteral("+"));
        m_addButton->setAutoRaise(true);
        m_addButton->setFocusPolicy(Qt::NoFocus);
        connect(m_addButton, &QToolButton::clicked, this, &KRTabBar::addRequested);
    }
    // Has to precede layoutTabs(), which reads the button's hidden state to reserve its width.
    if (m_addButton)
        m_addButton->setVisible(visible);
    layoutTabs();
}

int KRTabBar::tabAt(const QPoint& point) const
{
    // Children are stacked in their order, the last on top: the top-most tab under the point wins.
    const QObjectList& stack = children();
    for (auto child = stack.rbegin(); child != stack.rend(); ++child) {
        // The buttons and the menu are children too and fail this cast. Stacking changes the child
        // order but not m_items, so the index is looked up there.
        auto* tab = qobject_cast<KRTabBarItem*>(*child);
        if (tab != nullptr && !tab->isHidden() && tab->containsPoint(point))
            return static_cast<int>(m_items.indexOf(tab));
    }
    return -1;
}

void KRTabBar::choose(int index)
{
    selectTab(index);
    layoutTabs();
    emit tabSelected(index);
}

void KRTabBar::fillListMenu()
{
    // Clearing deletes the menu's own old actions and their connections with them. The menu is
    // rebuilt at each click on the button, so it needs no updating when tabs change.
    m_listMenu->clear();
    // The leading tabs, the ones that may be hidden; the pinned ones are always in view.
    const int selected = selectedIndex();
    for (int i = 0; i < count() - m_pinned; ++i) {
        QAction* action = m_listMenu->addAction(QIcon(m_items[i]->image()), m_items[i]->text());
        action->setCheckable(true);
        action->setChecked(i == selected);
        // The index was captured when the menu was filled and the tabs may have changed since, so
        // it is checked again. Picking the selected tab does nothing.
        connect(action, &QAction::triggered, this, [this, i] {
            if (i < count() && i != selectedIndex())
                choose(i);
        });
    }
}

bool KRTabBar::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int index = tabAt(help->pos());
        // A tab shown in full needs no tooltip. In the other branch the event is ignored, so that
        // Qt does not take a tooltip as shown.
        if (index >= 0 && m_items[index]->isElided()) {
            QToolTip::showText(help->globalPos(), m_items[index]->text(), this);
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QWidget::event(event);
}

void KRTabBar::mousePressEvent(QMouseEvent* event)
{
    // The selected tab is drawn on top; a click on it changes nothing.
    const int index = tabAt(event->position().toPoint());
    // choose() emits tabSelected, so a press between tabs or on the selected one must not reach
    // it.
    if (index >= 0 && index != selectedIndex())
        choose(index);
}

void KRTabBar::resizeEvent(QResizeEvent*)
{
    // A new width can change the elision, the visible run and the need for the list button, so
    // everything is placed afresh.
    layoutTabs();
}
