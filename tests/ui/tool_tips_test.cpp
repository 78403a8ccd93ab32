// Long tool tips wrap at a readable width, on widgets and on the items of a view; short ones and
// rich ones are shown as given, and the widgets keep their own tool tip texts.
#include "ui/tool_tips.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

namespace {

const QString longText = QStringLiteral(
    "A space-separated list of wildcard patterns (e.g., *.jpg .hg).  If a pattern starts with /, then it will "
    "match files or directories directly under the local or remote directory.");

// The tool tip window, once shown.
QLabel* toolTipLabel()
{
    // Qt offers no accessor for the tip's widget, so it is looked up by the object name Qt gives
    // it. A hidden label does not count, and the result is null when no tip is showing.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible())
            return qobject_cast<QLabel*>(widget);
    }
    return nullptr;
}

void hover(QWidget* widget, QPoint at)
{
    // `at` is in the widget's own coordinates; the event needs the global position as well.
    // Sending it directly skips the hover delay, and the tip is handled before the call returns.
    QHelpEvent event(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
}

TEST(ToolTips, LongTextsWrapAtAReadableWidthShortAndRichOnesStayAsGiven)
{
    KRToolTips::install(*qApp);
    KRToolTips::install(*qApp);
    EXPECT_EQ(qApp->findChildren<KRToolTips*>().size(), 1) << "installed once";

    QWidget window;
    auto* button = new QPushButton(QStringLiteral("Patterns"), &window);
    window.resize(300, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const struct {
        const char* what;
        QString tip;
        bool wrapped;
    } cases[] = {
        { "long", longText, true },
        { "short", QStringLiteral("Finds servers nearby"), false },
        { "rich", QStringLiteral("<b>Bold</b> ") + longText, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QToolTip::hideText();
        button->setToolTip(c.tip);
        hover(button, button->rect().center());
        ASSERT_TRUE(QToolTip::isVisible());
        EXPECT_EQ(button->toolTip(), c.tip) << "the widget keeps its text";
        // Compares the text on display with the text that was set: they must differ for the long
        // tip and be equal for the other two.
        EXPECT_EQ(QToolTip::text() != c.tip, c.wrapped) << qPrintable(QToolTip::text());
        QLabel* label = toolTipLabel();
        ASSERT_NE(label, nullptr);
        if (c.wrapped) {
            EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("*.jpg .hg")));
            EXPECT_LE(label->width(), label->fontMetrics().averageCharWidth() * 90) << "wraps at about 80 characters";
            // The text has well over 90 characters, so within the width limit above it needs at
            // least two lines.
            EXPECT_GE(label->height(), 2 * label->fontMetrics().lineSpacing());
        }
    }

    // An item's tool tip in a view.
    auto* list = new QListWidget(&window);
    list->setGeometry(0, 40, 300, 60);
    // A child added to a window already on screen stays hidden until shown itself.
    list->show();
    auto* item = new QListWidgetItem(QStringLiteral("a message"), list);
    item->setToolTip(longText);
    QToolTip::hideText();
    // A view gets tool tip events through its viewport, and visualItemRect() is in viewport
    // coordinates.
    hover(list->viewport(), list->visualItemRect(item).center());
    ASSERT_TRUE(QToolTip::isVisible());
    EXPECT_NE(QToolTip::text(), longText);
    EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("directly under")));
    QToolTip::hideText();
}

} // namespace
