// The status strip and tray side with an injected clock: the text's ageing, the icon states and
// the busy animation, timed and hover balloons, the menu on a click, the progress bar as drawn,
// and the no-tray path that sends results to desktop notifications.
#include "ui/desktop_notifier.h"
#include "ui/status_widget.h"

#include <QImage>
#include <QMenu>
#include <gtest/gtest.h>

namespace {

// Drives the widget with no real time passing: the fixture owns a plain millisecond counter, hands
// the widget a lambda that reads it, and turns the widget's own timer off, so ageing and animation
// move only when a test ticks. Each test builds its own view, pokes it through the same calls the
// pointer and the application would make, then reads back text, icon name, balloon or pixels. This
// recorder stands in for desktop notifications and keeps what it is sent, in order, as "summary:
// body" strings.
class RecordingNotifier : public KRDesktopNotifier {
public:
    void notify(const QString& summary, const QString& body) override { sent << summary + ": " + body; }
    QStringList sent;
};

class StatusWidget : public ::testing::Test {
protected:
    std::unique_ptr<KRStatusWidget> make(KRStatusWidget::Surface surface)
    {
        KRStatusWidget::Options options;
        options.surface = surface;
        // Captures the fixture, not the value, so later changes to `now` reach the widget. The
        // view must therefore not outlive the fixture; the tests hold it in a local.
        options.now = [this] { return now; };
        options.notifier = notifier;
        options.startTimer = false;
        auto view = std::make_unique<KRStatusWidget>(std::move(options));
        // The progress bar test derives its sample points from this size.
        view->resize(640, 40);
        return view;
    }
    // Ticks at `ms` (absolute, from the test's zero).
    void tickAt(KRStatusWidget& view, qint64 ms)
    {
        // The clock moves before the tick, which judges ages against it. Calls that start or renew
        // an age outside a tick need `now` set by hand first.
        now = ms;
        view.tick();
    }

    qint64 now = 0;
    // Shared with the widget through the options, so a test can still read what was sent.
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

TEST_F(StatusWidget, TextStaysTenSecondsAfterTheLastSetOrRefreshThenEmpties)
{
    auto view = make(KRStatusWidget::Surface::TrayIcon);
    view->setMessage(QStringLiteral("Connecting to 127.0.0.1:873..."));
    // The steps run in order on one view, set at 0. The refresh at 9000 restarts the ten seconds,
    // so 10001 still shows the text, 19000 is exactly ten seconds old and still shown, and 19001
    // is the first empty tick.
    const struct {
        qint64 at;
        const char* action; // before the tick: "refresh" or ""
        bool shown;
    } steps[] = {
        { 500, "", true },
        { 9000, "refresh", true },
        { 10001, "", true },
        { 19000, "", true },
        { 19001, "", false },
        // A refresh keeps a shown text; it does not bring back one that has aged out.
        { 25000, "refresh", false },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        if (QLatin1String(step.action) == QLatin1String("refresh")) {
            now = step.at;
            view->refreshMessage();
        }
        tickAt(*view, step.at);
        EXPECT_EQ(view->statusText().isEmpty(), !step.shown);
    }
    // The message is kept for the hover balloon.
    EXPECT_EQ(view->message(), QStringLiteral("Connecting to 127.0.0.1:873..."));

    now = 30000;
    view->setMessage(QStringLiteral("Uploading"));
    tickAt(*view, 40000);
    EXPECT_EQ(view->statusText(), QStringLiteral("Uploading"));
    tickAt(*view, 40001);
    EXPECT_TRUE(view->statusText().isEmpty());
}

TEST_F(StatusWidget, IconFollowsStateAndBusyAnimatesOneFramePerTick)
{
    // Scheduled holds the first busy frame, while Busy wraps from the fourth back to the first.
    // The bare 7 checks that a number without a name here animates as Busy does.
    const struct {
        int state;
        std::vector<const char*> icons;
    } cases[] = {
        { KRStatusView::Idle, { "state_free", "state_free" } },
        { KRStatusView::Scheduled, { "state_busy_1", "state_busy_1", "state_busy_1" } },
        { KRStatusView::Busy,
            { "state_busy_1", "state_busy_2", "state_busy_3", "state_busy_4", "state_busy_1", "state_busy_2" } },
        { KRStatusView::Error, { "state_error", "state_error", "state_error" } },
        { 7, { "state_busy_1", "state_busy_2" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // A new view per case, so no animation frame carries over from the previous state.
        auto view = make(KRStatusWidget::Surface::TrayIcon);
        EXPECT_EQ(view->iconName(), QStringLiteral("state_free"));
        view->setState(c.state);
        qint64 at = 0;
        for (const char* icon : c.icons) {
            tickAt(*view, at += KRStatusWidget::tickMs);
            EXPECT_EQ(view->iconName(), QLatin1String(icon));
        }
    }
}

TEST_F(StatusWidget, TimedBalloonClosesAfterTenSecondsWhateverThePointerDoes)
{
    auto view = make(KRStatusWidget::Surface::TrayIcon);
    view->setMessage(QStringLiteral("status"));
    view->onMouseEntered();
    ASSERT_NE(view->balloon(), nullptr);
    EXPECT_FALSE(view->isTimedBalloon());

    // A timed balloon replaces the hover balloon.
    now = 1000;
    // Opened at 1000, so at 11000 it is exactly ten seconds old and still open; 11001 closes it.
    view->setBalloon(QStringLiteral("Uploaded 3 files"));
    ASSERT_NE(view->balloon(), nullptr);
    EXPECT_TRUE(view->isTimedBalloon());
    EXPECT_EQ(view->balloon()->text(), QStringLiteral("Uploaded 3 files"));

    view->onMouseExited();
    tickAt(*view, 11000);
    ASSERT_NE(view->balloon(), nullptr) << "leaving the icon must not close a timed balloon";
    // Coming back over the icon must neither renew the timed balloon nor put the hover one in its
    // place.
    view->onMouseEntered();
    tickAt(*view, 11001);
    EXPECT_EQ(view->balloon(), nullptr);
    EXPECT_EQ(notifier->sent.size(), 0);
}

TEST_F(StatusWidget, HoverBalloonShowsTheLastMessageUntilThePointerLeaves)
{
    auto view = make(KRStatusWidget::Surface::TrayIcon);
    view->onMouseEntered();
    EXPECT_EQ(view->balloon(), nullptr) << "no message, no balloon";

    view->setMessage(QStringLiteral("Uploading photos"));
    tickAt(*view, 20000); // the strip is empty again, the message is not forgotten
    EXPECT_TRUE(view->statusText().isEmpty());
    view->onMouseEntered();
    ASSERT_NE(view->balloon(), nullptr);
    EXPECT_EQ(view->balloon()->text(), QStringLiteral("Uploading photos"));
    // Twenty seconds after it opened, twice the life of a timed balloon.
    tickAt(*view, 40000);
    EXPECT_NE(view->balloon(), nullptr) << "a hover balloon does not time out";
    view->onMouseExited();
    EXPECT_EQ(view->balloon(), nullptr);
}

TEST_F(StatusWidget, ClickClosesAnyBalloonAndOpensTheMenu)
{
    auto view = make(KRStatusWidget::Surface::TrayIcon);
    QMenu menu;
    menu.addAction(QStringLiteral("Show"));
    view->setTrayMenu(&menu);
    view->setBalloon(QStringLiteral("Done"));
    ASSERT_NE(view->balloon(), nullptr);
    // This has to return while the menu is open: the checks and the hide come after it, so a
    // blocking menu would stall the test.
    view->onMouseDown();
    EXPECT_EQ(view->balloon(), nullptr);
    EXPECT_TRUE(menu.isVisible());
    menu.hide();
}

TEST_F(StatusWidget, ProgressBarIsHiddenBelowZeroAndFilledToTheFraction)
{
    auto view = make(KRStatusWidget::Surface::TrayIcon);
    // Samples one pixel along the bar, taken as inset 5 at each side. At width 640 and height 40,
    // a fraction of 0.25 gives x = 5 + 157 = 162 and y = 31.
    const auto barPixel = [&](double atFraction) {
        const QImage image = view->grab().toImage();
        const int y = view->height() - 9;
        return image.pixelColor(5 + static_cast<int>((view->width() - 10) * atFraction), y);
    };
    // Taken before any progress is set, as the reference for both the drawn empty part and the
    // hidden bar.
    const QColor background = barPixel(0.25);
    view->setProgress(0.5);
    ASSERT_TRUE(view->progress().has_value());
    EXPECT_DOUBLE_EQ(*view->progress(), 0.5);
    const QColor filled = barPixel(0.25);
    const QColor empty = barPixel(0.75);
    EXPECT_NE(filled, empty);
    EXPECT_GT(filled.blue(), filled.red() + 100) << "the filled part is blue";
    EXPECT_NE(empty, background) << "the bar's empty part is drawn";

    view->setProgress(-1);
    EXPECT_FALSE(view->progress().has_value());
    EXPECT_EQ(barPixel(0.25), background);
}

TEST_F(StatusWidget, WithoutTrayResultsGoToNotificationsAndTheStripStillWorks)
{
    auto view = make(KRStatusWidget::Surface::Notifications);
    EXPECT_FALSE(view->hasTrayIcon());
    view->setBalloon(QStringLiteral("Downloaded 2 files"));
    EXPECT_EQ(view->balloon(), nullptr);
    EXPECT_EQ(notifier->sent, QStringList({ "Kestrune: Downloaded 2 files" }));

    view->setMessage(QStringLiteral("Connecting"));
    // A message is set, so on the tray surface this would open a hover balloon.
    view->onMouseEntered();
    EXPECT_EQ(view->balloon(), nullptr);
    EXPECT_EQ(view->statusText(), QStringLiteral("Connecting"));
    view->setState(KRStatusView::Error);
    tickAt(*view, 500);
    EXPECT_EQ(view->iconName(), QStringLiteral("state_error"));
}

} // namespace
