// The tab strip of the main window's header: overlapping rounded trapezoid tabs, each with a small
// icon and a text. The selected tab is drawn in front of its neighbours and opens downward into
// the page below. A click on a tab's visible shape selects it and reports its index through
// tabSelected(); programmatic changes (addTabAtIndex, selectTab, setText) report nothing, except
// deleteTabAtIndex, which reports the tab it selects in place of the deleted one.
//
// Geometry: a tab is 90 pixels wide while its icon and text need less than 50, otherwise what
// they need plus 40. Neighbours overlap by 20 pixels, more when the bar is too narrow for all of
// them; spare width goes after the third-last tab, so that the last two sit at the right end.
#pragma once

#include "ui/image_text_cell.h"

#include <QList>
#include <QPainterPath>
#include <QWidget>
#include <vector>

class KRTabBarItem : public QWidget {
    Q_OBJECT
public:
    explicit KRTabBarItem(QWidget* parent = nullptr);

    // Both return whether anything changed.
    bool setImage(const QPixmap& image);
    bool setText(const QString& text);
    QString text() const { return m_cell.text(); }
    const QPixmap& image() const { return m_cell.image(); }

    float getMinimumWidth() const;
    // The outline (sides and top), open along the bottom, in the tab's own coordinates with the
    // origin at the lower left and y growing upward.
    QPainterPath getBackgroundPath() const;
    // Whether `point`, in the bar's coordinates, lies inside the closed outline.
    bool containsPoint(const QPoint& point) const;

    bool d_isSelected = false;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KRImageTextCell m_cell;
};

class KRTabBar : public QWidget {
    Q_OBJECT
public:
    static constexpr float overlap = 20.0f;

    explicit KRTabBar(QWidget* parent = nullptr);

    // The width of a tab whose icon and text need `naturalWidth`.
    static float tabWidth(float naturalWidth);
    // The left edges of tabs of the given widths in a bar `barWidth` wide.
    static std::vector<float> tabPositions(const std::vector<float>& widths, float barWidth);

    int count() const { return static_cast<int>(m_items.size()); }
    KRTabBarItem* item(int index) const { return m_items.value(index); }
    // -1 for an empty bar.
    int selectedIndex() const;

    void addTabAtIndex(int index);
    void deleteTabAtIndex(int index);
    // Lays out only when the text or the image changed.
    void setText(const QString& text, const QPixmap& image, int index);
    void selectTab(int index);
    void layoutTabs();

signals:
    void tabSelected(int index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QList<KRTabBarItem*> m_items;
};
