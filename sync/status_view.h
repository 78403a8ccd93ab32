// What the sync manager drives to show the state of the queue: the status strip and tray item of
// the user interface implement it. Main thread only.
#pragma once
#include <QString>
#include <utility>

// A result for the balloon or a desktop notification: its text, the profile whose run it reports
// and what the user can do from it (show the profile, try a failure again, open what a download
// brought).
struct KRResultNotice {
    enum class Kind { Other, Failure, Download };

    // From a text alone: a message about no profile.
    KRResultNotice(QString text = {}, QString profileId = {}, Kind kind = Kind::Other)
        : text(std::move(text))
        , profileId(std::move(profileId))
        , kind(kind)
    {
    }

    QString text;
    // The profile's id (KRProfile::d_id()); empty for none.
    QString profileId;
    Kind kind;
};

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
    // A result to show for a while.
    virtual void setBalloon(const KRResultNotice& notice) = 0;
};
