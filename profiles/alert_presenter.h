// The user interface's side of the alerts that the profile layer raises: the application window
// implements it, tests script it. Both calls run on the main thread and return when the user has
// answered.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// A question with two buttons. Escape always answers with the second button; Enter with
// `defaultButton`, which the asker chooses: the second for a question whose first button accepts a
// risk (a changed host key), so that only a deliberate click accepts it.
struct KRQuestion {
    QString message;
    QString informativeText;
    QString firstLabel;
    QString secondLabel;
    // KRAlertPresenter::firstButton or secondButton.
    int defaultButton;
    // Warning style, for a question whose first button accepts a risk; information otherwise.
    bool warning = false;
};

// A third button of a question that answers nothing: it runs `action` and the question stays
// open (a "Preview…" that shows what the first button would do).
struct KRQuestionAction {
    QString label;
    std::function<void()> action;
};

class KRAlertPresenter {
public:
    static constexpr int firstButton = 1000;
    static constexpr int secondButton = 1001;

    virtual ~KRAlertPresenter() = default;

    // A modal alert in critical style with the single button "Ok".
    virtual void showAlert(const QString& message, const QString& informativeText) = 0;
    // An alert in critical style with the single button "OK", shown as a sheet on the main window:
    // returns at once, and `onEnd` runs on the main thread with the button's code once the user
    // has dismissed it. The default shows a modal alert and ends it with the first button.
    virtual void beginSheet(const QString& message, const QString& informativeText, std::function<void(int)> onEnd)
    {
        showAlert(message, informativeText);
        onEnd(firstButton);
    }
    // One prompt of a log-in question: its text, and whether the answer may be shown while typed.
    struct Prompt {
        QString text;
        bool echo = false;
    };
    // The further questions of an SSH keyboard-interactive log-in (a one-time code): a modal
    // dialog titled `title` showing `instruction` with one field per prompt. The answers, one per
    // prompt, or none when the user cancels. The default cancels.
    virtual std::optional<QStringList> askForAnswers(
        const QString& title, const QString& instruction, const QList<Prompt>& prompts)
    {
        (void)title;
        (void)instruction;
        (void)prompts;
        return std::nullopt;
    }
    // A modal alert with two buttons; returns firstButton or secondButton. The labels "Yes", "No",
    // "OK" and "Cancel" are the desktop's own buttons (its names and order); other labels are
    // placed in the desktop's order as accepting (first) and rejecting (second) buttons.
    virtual int ask(const KRQuestion& question) = 0;
    // The same with `extra` as a third button; the default leaves it out.
    virtual int askWithAction(const KRQuestion& question, const KRQuestionAction& extra)
    {
        (void)extra;
        return ask(question);
    }
};
