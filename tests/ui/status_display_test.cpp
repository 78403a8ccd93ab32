// The status display with an injected clock: the presenter's text ageing, icon states and busy
// animation, and tool tip; the window's strip as drawn; the tray presence's timed and hover
// balloons, the menu on a click, and where results go when the tray icon's place is unknown or
// there is no tray at all.
#include "profiles/profile.h"
#include "rsync/log.h"
#include "sync/task.h"
#include "ui/balloon.h"
#include "ui/desktop_notifier.h"
#include "ui/status_presenter.h"
#include "ui/status_strip.h"
#include "ui/tray_presence.h"

#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>
#include <ostream>

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

using Results = KRTrayPresence::Results;
using PresentedRun = KRStatusPresenter::Run;

// Stands in for the desktop's notification service: what would pop up is kept as "summary: text",
// so a test compares plain strings and needs no desktop session.
class RecordingNotifier : public KRDesktopNotifier {
public:
    void notify(const QString& summary, const KRResultNotice& notice) override { sent << summary + ": " + notice.text; }
    QStringList sent;
};

// The INFO records of the program, from the moment the test starts listening.
struct LogRecorder {
    // Records of other levels are dropped here, so the tests that compare the kept list are not
    // disturbed by debug or error output.
    void receive(const char*, int level, const char* text)
    {
        if (level == rsync::LOG_INFO)
            records << QString::fromUtf8(text);
    }
    static LogRecorder& instance()
    {
        // A function static, because the log port is handed its address: the recorder has to live
        // on after the test that first asked for it.
        static LogRecorder recorder;
        // The initialiser of a static runs once per process, so the port is connected a single
        // time however many tests call instance().
        static const bool connected = [] {
            rsync::logOutport.connect(&recorder, &LogRecorder::receive);
            return true;
        }();
        (void)connected;
        return recorder;
    }
    QStringList records;
};

// Where the tests put the tray icon: at the top right of the offscreen platform's 800x600 screen.
const QRect placedIcon(700, 0, 22, 22);

class StatusDisplay : public ::testing::Test {
protected:
    // The recorder is shared by the whole process, so without this a test would see the records of
    // the one before. The first call also connects it, before the test body builds a tray that may
    // log.
    void SetUp() override { LogRecorder::instance().records.clear(); }

    // Builds a presenter without its own timer: time passes when a test changes `now`, and ticks
    // come from the test, so no test waits for real seconds or depends on the machine's speed.
    std::unique_ptr<KRStatusPresenter> makePresenter()
    {
        KRStatusPresenter::Options options;
        // Reads the fixture's member through `this` at each call, so a later assignment to `now`
        // is seen without telling the presenter.
        options.now = [this] { return now; };
        options.startTimer = false;
        return std::make_unique<KRStatusPresenter>(std::move(options));
    }
    // The surface and platform are given rather than detected, so the result does not depend on
    // the desktop the tests run on. `icon` is captured by value and stays put; a test whose icon
    // moves has to build its own Options.
    std::unique_ptr<KRTrayPresence> makeTray(KRStatusPresenter& presenter, KRTrayPresence::Surface surface,
        QRect icon = placedIcon, const QString& platform = QStringLiteral("xcb"))
    {
        KRTrayPresence::Options options;
        options.surface = surface;
        options.notifier = notifier;
        options.iconGeometry = [icon] { return icon; };
        options.platform = platform;
        return std::make_unique<KRTrayPresence>(presenter, std::move(options));
    }
    // Presenter and tray with a placed icon, as under an XEmbed tray.
    void makeDisplay()
    {
        view = makePresenter();
        tray = makeTray(*view, KRTrayPresence::Surface::TrayIcon);
    }
    // Ticks at `ms` (absolute, from the test's zero).
    void tickAt(qint64 ms)
    {
        // The clock goes first: a tick judges ages by `now`, and with the two lines swapped it
        // would still work with the previous time.
        now = ms;
        view->tick();
    }

    // Milliseconds. Tests also assign it directly when a call has to happen at a given time
    // without a tick.
    qint64 now = 0;
    // Shared with the tray, so a test can still read what was sent, and one notifier serves
    // several trays built in a loop.
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    // Declared before `tray`, which is built on a reference to this presenter: members are
    // destroyed in reverse order, so the tray goes first.
    std::unique_ptr<KRStatusPresenter> view;
    std::unique_ptr<KRTrayPresence> tray;
};

TEST_F(StatusDisplay, TextStaysTenSecondsAfterTheLastSetOrRefreshThenEmpties)
{
    makeDisplay();
    KRStatusStrip strip(*view);
    view->setMessage(QStringLiteral("Connecting to 127.0.0.1:873..."));
    // The limit is inclusive: a text is still shown at an age of exactly 10000 ms and gone one
    // millisecond later. Set at 0, it would be gone at 10001, but the refresh at 9000 restarts the
    // count, so it lasts through 19000 and is empty at 19001.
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
        // The refresh comes before the tick at the same time. At 25000 it therefore meets a text
        // that the tick at 19001 has already emptied.
        if (QLatin1String(step.action) == QLatin1String("refresh")) {
            now = step.at;
            view->refreshMessage();
        }
        tickAt(step.at);
        EXPECT_EQ(view->statusText().isEmpty(), !step.shown);
        EXPECT_EQ(strip.statusText(), view->statusText());
    }
    // The message is kept for the hover balloon.
    EXPECT_EQ(view->message(), QStringLiteral("Connecting to 127.0.0.1:873..."));

    // A new message starts its own ten seconds: set at 30000, it is 10000 ms old at 40000 and
    // still shown, and gone at 40001.
    now = 30000;
    view->setMessage(QStringLiteral("Uploading"));
    tickAt(40000);
    EXPECT_EQ(view->statusText(), QStringLiteral("Uploading"));
    EXPECT_EQ(strip.statusText(), QStringLiteral("Uploading"));
    tickAt(40001);
    EXPECT_TRUE(view->statusText().isEmpty());
    EXPECT_TRUE(strip.statusText().isEmpty());
}

TEST_F(StatusDisplay, IconFollowsStateAndBusyAnimatesOneFramePerTick)
{
    // Each name is the icon expected after one more tick. The first busy tick shows frame 1, not
    // 2, and the six busy entries run past frame 4 to prove that the animation wraps to 1. The
    // value 7 is none of the four named states here and animates as busy does.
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
        // A new display for each case, so the animation starts from its first frame and the icon
        // from state_free.
        makeDisplay();
        EXPECT_EQ(view->iconName(), QStringLiteral("state_free"));
        // The cache key identifies an icon's contents, so the tray's picture can be compared
        // without looking at pixels.
        const qint64 firstIcon = tray->trayIcon()->icon().cacheKey();
        view->setState(c.state);
        qint64 at = 0;
        for (const char* icon : c.icons) {
            tickAt(at += KRStatusPresenter::tickMs);
            EXPECT_EQ(view->iconName(), QLatin1String(icon));
        }
        // The tray shows another picture exactly when the name changed.
        EXPECT_EQ(tray->trayIcon()->icon().cacheKey() == firstIcon, view->iconName() == QLatin1String("state_free"));
    }
}

TEST_F(StatusDisplay, AnIdleTickChangesNothingShown)
{
    makeDisplay();
    view->setMessage(QStringLiteral("Done"));
    // The spies are made after setMessage, so the signal for the message itself is not counted.
    QSignalSpy text(view.get(), &KRStatusPresenter::statusTextChanged);
    QSignalSpy icon(view.get(), &KRStatusPresenter::iconChanged);
    QSignalSpy progress(view.get(), &KRStatusPresenter::progressChanged);
    QSignalSpy toolTip(view.get(), &KRStatusPresenter::toolTipChanged);
    // Ten ticks, the last at 5000 ms, well inside the message's ten seconds, so nothing has a
    // reason to change.
    for (qint64 at = 500; at <= 5000; at += 500)
        tickAt(at);
    // No progress is shown yet, so taking it away is no change and must not emit a signal either.
    view->setProgress(-1);
    EXPECT_EQ(text.count() + icon.count() + progress.count() + toolTip.count(), 0);
    // The message was set at 0 and is now 10501 ms old, past the limit.
    tickAt(10501);
    EXPECT_EQ(text.count(), 1) << "the text ages out once";
}

TEST_F(StatusDisplay, ToolTipNamesTheRunAndItsProgressOrTheState)
{
    const PresentedRun upload { QStringLiteral("Uploading"), QStringLiteral("Documents") };
    // The order of precedence is run, then attention, then state: a run hides both others, and
    // attention replaces the wording of the state. Percentages are cut, not rounded: 0.999 is 99.9
    // percent and gives 99%. Rows that leave out `attention` get the empty default, meaning no
    // profile needs any.
    const struct {
        int state;
        std::optional<PresentedRun> run;
        std::optional<double> progress;
        const char* expected;
        const char* attention = "";
    } cases[] = {
        { KRStatusView::Idle, std::nullopt, std::nullopt, "Kestrune — idle" },
        { KRStatusView::Scheduled, std::nullopt, std::nullopt, "Kestrune — waiting for scheduled backups" },
        { KRStatusView::Busy, std::nullopt, std::nullopt, "Kestrune — busy" },
        { KRStatusView::Error, std::nullopt, std::nullopt, "Kestrune — the last run failed" },
        { KRStatusView::Busy, upload, 0.45, "Uploading Documents, 45%" },
        // Connecting or listing: no bar, no percentage.
        { KRStatusView::Busy, upload, std::nullopt, "Uploading Documents" },
        // Whole percent rounded down: 100% only when everything is there.
        { KRStatusView::Busy, upload, 0.999, "Uploading Documents, 99%" },
        { KRStatusView::Busy, upload, 1.0, "Uploading Documents, 100%" },
        { KRStatusView::Busy, upload, 0.0, "Uploading Documents, 0%" },
        // A retry runs while the error state stays: the run is what the user wants to see.
        { KRStatusView::Error, PresentedRun { QStringLiteral("Snapshotting"), QStringLiteral("Photos") }, 0.5,
            "Snapshotting Photos, 50%" },
        // A profile that needs attention is named while no run goes, whatever the state.
        { KRStatusView::Idle, std::nullopt, std::nullopt, "Kestrune — Documents: last backup failed 2 h ago",
            "Documents: last backup failed 2 h ago" },
        { KRStatusView::Error, std::nullopt, std::nullopt, "Kestrune — Photos: no backup since Monday 10:00",
            "Photos: no backup since Monday 10:00" },
        { KRStatusView::Busy, upload, 0.45, "Uploading Documents, 45%", "Photos: no backup since Monday 10:00" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The expected texts hold a dash outside Latin-1, so they are decoded as UTF-8 and not
        // wrapped in QLatin1String.
        EXPECT_EQ(KRStatusPresenter::toolTipFor(c.state, c.run, c.progress, QString::fromUtf8(c.attention)),
            QString::fromUtf8(c.expected));
    }
}

// While a profile needs attention the idle and scheduled icons give way to the error state; a run
// still animates, and the icon goes back when the profile is well again.
TEST_F(StatusDisplay, AProfileNeedingAttentionShowsTheErrorIconWhileNoRunGoes)
{
    makeDisplay();
    QString attention = QStringLiteral("Documents: last backup failed 2 h ago");
    // The source returns the local string by reference capture, so the test changes the answer by
    // assigning to `attention`.
    view->setAttentionSource([&] { return attention; });
    qint64 at = 0;
    // Scheduled without attention comes right after a busy tick and still expects frame 1: the
    // animation must not run on into frame 2 once the run has ended.
    const struct {
        int state;
        bool attention;
        const char* icon;
    } steps[] = {
        { KRStatusView::Idle, true, "state_error" },
        { KRStatusView::Scheduled, true, "state_error" },
        { KRStatusView::Busy, true, "state_busy_1" },
        { KRStatusView::Scheduled, false, "state_busy_1" },
        { KRStatusView::Idle, false, "state_free" },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.icon);
        view->setState(step.state);
        // No call tells the presenter about this change; the following tick has to ask the source
        // again.
        attention = step.attention ? QStringLiteral("Documents: last backup failed 2 h ago") : QString();
        tickAt(at += KRStatusPresenter::tickMs);
        EXPECT_EQ(view->iconName(), QLatin1String(step.icon));
    }
    // The last step left the state idle and no run source is set, so the tool tip falls through to
    // the attention text.
    attention = QStringLiteral("Documents: last backup failed 2 h ago");
    tickAt(at += KRStatusPresenter::tickMs);
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("Kestrune — Documents: last backup failed 2 h ago"));
}

TEST_F(StatusDisplay, TrayToolTipFollowsTheRunAtTheHeadOfTheQueue)
{
    KRProfile documents;
    documents.setD_localDir(QStringLiteral("/home/me/Documents"));
    documents.setD_mode(KRProfile::Upload);
    KRProfile photos;
    photos.setD_localDir(QStringLiteral("/home/me/Photos"));
    photos.setD_mode(KRProfile::Backup);
    // The snapshot flag is what turns the wording for an upload task from "Uploading" into
    // "Snapshotting" further down.
    photos.setD_snapshot(true);
    KRProfile music;
    // The trailing slash is deliberate: the name in the tool tip must still be "Music" and not an
    // empty last path part.
    music.setD_localDir(QStringLiteral("/home/me/Music/"));
    music.setD_mode(KRProfile::Download);
    // The tasks are given plain pointers to the profiles above. Declared after them, the queue is
    // destroyed first.
    std::deque<std::unique_ptr<KRTask>> queue;

    makeDisplay();
    // The head of the queue is looked up anew whenever the presenter asks, so changing the queue
    // is enough and no task has to be announced.
    view->setRunSource([&] { return KRStatusPresenter::runAtHead(queue); });
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("Kestrune — idle"));

    queue.push_back(std::make_unique<KRTask>(KRTask::Upload, &documents, nullptr, true, 0));
    queue.push_back(std::make_unique<KRTask>(KRTask::Download, &music, nullptr, true, 0));
    view->setState(KRStatusView::Busy);
    tickAt(500);
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("Uploading Documents"));
    // 45.6 percent, shown as 45%.
    view->setProgress(0.456);
    tickAt(1000);
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("Uploading Documents, 45%"));

    queue.pop_front();
    // Takes the percentage away together with the finished run, or the next one would start with
    // "45%" behind its name.
    view->setProgress(-1);
    tickAt(1500);
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("Downloading Music"));
    // The queue keeps its length and the presenter is not called, so the tick alone must notice
    // that another run is at the head.
    queue.front() = std::make_unique<KRTask>(KRTask::Upload, &photos, nullptr, false, 0);
    tickAt(2000);
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("Snapshotting Photos"));

    queue.clear();
    view->setState(KRStatusView::Idle);
    tickAt(2500);
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("Kestrune — idle"));
}

TEST_F(StatusDisplay, TimedBalloonClosesAfterTenSecondsWhateverThePointerDoes)
{
    makeDisplay();
    // Without a message there would be nothing for the hover balloon to show.
    view->setMessage(QStringLiteral("status"));
    tray->onMouseEntered();
    ASSERT_NE(tray->balloon(), nullptr);
    EXPECT_FALSE(tray->isTimedBalloon());

    // A timed balloon replaces the hover balloon.
    now = 1000;
    // Opened at 1000, so it is 10000 ms old and still open at 11000, and closed at 11001.
    view->setBalloon(QStringLiteral("Uploaded 3 files"));
    ASSERT_NE(tray->balloon(), nullptr);
    EXPECT_TRUE(tray->isTimedBalloon());
    EXPECT_EQ(tray->balloon()->text(), QStringLiteral("Uploaded 3 files"));
    // An area from x 500 to 899 around the icon at 700. An overlap is enough, since the balloon's
    // exact size depends on the font.
    EXPECT_TRUE(tray->balloon()->geometry().intersects(QRect(placedIcon.left() - 200, 0, 400, 100)))
        << "the balloon hangs under the icon";
    EXPECT_TRUE(tray->trayIcon()->toolTip().isEmpty()) << "no tool tip opens over the balloon";

    tray->onMouseExited();
    tickAt(11000);
    ASSERT_NE(tray->balloon(), nullptr) << "leaving the icon must not close a timed balloon";
    // The pointer is back over the icon when the time runs out. That neither prolongs the timed
    // balloon nor brings up a hover balloon in its place, although there is a message.
    tray->onMouseEntered();
    tickAt(11001);
    EXPECT_EQ(tray->balloon(), nullptr);
    EXPECT_EQ(tray->trayIcon()->toolTip(), QStringLiteral("Kestrune — idle"));
    // A result goes to the balloon or to the notifier, not to both.
    EXPECT_EQ(notifier->sent.size(), 0);
}

TEST_F(StatusDisplay, HoverBalloonShowsTheLastMessageUntilThePointerLeaves)
{
    makeDisplay();
    tray->onMouseEntered();
    EXPECT_EQ(tray->balloon(), nullptr) << "no message, no balloon";

    view->setMessage(QStringLiteral("Uploading photos"));
    tickAt(20000); // the strip is empty again, the message is not forgotten
    EXPECT_TRUE(view->statusText().isEmpty());
    tray->onMouseEntered();
    ASSERT_NE(tray->balloon(), nullptr);
    EXPECT_EQ(tray->balloon()->text(), QStringLiteral("Uploading photos"));
    // Twenty seconds after the balloon opened, twice the life of a timed one.
    tickAt(40000);
    EXPECT_NE(tray->balloon(), nullptr) << "a hover balloon does not time out";
    tray->onMouseExited();
    EXPECT_EQ(tray->balloon(), nullptr);
}

TEST_F(StatusDisplay, ClickClosesAnyBalloonAndOpensTheMenuWhichNoBalloonCovers)
{
    makeDisplay();
    QMenu menu;
    menu.addAction(QStringLiteral("Show"));
    tray->setTrayMenu(&menu);
    view->setBalloon(QStringLiteral("Done"));
    ASSERT_NE(tray->balloon(), nullptr);
    tray->onMouseDown();
    EXPECT_EQ(tray->balloon(), nullptr);
    EXPECT_TRUE(menu.isVisible());

    // The pointer leaves into the menu and comes back over the icon: no balloon over the menu.
    view->setMessage(QStringLiteral("Uploading photos"));
    tray->onMouseExited();
    tray->onMouseEntered();
    EXPECT_EQ(tray->balloon(), nullptr);
    menu.hide();
    tray->onMouseEntered();
    EXPECT_NE(tray->balloon(), nullptr) << "with the menu closed, hovering shows the message again";

    // The tray's own context menu opening closes a hover balloon too.
    menu.popup(QPoint(placedIcon.left(), placedIcon.bottom() + 1));
    EXPECT_EQ(tray->balloon(), nullptr);

    // A result while the menu is open waits for it to close, then has its ten seconds.
    now = 5000;
    // The ten seconds count from when the balloon appears at 8000, not from the result at 5000. At
    // 17000 it is 9000 ms old and open, where counting from 5000 would have closed it; at 18001 it
    // is gone.
    view->setBalloon(QStringLiteral("Uploaded 3 files"));
    EXPECT_EQ(tray->balloon(), nullptr);
    now = 8000;
    // Hiding the menu must bring up the waiting balloon by itself: no tick comes in between.
    menu.hide();
    ASSERT_NE(tray->balloon(), nullptr);
    EXPECT_TRUE(tray->isTimedBalloon());
    EXPECT_EQ(tray->balloon()->text(), QStringLiteral("Uploaded 3 files"));
    tickAt(17000);
    EXPECT_NE(tray->balloon(), nullptr);
    tickAt(18001);
    EXPECT_EQ(tray->balloon(), nullptr);
    EXPECT_TRUE(notifier->sent.isEmpty());
}

TEST_F(StatusDisplay, AClickOnAResultsBalloonShowsItsProfile)
{
    makeDisplay();
    QMenu menu;
    menu.addAction(QStringLiteral("Show"));
    tray->setTrayMenu(&menu);
    QList<std::pair<KRDesktopNotifier::Action, QString>> requested;
    QObject::connect(
        tray.get(), &KRTrayPresence::actionRequested, [&](KRDesktopNotifier::Action action, const QString& profileId) {
            requested.append({ action, profileId });
        });
    const auto clickBalloon = [&] {
        // In a lambda ASSERT returns from the lambda alone. It keeps a null balloon from being
        // clicked, while the test goes on to its next check.
        ASSERT_NE(tray->balloon(), nullptr);
        QTest::mouseClick(tray->balloon(), Qt::LeftButton);
    };

    // A hover balloon belongs to no result: a click only closes it.
    view->setMessage(QStringLiteral("Uploading photos"));
    tray->onMouseEntered();
    clickBalloon();
    EXPECT_EQ(tray->balloon(), nullptr);
    EXPECT_TRUE(requested.isEmpty());

    view->setBalloon({ QStringLiteral("Photos: auth failed"), QStringLiteral("4"), KRResultNotice::Kind::Failure });
    clickBalloon();
    EXPECT_EQ(tray->balloon(), nullptr);
    using Requests = QList<std::pair<KRDesktopNotifier::Action, QString>>;
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(requested, (Requests { { KRDesktopNotifier::Action::Show, QStringLiteral("4") } }));

    // A result that waited for the menu to close still knows its profile.
    menu.popup(QPoint(placedIcon.left(), placedIcon.bottom() + 1));
    // The menu is open, so text and profile id have to be kept together until hide() below shows
    // them.
    view->setBalloon({ QStringLiteral("Downloaded 'a.jpg'"), QStringLiteral("9"), KRResultNotice::Kind::Download });
    menu.hide();
    clickBalloon();
    EXPECT_EQ(requested.size(), 2);
    // value(1) gives a default pair when the second request is missing, where operator[] would
    // stop the program, since the size check above does not end the test.
    EXPECT_EQ(requested.value(1), std::make_pair(KRDesktopNotifier::Action::Show, QStringLiteral("9")));
    EXPECT_TRUE(notifier->sent.isEmpty());
}

TEST_F(StatusDisplay, ProgressBarIsHiddenBelowZeroAndFilledToTheFraction)
{
    view = makePresenter();
    KRStatusStrip strip(*view);
    strip.resize(640, KRStatusStrip::stripHeight);
    // Samples the bar's row, 9 pixels above the strip's bottom, inside margins of 5 pixels. At a
    // width of 640, 0.25 gives x = 5 + 157 = 162 and 0.75 gives x = 5 + 472 = 477, on either side
    // of a half-filled bar's end at 320. grab() draws the widget without showing a window.
    const auto barPixel = [&](double atFraction) {
        const QImage image = strip.grab().toImage();
        const int y = strip.height() - 9;
        return image.pixelColor(5 + static_cast<int>((strip.width() - 10) * atFraction), y);
    };
    // Taken before any progress is set, as the reference for a strip without a bar.
    const QColor background = barPixel(0.25);
    view->setProgress(0.5);
    ASSERT_TRUE(view->progress().has_value());
    EXPECT_DOUBLE_EQ(*view->progress(), 0.5);
    EXPECT_EQ(strip.progress(), 0.5);
    const QColor filled = barPixel(0.25);
    const QColor empty = barPixel(0.75);
    EXPECT_NE(filled, empty);
    // A wide margin instead of an exact colour, so a slightly different shade of blue does not
    // fail the test.
    EXPECT_GT(filled.blue(), filled.red() + 100) << "the filled part is blue";
    EXPECT_NE(empty, background) << "the bar's empty part is drawn";

    view->setProgress(-1);
    EXPECT_FALSE(view->progress().has_value());
    EXPECT_FALSE(strip.progress().has_value());
    EXPECT_EQ(barPixel(0.25), background);

    // A strip made later (a new window) shows the progress at once.
    view->setProgress(0.75);
    // This strip did not exist when the progress was set and got no signal for it, so it has to
    // read the value from the presenter when it is made.
    KRStatusStrip later(*view);
    EXPECT_EQ(later.progress(), 0.75);
}

TEST_F(StatusDisplay, ResultsGoToABalloonOnlyWhereTheIconsPlaceIsKnown)
{
    const int wait = KRTrayPresence::placementTicks;
    // Checks the decision alone, without building a tray. A known place gives a balloon even one
    // tick before the wait ends; an unknown one is undecided until then and means notifications
    // from `wait` on. Wayland overrules a place that looks known.
    const struct {
        const char* name;
        bool hasIcon;
        bool wayland;
        bool placeKnown;
        int ticks;
        Results expected;
    } cases[] = {
        { "no tray", false, false, false, 0, Results::Notifications },
        { "XEmbed tray, placed", true, false, true, 0, Results::Balloon },
        { "XEmbed tray, placed late", true, false, true, wait - 1, Results::Balloon },
        { "new icon, not yet placed", true, false, false, wait - 1, Results::Undecided },
        { "StatusNotifierItem tray", true, false, false, wait, Results::Notifications },
        { "Wayland, whatever Qt reports", true, true, true, 0, Results::Notifications },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KRTrayPresence::resultsFor(c.hasIcon, c.wayland, c.placeKnown, c.ticks), c.expected);
    }
}

TEST_F(StatusDisplay, WhereTheTrayDoesNotSayWhereTheIconIsResultsBecomeNotifications)
{
    // The Wayland case has the same good geometry as the tests that do get a balloon, so the
    // platform name alone must tip the decision.
    const struct {
        const char* name;
        QRect icon;
        QString platform;
    } cases[] = {
        // A StatusNotifierItem tray reports no geometry at all.
        { "StatusNotifierItem", QRect(), QStringLiteral("xcb") },
        { "off every screen", QRect(-500, -500, 22, 22), QStringLiteral("xcb") },
        // Qt's place of an XEmbed icon that no tray has taken in: a window of its own at the origin.
        { "never taken in", QRect(0, 0, 22, 22), QStringLiteral("xcb") },
        { "Wayland", placedIcon, QStringLiteral("wayland") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder::instance().records.clear();
        // The notifier serves all the cases, so what the previous one sent has to go before the
        // exact comparison below.
        notifier->sent.clear();
        view = makePresenter();
        tray = makeTray(*view, KRTrayPresence::Surface::TrayIcon, c.icon, c.platform);
        QMenu menu;
        tray->setTrayMenu(&menu);
        EXPECT_TRUE(tray->hasTray()) << "the icon and its menu stay";
        // The wait is counted in ticks. The four extra ones show that the decision stays and is
        // not logged again: the comparison below allows a single record.
        for (int tick = 1; tick <= KRTrayPresence::placementTicks + 4; ++tick)
            tickAt(tick * KRStatusPresenter::tickMs);
        EXPECT_EQ(tray->results(), Results::Notifications);

        view->setMessage(QStringLiteral("Uploading"));
        view->setBalloon(QStringLiteral("Uploaded 3 files"));
        EXPECT_EQ(tray->balloon(), nullptr) << "never a balloon at a guessed place";
        tray->onMouseEntered();
        EXPECT_EQ(tray->balloon(), nullptr);
        EXPECT_EQ(notifier->sent, QStringList({ "Kestrune: Uploaded 3 files" }));
        // The search ignores case because this record begins with "Results", while others have the
        // word in mid-sentence.
        EXPECT_EQ(LogRecorder::instance().records.filter(QStringLiteral("results are shown"), Qt::CaseInsensitive),
            QStringList({ "Results are shown as desktop notifications: the tray does not say where its icon is" }));
    }
}

TEST_F(StatusDisplay, AResultBeforeTheIconIsPlacedIsNotifiedThenBalloonsFollowThePlacement)
{
    QRect icon;
    view = makePresenter();
    KRTrayPresence::Options options;
    options.surface = KRTrayPresence::Surface::TrayIcon;
    options.notifier = notifier;
    // Captured by reference, unlike in makeTray, so the icon can get its place while the tray is
    // running.
    options.iconGeometry = [&icon] { return icon; };
    options.platform = QStringLiteral("xcb");
    tray = std::make_unique<KRTrayPresence>(*view, std::move(options));
    EXPECT_EQ(tray->results(), Results::Undecided);

    // While the place is undecided a result is not held back: it goes out as a notification at
    // once, so it cannot be lost if no place ever turns up.
    view->setBalloon(QStringLiteral("first"));
    EXPECT_EQ(tray->balloon(), nullptr);
    EXPECT_EQ(notifier->sent, QStringList({ "Kestrune: first" }));

    tickAt(500);
    icon = placedIcon; // the XEmbed tray has embedded the icon
    tickAt(1000);
    EXPECT_EQ(tray->results(), Results::Balloon);
    view->setBalloon(QStringLiteral("second"));
    ASSERT_NE(tray->balloon(), nullptr);
    // Still just "first": the second result went to the balloon alone.
    EXPECT_EQ(notifier->sent.size(), 1);
    EXPECT_EQ(LogRecorder::instance().records.filter(QStringLiteral("results are shown"), Qt::CaseInsensitive),
        QStringList({ "System tray found: results are shown in a balloon under the icon" }));
}

TEST_F(StatusDisplay, WithoutTrayResultsGoToNotificationsAndTheStripStillWorks)
{
    view = makePresenter();
    // The helper still passes the placed icon's geometry, but without a tray icon it must not lead
    // to a balloon.
    tray = makeTray(*view, KRTrayPresence::Surface::Notifications);
    KRStatusStrip strip(*view);
    EXPECT_FALSE(tray->hasTray());
    EXPECT_EQ(tray->results(), Results::Notifications);
    view->setBalloon(QStringLiteral("Downloaded 2 files"));
    EXPECT_EQ(tray->balloon(), nullptr);
    EXPECT_EQ(notifier->sent, QStringList({ "Kestrune: Downloaded 2 files" }));
    EXPECT_EQ(LogRecorder::instance().records.filter(QStringLiteral("results are shown"), Qt::CaseInsensitive),
        QStringList({ "No system tray: results are shown as desktop notifications, start Kestrune again to show its "
                      "window" }));

    // The strip listens to the presenter itself, so message and state keep working with no tray to
    // show them.
    view->setMessage(QStringLiteral("Connecting"));
    tray->onMouseEntered();
    EXPECT_EQ(tray->balloon(), nullptr);
    EXPECT_EQ(strip.statusText(), QStringLiteral("Connecting"));
    view->setState(KRStatusView::Error);
    tickAt(500);
    EXPECT_EQ(view->iconName(), QStringLiteral("state_error"));
}

} // namespace
