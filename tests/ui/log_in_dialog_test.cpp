// The dialog for a keyboard-interactive log-in's further questions: one field per prompt, hidden
// where the server asks for that, the answers in prompt order, none after Cancel.
#include "ui/dialog_checks.h"
#include "ui/log_in_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

const QList<KRAlertPresenter::Prompt> kPrompts {
    { QStringLiteral("Password: "), false },
    { QStringLiteral("Verification code: "), true },
};

// Once the dialog is up: types the answers and presses `button`.
void answerNextDialog(const QStringList& typed, QDialogButtonBox::StandardButton button)
{
    QTimer::singleShot(0, [typed, button] {
        auto* dialog = qobject_cast<KRLogInDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        for (int i = 0; i < typed.size() && i < dialog->fields().size(); ++i)
            dialog->fields()[i]->setText(typed[i]);
        dialog->findChild<QDialogButtonBox*>()->button(button)->click();
    });
}

TEST(LogInDialog, ShowsThePromptsAndHidesWhatTheServerWantsHidden)
{
    KRLogInDialog dialog(QStringLiteral("Log-in to 127.0.0.1"), QStringLiteral("Two-factor log-in"), kPrompts);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Log-in to 127.0.0.1"));
    ASSERT_EQ(dialog.fields().size(), 2);
    EXPECT_EQ(dialog.fields()[0]->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.fields()[1]->echoMode(), QLineEdit::Normal);
    dialog.fields()[0]->setText(QStringLiteral("secret"));
    dialog.fields()[1]->setText(QStringLiteral("314159"));
    dialog.show();
    // Beside the test binary, to look at.
    EXPECT_TRUE(dialog.grab().save(QStringLiteral("log_in_dialog.png")));
}

// Laid out, not placed: a long instruction wraps, nothing is clipped at the smallest size or with a
// large font, and the dialog can grow.
TEST(LogInDialog, IsLaidOutAtAnySizeAndFont)
{
    kestrune::test::atNormalAndLargeFont([](const QString& suffix) {
        KRLogInDialog dialog(QStringLiteral("Log-in to 127.0.0.1"),
            QStringLiteral("Two-factor log-in. Open the authenticator application on your telephone and type the "
                           "six digits it shows for this server."),
            kPrompts);
        kestrune::test::expectNothingClipped(dialog);
        dialog.resize(dialog.sizeHint());
        kestrune::test::saveScreenshot(dialog, QStringLiteral("screenshots"), QStringLiteral("log_in_dialog") + suffix);
    });
}

TEST(LogInDialog, OkGivesTheAnswersInPromptOrderAndCancelGivesNone)
{
    answerNextDialog({ QStringLiteral("secret"), QStringLiteral("314159") }, QDialogButtonBox::Ok);
    EXPECT_EQ(KRLogInDialog::ask(nullptr, QStringLiteral("t"), QString(), kPrompts),
        (QStringList { QStringLiteral("secret"), QStringLiteral("314159") }));

    answerNextDialog({ QStringLiteral("secret") }, QDialogButtonBox::Cancel);
    EXPECT_EQ(KRLogInDialog::ask(nullptr, QStringLiteral("t"), QString(), kPrompts), std::nullopt);
}

} // namespace
