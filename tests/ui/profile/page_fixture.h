// What the profile page tests share: a keychain in memory, alerts that are recorded, a sync
// manager stand-in that records requests, a login item that records its state, and a controller
// with scripted folder and key dialogs around a profile list.
#pragma once

#include "platform/keychain.h"
#include "platform/login_item.h"
#include "profiles/memory_keychain.h"
#include "profiles/profile.h"
#include "profiles/scripted_alerts.h"
#include "profiles/util.h"
#include "sync/task_requester.h"
#include "ui/profile/profile_controller.h"
#include "ui/profile/profile_view.h"

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QStringList>
#include <QWidget>
#include <deque>
#include <gtest/gtest.h>

namespace kestrune::test {

class RecordingRequester : public KRTaskRequester {
public:
    void perform(KRTaskRequest request) override
    {
        requests.push_back({ request.order, request.profile, request.isManual, request.delay });
    }
    struct Request {
        KROrder order;
        KRProfile* profile;
        bool isManual;
        int delay;
    };
    std::vector<Request> requests;
};

class RecordingLoginItem : public KRLoginItem {
public:
    bool isEnabled() const override { return enabled; }
    bool setEnabled(bool value, QString*) override
    {
        enabled = value;
        ++changes;
        return true;
    }
    bool enabled = false;
    int changes = 0;
};

class PageTest : public testing::Test {
protected:
    void SetUp() override
    {
        KRKeychain::setInstance(&keychain);
        KRUtil::setAlertPresenter(&alerts);
        window = std::make_unique<QWidget>();
        window->resize(640, 600);
        controller = std::make_unique<KRProfileController>(KRProfileController::Dependencies {
            profiles, requester, &loginItem, [this] { return window.get(); }, [this](KRProfile&) { ++tabRefreshes; } });
        controller->chooseFolder
            = [this](QWidget*, const QString&) { return chosenFolders.empty() ? QString() : takeFirst(chosenFolders); };
        controller->askPrivateKey
            = [this](QWidget*, const KRPrivateKeyDialog::Answer& current) -> std::optional<KRPrivateKeyDialog::Answer> {
            shownKeys.append(current.key);
            if (pastedKeys.empty())
                return std::nullopt;
            return KRPrivateKeyDialog::Answer { takeFirst(pastedKeys), current.passphrase };
        };
    }

    void TearDown() override
    {
        // The pages go first, as the window's page stack takes them with it before the profiles go.
        pages.clear();
        profiles.clear();
        controller.reset();
        KRUtil::setAlertPresenter(nullptr);
        KRKeychain::setInstance(nullptr);
    }

    // A new stored profile with its page, which the test owns as the window's page stack would.
    KRProfileView& addProfile(const std::function<void(KRProfile&)>& setUp = {})
    {
        profiles.push_back(KRProfile::initWithID(QString()));
        KRProfile& profile = *profiles.back();
        if (setUp)
            setUp(profile);
        pages.emplace_back(controller->createPage(profile));
        KRProfileView& view = *pages.back();
        view.resize(620, 560);
        return view;
    }

    static QString takeFirst(std::deque<QString>& queue)
    {
        QString first = queue.front();
        queue.pop_front();
        return first;
    }

    // Saves what the widget shows into the test's screenshot folder.
    static void screenshot(QWidget& widget, const QString& name)
    {
        QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
        widget.grab().save(QStringLiteral(SCREENSHOT_DIR "/%1.png").arg(name));
    }

    MemoryKeychain keychain;
    ScriptedAlerts alerts;
    RecordingRequester requester;
    RecordingLoginItem loginItem;
    std::vector<std::unique_ptr<KRProfile>> profiles;
    std::vector<std::unique_ptr<KRProfileView>> pages;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<KRProfileController> controller;
    std::deque<QString> chosenFolders;
    std::deque<QString> pastedKeys;
    QStringList shownKeys;
    int tabRefreshes = 0;
};

} // namespace kestrune::test
