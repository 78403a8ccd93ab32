// Stands in for the user interface's alerts: records what was shown, on which thread, and
// answers questions with a scripted button.
#pragma once

#include "profiles/alert_presenter.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <vector>

// A test sets the scripted fields before the call and reads the recorded vectors after it. Nothing
// is emptied between calls, so a test with several cases clears the vectors itself. There is no
// lock here.
class ScriptedAlerts : public KRAlertPresenter {
public:
    struct Shown {
        QString message;
        QString text;
        QString firstLabel;
        QString secondLabel;
        int defaultButton;
        bool onMainThread;
        bool warning;
    };

    void showAlert(const QString& message, const QString& text) override
    {
        // An alert offers no choice, so its second label stays empty and its default is the only
        // button.
        alerts.push_back({ message, text, QStringLiteral("Ok"), QString(), firstButton, isMainThread(), false });
    }

    int ask(const KRQuestion& question) override
    {
        questions.push_back({ question.message, question.informativeText, question.firstLabel, question.secondLabel,
            question.defaultButton, isMainThread(), question.warning });
        return answer;
    }

    // Records the third button's label, presses it first when `pressExtra`, then answers.
    int askWithAction(const KRQuestion& question, const KRQuestionAction& extra) override
    {
        // The extra action runs before ask() records the question, so a question raised by the
        // action would stand ahead of this one in the list.
        extraLabels.append(extra.label);
        if (pressExtra && extra.action)
            extra.action();
        return ask(question);
    }

    std::optional<QStringList> askForAnswers(
        const QString& title, const QString& instruction, const QList<Prompt>& prompts) override
    {
        logInQuestions.push_back({ title, instruction, prompts, isMainThread() });
        return answers;
    }

    struct LogInQuestion {
        QString title;
        QString instruction;
        QList<Prompt> prompts;
        bool onMainThread;
    };

    int answer = firstButton;
    bool pressExtra = false;
    QStringList extraLabels;
    // What askForAnswers gives; none cancels.
    std::optional<QStringList> answers;
    std::vector<LogInQuestion> logInQuestions;
    std::vector<Shown> alerts;
    std::vector<Shown> questions;

private:
    // The main thread is the one the application object lives in, so a QCoreApplication must exist
    // before the first alert or question.
    static bool isMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }
};
