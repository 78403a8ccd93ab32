// What the status display shows, without a widget: the sync manager drives it as its
// KRStatusView, and it tells the window's strip (KRStatusStrip) and the tray (KRTrayPresence) by
// signals what to show. It keeps the state, the last message with its age and the progress.
//
// One 0.5-second tick ages everything: the strip's text is emptied once it is more than 10 s old
// (the message itself is kept for the hover balloon), the icon name follows the state (busy
// animates at two frames a second) and the tray's tool tip follows the state, the run at the head
// of the queue and its progress; then `ticked` lets the tray age its balloon on the same timer.
// A signal is emitted only when what it carries changes, so an idle program does not repaint.
//
// Main thread only.
#pragma once

#include "sync/status_view.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class KRTask;

class KRStatusPresenter : public QObject, public KRStatusView {
    Q_OBJECT
public:
    static constexpr int tickMs = 500;
    static constexpr qint64 messageLifetimeMs = 10000;

    struct Options {
        // Milliseconds of a monotonic or wall clock; the current time when empty.
        std::function<qint64()> now;
        // Tests drive tick() themselves.
        bool startTimer = true;
    };

    // The run the tool tip names: "Uploading" and the profile "Documents".
    struct Run {
        QString activity;
        QString profile;
        bool operator==(const Run&) const = default;
    };
    using RunSource = std::function<std::optional<Run>()>;

    explicit KRStatusPresenter(Options options);
    KRStatusPresenter();
    ~KRStatusPresenter() override;

    // Asked on every tick which run is at the head of the queue.
    void setRunSource(RunSource source) { m_runSource = std::move(source); }
    // Asked on every tick which profile needs attention: "Documents: last backup failed 2 h ago",
    // empty when none does. While no run goes, the icon then shows the error state and the tool
    // tip names the profile.
    void setAttentionSource(std::function<QString()> source) { m_attentionSource = std::move(source); }
    // The head of a sync manager's queue as a run; none for an empty queue.
    static std::optional<Run> runAtHead(const std::deque<std::unique_ptr<KRTask>>& queue);
    // The tray's tool tip: the run with its progress while there is one ("Uploading Documents,
    // 45%"), otherwise the profile that needs attention ("Kestrune — Documents: last backup failed
    // 2 h ago"), otherwise the program's state ("Kestrune — idle").
    static QString toolTipFor(
        int state, const std::optional<Run>& run, std::optional<double> progress, const QString& attention = {});

    // KRStatusView
    int getState() const override { return m_state; }
    void setState(int state) override { m_state = state; }
    void setMessage(const QString& message) override;
    void refreshMessage() override;
    void setProgress(double fraction) override;
    void setBalloon(const KRResultNotice& notice) override;

    // The timer's work.
    void tick();
    qint64 now() const;

    // What is shown now.
    const QString& statusText() const { return m_shownText; }
    const QString& message() const { return m_message; }
    std::optional<double> progress() const;
    const QString& iconName() const { return m_iconName; }
    const QString& toolTip() const { return m_toolTip; }

signals:
    void statusTextChanged(const QString& text);
    // Below 0: no bar.
    void progressChanged(double fraction);
    void iconChanged(const QString& name);
    void toolTipChanged(const QString& text);
    // A result to show for a while (a completion or an error), stamped with the time it came.
    void balloonRequested(const KRResultNotice& notice, qint64 at);
    // After every tick, with its time.
    void ticked(qint64 now);

private:
    void showText(const QString& text);
    void showIcon(const QString& name);

    Options m_options;
    QTimer m_timer;
    RunSource m_runSource;
    std::function<QString()> m_attentionSource;
    QString m_message;
    QString m_shownText;
    qint64 m_messageTime = 0;
    int m_state = Idle;
    int m_imageIndex = 0;
    QString m_iconName;
    QString m_toolTip;
    double m_progress = -1;
};
