// What the sync manager drives to show the state of the queue: the status strip and tray item of
// the user interface implement it. Main thread only.
#pragma once
#include <QString>

class KRStatusView {
public:
    enum State { Idle = 0, Scheduled = 1, Busy = 2, Error = 3 };

    virtual ~KRStatusView() = default;
    virtual int getState() const = 0;
    virtual void setState(int state) = 0;
    virtual void setMessage(const QString& message) = 0;
    // Shows the current message again (its age is refreshed).
    virtual void refreshMessage() = 0;
    // A fraction 0..1; below 0 hides the progress bar.
    virtual void setProgress(double fraction) = 0;
    virtual void setBalloon(const QString& text) = 0;
};
