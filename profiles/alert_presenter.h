// The user interface's side of the alerts that the profile layer raises: the application window
// implements it, tests script it. Both calls run on the main thread and return when the user has
// answered.
#pragma once

#include <QString>

class KRAlertPresenter {
public:
    static constexpr int firstButton = 1000;
    static constexpr int secondButton = 1001;

    virtual ~KRAlertPresenter() = default;

    // A modal alert in critical style with the single button "Ok".
    virtual void showAlert(const QString& message, const QString& informativeText) = 0;
    // A modal alert with two buttons; returns firstButton or secondButton.
    virtual int ask(
        const QString& message, const QString& informativeText, const QString& firstLabel, const QString& secondLabel)
        = 0;
};
