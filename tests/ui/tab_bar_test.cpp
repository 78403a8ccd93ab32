// The header's tab bar and the small controls: tab widths, the layout with its overlap and the
// spare width after the third-last tab, the pinned tabs that many leading tabs never reach (elided,
// then partly in the list), stacking, hit testing on the tabs' shapes as drawn, deletion, the
// 16 x 16 icon rule and the text field's whole-text paste.
#include "ui/image_text_cell.h"
#include "ui/tab_bar.h"
#include "ui/text_field.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <gtest/gtest.h>

namespace {

TEST(TabBar, TabWidthIsNinetyBelowFiftyAndFortyMoreAbove)
{
    const struct {
        float natural;
        float expected;
    } cases[] = { { 0, 90 }, { 23, 90 }, { 49.5f, 90 }, { 50, 90 }, { 51, 91 }, { 120, 160 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.natural);
        EXPECT_FLOAT_EQ(KRTabBar::tabWidth(c.natural), c.expected);
    }
}

TEST(TabBar, LayoutOverlapsTwentyAndPutsSpareWidthAfterThirdLastTab)
{
    const struct {
        const char* name;
        std::vector<float> widths;
        float barWidth;
        std::vector<float> expected;
    } cases[] = {
        { "three tabs in a wide bar: the last two at the right end", { 100, 100, 100 }, 1000, { 0, 820, 900 } },
        { "exactly fitting: plain 20 overlap", { 100, 100, 100 }, 260, { 0, 80, 160 } },
        { "five tabs: spare width after the third", { 100, 90, 120, 90, 90 }, 800, { 0, 80, 150, 640, 710 } },
        { "too narrow: overlap grows so the tabs end at the edge", { 100, 100, 100, 100 }, 200,
            { 0, 100.0f / 3, 200.0f / 3, 100 } },
        { "two tabs: no third-last, no spare width placed", { 90, 90 }, 500, { 0, 70 } },
        { "one tab", { 90 }, 50, { 0 } },
        { "no tabs", {}, 300, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> positions = KRTabBar::tabPositions(c.widths, c.barWidth);
        ASSERT_EQ(positions.size(), c.expected.size());
        for (size_t i = 0; i < positions.size(); ++i)
            EXPECT_NEAR(positions[i], c.expected[i], 1e-3) << "tab " << i;
        if (c.widths.size() >= 3 || (c.widths.size() > 1 && positions.back() + c.widths.back() > c.barWidth)) {
            // Whatever the overlap, the last tab ends at the bar's right edge.
            EXPECT_NEAR(positions.back() + c.widths.back(), c.barWidth, 1e-3);
        }
    }
}

// A bar of four tabs: two short profile names, then "Queue" and "Log" (all 90 wide).
class TabBarWidget : public ::testing::Test {
protected:
    void SetUp() override
    {
        bar.resize(600, 22);
        const char* names[] = { "a", "b", "Queue", "Log" };
        for (int i = 0; i < 4; ++i) {
            bar.addTabAtIndex(i);
            bar.setText(QString::fromLatin1(names[i]), QPixmap(), i);
        }
        bar.selectTab(0);
    }

    QStringList texts() const
    {
        QStringList result;
        for (int i = 0; i < bar.count(); ++i)
            result << bar.item(i)->text();
        return result;
    }

    // The tabs in drawing order, bottom first.
    QStringList stacking() const
    {
        QStringList result;
        for (QObject* child : bar.children()) {
            if (auto* item = qobject_cast<KRTabBarItem*>(child))
                result << item->text();
        }
        return result;
    }

    KRTabBar bar;
};

TEST_F(TabBarWidget, TabsAreLaidOutAtTheComputedPositions)
{
    // 90-wide tabs: 0 and 70, then the spare width, the last two at the right end.
    const int expectedX[] = { 0, 70, 440, 510 };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bar.item(i)->geometry(), QRect(expectedX[i], 0, 90, 22));
    }
}

TEST_F(TabBarWidget, SelectedTabIsOnTopAndNeighboursStackTowardIt)
{
    bar.selectTab(1);
    EXPECT_EQ(stacking(), QStringList({ "Log", "Queue", "a", "b" }));
    EXPECT_EQ(bar.selectedIndex(), 1);
    bar.selectTab(3);
    EXPECT_EQ(stacking(), QStringList({ "a", "b", "Queue", "Log" }));
    EXPECT_FALSE(bar.item(1)->d_isSelected);
}

TEST_F(TabBarWidget, ClicksSelectByShapeAndReportOnlyChanges)
{
    QSignalSpy reports(&bar, &KRTabBar::tabSelected);
    const struct {
        const char* name;
        QPoint point;
        int reported; // -1: no report
        int selectedAfter;
    } cases[] = {
        { "the selected tab itself", { 45, 12 }, -1, 0 },
        { "the visible middle of tab b", { 120, 12 }, 1, 1 },
        // Tab a's right slope and tab b's left slope overlap at x 70..90; b is on top now, but at
        // the top edge only a's flat top is there.
        { "a's flat top beside b's slope", { 68, 2 }, 0, 0 },
        { "the empty middle of the bar", { 300, 12 }, -1, 0 },
        { "the corner outside the rounded slope of Log", { 511, 1 }, -1, 0 },
        { "inside Log", { 560, 12 }, 3, 3 },
        { "inside Queue where it is not covered", { 470, 12 }, 2, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, c.point);
        if (c.reported < 0) {
            EXPECT_EQ(reports.size(), 0);
        } else {
            ASSERT_EQ(reports.size(), 1);
            EXPECT_EQ(reports.at(0).at(0).toInt(), c.reported);
        }
        EXPECT_EQ(bar.selectedIndex(), c.selectedAfter);
    }
}

TEST_F(TabBarWidget, DeletingSelectsTheTabNowAtTheIndexOrTheLastAndReportsIt)
{
    QSignalSpy reports(&bar, &KRTabBar::tabSelected);
    bar.deleteTabAtIndex(1);
    EXPECT_EQ(texts(), QStringList({ "a", "Queue", "Log" }));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.takeFirst().at(0).toInt(), 1);
    EXPECT_EQ(bar.selectedIndex(), 1);

    bar.deleteTabAtIndex(2);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.takeFirst().at(0).toInt(), 1);
    EXPECT_EQ(bar.item(bar.selectedIndex())->text(), QStringLiteral("Queue"));
}

TEST_F(TabBarWidget, AddingSelectsTheNewTabWithoutReport)
{
    QSignalSpy reports(&bar, &KRTabBar::tabSelected);
    bar.addTabAtIndex(2);
    bar.setText(QStringLiteral("c"), QPixmap(), 2);
    EXPECT_EQ(texts(), QStringList({ "a", "b", "c", "Queue", "Log" }));
    EXPECT_EQ(bar.selectedIndex(), 2);
    EXPECT_EQ(reports.size(), 0);
}

TEST(TabBar, PinnedTabsKeepTheirPlaceAndWidthWhateverTheLeadingTabsNeed)
{
    // Two pinned 90-wide tabs end at the bar's right edge: they start at width - 160. The leading
    // tabs get width - 160 - 8 (gap) - 24 (the "+" button): 408 of 600.
    const struct {
        const char* name;
        std::vector<float> widths; // the leading ones, then the two pinned ones
        float barWidth;
        int selected;
        int first;
        std::vector<float> x;
        std::vector<float> width;
        std::vector<bool> visible;
        bool overflow;
    } cases[] = {
        { "fitting: natural widths from the left", { 100, 90, 90, 90 }, 600, 0, 0, { 0, 80, 440, 510 },
            { 100, 90, 90, 90 }, { true, true, true, true }, false },
        { "too wide: the long names are cut to what is left", { 300, 300, 90, 90 }, 600, 0, 0, { 0, 194, 440, 510 },
            { 214, 214, 90, 90 }, { true, true, true, true }, false },
        { "short names keep their width while long ones are cut", { 90, 400, 400, 90, 90 }, 600, 0, 0,
            { 0, 70, 229, 440, 510 }, { 90, 179, 179, 90, 90 }, { true, true, true, true, true }, false },
        // Less the list button, 384 are left: 90 + 70 * 4 <= 384, so five 90-wide tabs show.
        { "too many: the first five, the list for the rest", { 90, 90, 90, 90, 90, 90, 90, 90, 90 }, 600, 0, 0,
            { 0, 70, 140, 210, 280, 0, 0, 440, 510 }, { 90, 90, 90, 90, 90, 90, 90, 90, 90 },
            { true, true, true, true, true, false, false, true, true }, true },
        { "too many, the sixth selected: the shown range moves to end there", { 90, 90, 90, 90, 90, 90, 90, 90, 90 },
            600, 5, 0, { 0, 0, 70, 140, 210, 280, 0, 440, 510 }, { 90, 90, 90, 90, 90, 90, 90, 90, 90 },
            { false, true, true, true, true, true, false, true, true }, true },
        { "too many long names: three at the narrowest elided width", { 200, 200, 200, 200, 200, 200, 200, 90, 90 },
            600, 0, 0, { 0, 100, 200, 0, 0, 0, 0, 440, 510 }, { 120, 120, 120, 120, 120, 120, 120, 90, 90 },
            { true, true, true, false, false, false, false, true, true }, true },
        { "too many, a pinned tab selected: the range stays", { 90, 90, 90, 90, 90, 90, 90, 90, 90 }, 600, 8, 2,
            { 0, 0, 0, 70, 140, 210, 280, 440, 510 }, { 90, 90, 90, 90, 90, 90, 90, 90, 90 },
            { false, false, true, true, true, true, true, true, true }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KRTabBar::Layout layout
            = KRTabBar::layoutFor(c.widths, 2, c.barWidth, KRTabBar::buttonWidth, c.selected, c.first);
        EXPECT_EQ(layout.visible, c.visible);
        EXPECT_EQ(layout.overflow, c.overflow);
        const size_t n = c.widths.size();
        ASSERT_EQ(layout.x.size(), n);
        for (size_t i = 0; i < n; ++i) {
            if (!c.visible[i])
                continue;
            EXPECT_NEAR(layout.x[i], c.x[i], 1) << "tab " << i;
            EXPECT_NEAR(layout.width[i], c.width[i], 1) << "tab " << i;
        }
        // The buttons after the last shown leading tab end before the pinned ones begin.
        const float buttons = KRTabBar::buttonWidth * (layout.overflow ? 2 : 1);
        EXPECT_LE(layout.buttonsX + buttons, layout.x[n - 2]);
    }
}

// Profiles "a" and "b", then "Queue" and "Log" pinned at the right end, with the "+" button.
class PinnedTabBar : public ::testing::Test {
protected:
    void SetUp() override
    {
        bar.resize(600, 22);
        bar.setAddButtonVisible(true);
        for (const char* name : { "a", "b", "Queue", "Log" }) {
            bar.addTabAtIndex(bar.count());
            bar.setText(QString::fromLatin1(name), QPixmap(), bar.count() - 1);
        }
        bar.setPinnedCount(2);
        bar.selectTab(0);
    }

    // Adds profile tabs before the pinned ones until there are `profiles`.
    void addProfiles(int profiles, const QString& prefix = QStringLiteral("profile "))
    {
        while (bar.count() - 2 < profiles) {
            const int index = bar.count() - 2;
            bar.addTabAtIndex(index);
            bar.setText(prefix + QString::number(index), QPixmap(), index);
        }
    }

    QString shownText(int index) { return bar.item(index)->isHidden() ? QString() : bar.item(index)->text(); }

    KRTabBar bar;
};

TEST_F(PinnedTabBar, AClickWhereTwoTabsMeetSelectsTheOneDrawnOnTop)
{
    QSignalSpy reports(&bar, &KRTabBar::tabSelected);
    const QRect queue = bar.item(2)->geometry();
    const QRect log = bar.item(3)->geometry();
    ASSERT_GT(queue.right(), log.left()) << "Queue and Log overlap";
    // With a profile selected, Queue lies over Log where they meet: a point inside both shapes
    // near the middle of the shared part, low in the bar.
    const QPoint meeting((queue.right() + log.left()) / 2, 18);
    ASSERT_TRUE(bar.item(2)->containsPoint(meeting));
    ASSERT_TRUE(bar.item(3)->containsPoint(meeting));
    QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, meeting);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.takeFirst().at(0).toInt(), 2) << "Queue is drawn over Log there";

    // Now Queue is selected and still on top: the same point changes nothing.
    QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, meeting);
    EXPECT_EQ(reports.size(), 0);
    // With Log selected, Log is on top there.
    bar.selectTab(3);
    EXPECT_EQ(bar.tabAt(meeting), 3);
    bar.selectTab(0);
    EXPECT_EQ(bar.tabAt(meeting), 2);

    // The "+" button sits right after the last profile tab and reports, selecting nothing.
    QSignalSpy adds(&bar, &KRTabBar::addRequested);
    QToolButton* plus = bar.addButton();
    ASSERT_NE(plus, nullptr);
    EXPECT_GE(plus->geometry().left(), bar.item(1)->geometry().right() - 1);
    EXPECT_LT(plus->geometry().right(), queue.left());
    QTest::mouseClick(plus, Qt::LeftButton);
    EXPECT_EQ(adds.size(), 1);
    EXPECT_EQ(bar.selectedIndex(), 0);
}

TEST_F(PinnedTabBar, LongNamesAreElidedWithTheWholeNameKept)
{
    bar.setText(QStringLiteral("a folder with a very long name indeed, far too long for any tab"), QPixmap(), 0);
    bar.setText(QStringLiteral("another folder whose name goes on and on and on and on"), QPixmap(), 1);
    EXPECT_TRUE(bar.item(0)->isElided());
    EXPECT_TRUE(bar.item(1)->isElided());
    EXPECT_FALSE(bar.item(2)->isElided());
    EXPECT_EQ(bar.item(2)->width(), 90);
    EXPECT_LT(bar.addButton()->geometry().right(), bar.item(2)->geometry().left());
    EXPECT_TRUE(bar.item(0)->text().startsWith(QLatin1String("a folder")));
    EXPECT_FALSE(bar.listButton()->isVisible());
}

TEST_F(PinnedTabBar, ManyProfilesMoveToTheListAndTheSelectedOneStaysInView)
{
    bar.show();
    addProfiles(12);
    ASSERT_TRUE(bar.listButton()->isVisible());
    EXPECT_LT(bar.listButton()->geometry().right(), bar.item(bar.count() - 2)->geometry().left());
    // The new tab was selected: it is in view.
    EXPECT_FALSE(bar.item(11)->isHidden());
    EXPECT_TRUE(bar.item(0)->isHidden());

    // Selecting a hidden tab from the keyboard brings it into view.
    bar.selectTab(0);
    EXPECT_FALSE(bar.item(0)->isHidden());
    EXPECT_TRUE(bar.item(11)->isHidden());
    for (int i = bar.count() - 2; i < bar.count(); ++i) {
        EXPECT_FALSE(bar.item(i)->isHidden());
        EXPECT_EQ(bar.item(i)->width(), 90);
    }

    // The list offers every profile; choosing a hidden one selects it, shows it and reports it.
    QSignalSpy reports(&bar, &KRTabBar::tabSelected);
    QTest::mouseClick(bar.listButton(), Qt::LeftButton);
    QMenu* menu = bar.listMenu();
    ASSERT_TRUE(menu->isVisible());
    QStringList offered;
    for (QAction* action : menu->actions())
        offered << action->text();
    menu->actions().at(9)->trigger();
    menu->close();
    EXPECT_EQ(offered.size(), 12) << "the profiles, not the pinned tabs";
    EXPECT_EQ(offered.at(9), QStringLiteral("profile 9"));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.at(0).at(0).toInt(), 9);
    EXPECT_EQ(bar.selectedIndex(), 9);
    EXPECT_FALSE(bar.item(9)->isHidden());

    // A wider bar shows them all again.
    bar.resize(2000, 22);
    EXPECT_FALSE(bar.listButton()->isVisible());
    for (int i = 0; i < bar.count(); ++i)
        EXPECT_FALSE(bar.item(i)->isHidden()) << i;
}

TEST(ImageTextCell, LargeIconsAreScaledToSixteenSmallOnesKept)
{
    // Sizes in device-independent pixels: an icon rendered for a 200% screen keeps its pixels.
    const struct {
        QSize in;
        QSize out;
        qreal ratio = 1;
    } cases[] = { { { 32, 32 }, { 16, 16 } }, { { 16, 16 }, { 16, 16 } }, { { 12, 10 }, { 12, 10 } },
        { { 40, 8 }, { 16, 16 } }, { { 32, 32 }, { 16, 16 }, 2 }, { { 64, 64 }, { 16, 16 }, 2 },
        { { 20, 20 }, { 10, 10 }, 2 } };
    for (const auto& c : cases) {
        QPixmap image(c.in);
        image.setDevicePixelRatio(c.ratio);
        image.fill(Qt::red);
        KRImageTextCell cell;
        cell.setImage(image);
        SCOPED_TRACE(testing::Message() << c.in.width() << "x" << c.in.height() << " at " << c.ratio);
        EXPECT_EQ(cell.image().deviceIndependentSize().toSize(), c.out);
        EXPECT_EQ(cell.image().size(), c.out * c.ratio) << "pixels";
        KRImageTextCell plain;
        EXPECT_DOUBLE_EQ(cell.cellSize().width() - plain.cellSize().width(), c.out.width());
    }
}

TEST(ImageTextCell, NaturalWidthAddsIconAndGapAndMakesTheTabWidth)
{
    KRImageTextCell plain;
    plain.setText(QStringLiteral("Log"));
    KRImageTextCell withIcon;
    withIcon.setText(QStringLiteral("Log"));
    QPixmap icon(32, 32);
    icon.fill(Qt::blue);
    withIcon.setImage(icon);
    EXPECT_DOUBLE_EQ(withIcon.cellSize().width() - plain.cellSize().width(), 16.0);
    EXPECT_TRUE(plain.isGroupCell());
    EXPECT_FALSE(withIcon.isGroupCell());

    KRTabBar bar;
    bar.resize(400, 22);
    bar.addTabAtIndex(0);
    bar.setText(QStringLiteral("Log"), QPixmap(), 0);
    EXPECT_FLOAT_EQ(bar.item(0)->getMinimumWidth(), 90);
}

TEST(ImageTextCell, DelegateDrawsTheDecorationAtSixteenBeforeTheText)
{
    QStandardItemModel model(1, 1);
    QPixmap big(32, 32);
    big.fill(Qt::red);
    model.setItem(0, 0, new QStandardItem(QIcon(big), QStringLiteral("photos")));
    QTableView view;
    view.setModel(&model);
    KRImageTextDelegate delegate;
    view.setItemDelegate(&delegate);
    view.resize(300, 100);
    view.setColumnWidth(0, 200);
    view.show();

    KRImageTextCell textOnly;
    textOnly.setText(QStringLiteral("photos"));
    QStyleOptionViewItem option;
    option.initFrom(&view);
    EXPECT_EQ(delegate.sizeHint(option, model.index(0, 0)).width(), std::ceil(textOnly.cellSize().width()) + 16 + 4);

    // Red covers a 16-pixel square at the cell's left, no more.
    const QImage image = view.viewport()->grab().toImage();
    const QRect cell = view.visualRect(model.index(0, 0));
    int redColumns = 0;
    for (int x = cell.left(); x < cell.left() + 40; ++x)
        if (image.pixelColor(x, cell.center().y()) == QColor(Qt::red))
            ++redColumns;
    EXPECT_EQ(redColumns, 16);
}

TEST(TextField, CtrlVReplacesTheWholeTextOtherKeysEdit)
{
    KRTextField field;
    field.setText(QStringLiteral("old text"));
    field.setCursorPosition(3);
    QGuiApplication::clipboard()->setText(QStringLiteral("-----BEGIN KEY-----"));
    QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field.text(), QStringLiteral("-----BEGIN KEY-----"));

    QTest::keyClick(&field, Qt::Key_X);
    EXPECT_EQ(field.text(), QStringLiteral("-----BEGIN KEY-----x"));
}

} // namespace
