// The tab strip of the main window's header: overlapping rounded trapezoid tabs, each with a small
// icon and a text. The selected tab is drawn in front of its neighbours and opens downward into
// the page below. A click on a tab's visible shape selects it and reports its index through
// tabSelected(); programmatic changes (addTabAtIndex, selectTab, setText) report nothing, except
// deleteTabAtIndex, which reports the tab it selects in place of the deleted one.
//
// Geometry: a tab is 90 pixels wide while its icon and text need less than 50, otherwise what
// they need plus 40. Neighbours overlap by 20 pixels, more when the bar is too narrow for all of
// them; spare width goes after the third-last tab, so that the last two sit at the right end.
//
// With pinned tabs (setPinnedCount; the window pins "Queue" and "Log") the bar keeps the last
// tabs at the right end at their full width, and the leading tabs never reach them: when the
// leading tabs do not fit, their texts are elided (the whole text is the tab's tool tip) down to
// 120 pixels a tab, and when even that is too wide, only the tabs around the selected one are
// shown and a list button after them offers every leading tab. An optional "+" button follows
// the last leading tab (setAddButtonVisible) and reports addRequested().
#pragma once

#include "ui/image_text_cell.h"

#include <QList>
#include <QPainterPath>
#include <QWidget>
#include <vector>

class QMenu;
class QToolButton;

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
    // Whether the tab is narrower than its text needs, which it then draws elided.
    bool isElided() const;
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
    // The narrowest a leading tab is elided to before tabs move to the list.
    static constexpr float narrowestTab = 120.0f;
    // Between the leading tabs' buttons and the pinned tabs.
    static constexpr float pinnedGap = 8.0f;
    static constexpr int buttonWidth = 24;

    explicit KRTabBar(QWidget* parent = nullptr);

    // The width of a tab whose icon and text need `naturalWidth`.
    static float tabWidth(float naturalWidth);
    // The left edges of tabs of the given widths in a bar `barWidth` wide.
    static std::vector<float> tabPositions(const std::vector<float>& widths, float barWidth);

    // Where the tabs go with `pinned` tabs at the right end.
    struct Layout {
        std::vector<float> x;
        std::vector<float> width;
        std::vector<bool> visible;
        // The first leading tab shown; the shown ones follow it without a gap.
        int first = 0;
        // Some leading tabs are hidden: the list button shows.
        bool overflow = false;
        // The left edge of the buttons after the last leading tab shown.
        float buttonsX = 0;
    };
    // `natural`: every tab's width (tabWidth); `buttons`: the width the buttons after the leading
    // tabs take without the list button; `selected` stays visible, `first` is the first leading
    // tab shown so far (the shown range moves only as far as the selection needs).
    static Layout layoutFor(
        const std::vector<float>& natural, int pinned, float barWidth, float buttons, int selected, int first);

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

    void setPinnedCount(int count);
    int pinnedCount() const { return m_pinned; }
    void setAddButtonVisible(bool visible);
    QToolButton* addButton() const { return m_addButton; }
    // Shown while some leading tabs are hidden; its menu lists every leading tab.
    QToolButton* listButton() const { return m_listButton; }
    QMenu* listMenu() const { return m_listMenu; }
    // The visible tab drawn on top at `point` (bar coordinates); -1 for none.
    int tabAt(const QPoint& point) const;

signals:
    void tabSelected(int index);
    void addRequested();

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fillListMenu();
    void choose(int index);

    QList<KRTabBarItem*> m_items;
    int m_pinned = 0;
    int m_first = 0;
    bool m_overflow = false;
    QToolButton* m_addButton = nullptr;
    QToolButton* m_listButton = nullptr;
    QMenu* m_listMenu = nullptr;
};
