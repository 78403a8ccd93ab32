/*
 * Runs listings, restores, pin changes and previews for one server on a thread of their own and
 * brings the results to the main thread. The constructor starts State::run(), which opens the
 * transport, delivers the first listing and then takes the jobs that the public methods queue, one
 * at a time, until it is cancelled. Each job uses a fresh rsync client over the same transport and
 * returns a function that is posted to the main thread. State is shared with the thread and may
 * outlive the connection object; ThreadReaper joins the thread later.
 */
#include "ui/browser/browser_connection.h"

#include "profiles/main_thread_question.h"
#include "profiles/util.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_io.h"
#include "sync/run_preview.h"
#include "sync/transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Joins the threads of connections that have been let go, on the main thread, once each has
// ended; whatever still runs when the application object goes is joined then.
class ThreadReaper : public QObject {
public:
    // The reaper is a child of the application object and is destroyed with it; the QPointer then
    // turns null, and a later application object gets a new reaper.
    static ThreadReaper* instance()
    {
        static QPointer<ThreadReaper> reaper;
        if (reaper == nullptr)
            reaper = new ThreadReaper(QCoreApplication::instance());
        return reaper;
    }

    explicit ThreadReaper(QObject* parent)
        : QObject(parent)
    {
    }
    ~ThreadReaper() override
    {
        // Every thread is asked to stop before the first join, so they wind down side by side and
        // the wait is not the sum of them.
        for (auto& [id, running] : m_threads)
            running.stop();
        for (auto& [id, running] : m_threads)
            running.thread.join();
    }

    // `stop` asks the thread to end (the application is going away).
    int add(std::thread thread, std::function<void()> stop)
    {
        // Ids start at 1, because the connection's constructor uses 0 for "not known yet". The map
        // has no lock: it is used on the main thread only.
        const int id = ++m_lastId;
        m_threads.emplace(id, Running { std::move(thread), std::move(stop) });
        return id;
    }
    // Called from the ending thread as its last act.
    void ended(int id)
    {
        // A thread cannot join itself, so the join is queued to the reaper's thread. It is short
        // there, as the ending thread has nothing left to do after this call.
        QMetaObject::invokeMethod(
            this,
            [this, id] {
                auto found = m_threads.find(id);
                if (found == m_threads.end())
                    return;
                found->second.thread.join();
                m_threads.erase(found);
            },
            Qt::QueuedConnection);
    }
    int count() const { return static_cast<int>(m_threads.size()); }

private:
    struct Running {
        std::thread thread;
        std::function<void()> stop;
    };
    std::map<int, Running> m_threads;
    int m_lastId = 0;
};

// One operation for the connection's thread: `work` runs there with the transport and returns
// what is then called on the main thread with its result.
struct Job {
    std::optional<QString> module;
    std::function<std::function<void()>(rsync::IO* io, std::atomic<int>* cancel)> work;
};

} // namespace

// What the connection object and its thread share. `jobs` is guarded by `lock`, `cancel` is atomic
// so that a running transfer can poll it, and the two questions carry the thread's requests to the
// user.
struct KRBrowserConnection::State {
    KRBrowserConnectionInfo info;
    // Weak, since a State that held itself strongly would never be freed. post() locks it to keep
    // the State alive until the delivery has run.
    std::weak_ptr<State> self;
    std::atomic<int> cancel { 0 };
    KRMainThreadQuestion hostKeyQuestion;
    KRMainThreadQuestion logInQuestion;
    // Main thread only: no callback runs once the connection object is gone.
    bool released = false;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs;

    bool cancelled() const { return cancel.load(std::memory_order_relaxed) != 0; }

    // May be called from either thread. `released` is tested at delivery, on the main thread where
    // the destructor sets it, so a result already waiting in the event queue is dropped once the
    // connection is gone.
    void post(std::function<void()> deliver)
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [keep = self.lock(), deliver = std::move(deliver)]() mutable {
                if (!keep->released && !keep->cancelled())
                    deliver();
            },
            Qt::QueuedConnection);
    }
    void post(Done done, KRListing listing)
    {
        post([done = std::move(done), listing = std::move(listing)]() mutable { done(std::move(listing)); });
    }

    void queue(Job job)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            jobs.push_back(std::move(job));
        }
        changed.notify_all();
    }

    // The transport's host-key port, on the connection's thread: the stored keys are looked up,
    // and a changed key is put to the user, on the main thread while this thread waits. Cancel
    // ends the wait with a refusal.
    bool approveHostKey(const rsync::HostKeyOffer& offer)
    {
        const std::optional<bool> approved = hostKeyQuestion.ask([offer] { return KRUtil::checkHostKey(offer); });
        return approved.value_or(false);
    }

    // The further questions of a keyboard-interactive log-in, asked on the main thread in the same
    // way. The dialog's answers land in storage of their own: a cancel leaves this call while the
    // dialog may still be open.
    bool answerQuestion(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers)
    {
        auto given = std::make_shared<std::vector<std::string>>();
        const std::optional<bool> answered
            = logInQuestion.ask([question, given] { return KRUtil::answerLogInQuestion(question, *given); });
        if (!answered.value_or(false))
            return false;
        answers = std::move(*given);
        return true;
    }

    // The next queued listing; none once the connection has been let go.
    std::optional<Job> nextJob()
    {
        std::unique_lock<std::mutex> guard(lock);
        // Wakes for a job or for the end. The end is tested first afterwards, so work still queued
        // is not begun after a cancel.
        changed.wait(guard, [&] { return !jobs.empty() || cancelled(); });
        if (cancelled())
            return std::nullopt;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        return job;
    }

    void run(Done connected);

    void stop()
    {
        {
            // The flag is set under the lock although it is atomic: otherwise the thread could
            // test its wait condition, miss the notification and then sleep for good.
            std::lock_guard<std::mutex> guard(lock);
            cancel.store(1, std::memory_order_relaxed);
            jobs.clear();
        }
        changed.notify_all();
        // The thread may be blocked waiting for the user's answer rather than for a job;
        // cancelling both questions releases it from there.
        hostKeyQuestion.cancel();
        logInQuestion.cancel();
    }
};

namespace {

// Collects what a listing reports, on the connection's thread.
struct Collector {
    std::vector<KRListedItem>* items;
    void onEntry(const char* name, bool isDir, long long size, long long mtime, const char* linkTarget)
    {
        // A symbolic link is listed as a folder wherever it points, so a link to a plain file
        // carries the flag too.
        items->push_back({ QString::fromUtf8(name), isDir || linkTarget != nullptr, size, mtime });
    }
};

// Rethrows the stored exception to tell its type, so `failure` must not be null. The rsync message
// is read as UTF-8, other exceptions' text in the local encoding.
QString failureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const rsync::Exception& error) {
        return QString::fromStdString(error.message);
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// One listing with a fresh client over `io`: the daemon's modules when `path` is null.
void listInto(KRListing& listing, rsync::IO* io, std::atomic<int>* cancel, const char* path)
{
    // Declared before the client and so destroyed after it: the client holds a pointer to the
    // collector while it is connected.
    Collector collector { &listing.items };
    rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, cancel);
    client.entryOutport.connect(&collector, &Collector::onEntry);
    if (path == nullptr)
        client.listModules();
    else
        client.listRemoteDirectory(path);
}

} // namespace

void KRBrowserConnection::State::run(Done connected)
{
    std::unique_ptr<rsync::IO> io;
    struct HostKeys {
        State* state;
        bool approve(const rsync::HostKeyOffer& offer) { return state->approveHostKey(offer); }
        bool answerQuestion(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers)
        {
            return state->answerQuestion(question, answers);
        }
    } hostKeys { this };
    // These strings live in run() as long as its loop does, because server, user and password are
    // handed over again as C pointers before daemon jobs.
    const std::string server = info.server.toStdString();
    const std::string user = info.username.toStdString();
    const std::string password = info.password.toStdString();
    const std::string privateKey = info.privateKey.toStdString();
    const std::string top = info.top.toStdString();

    KRListing first;
    // Whatever goes wrong while connecting or listing ends up in `first.error`, so the `connected`
    // callback is the one place that reports it. An SSH port of 22 is passed on as 0, while 2222
    // stays 2222; a daemon's port is passed unchanged.
    try {
        // A daemon starts with its module listing, an SSH account in the folder asked for.
        io = kestrune::openTransport({ .usingSSH = info.usingSSH,
                                         .server = server.c_str(),
                                         .port = info.usingSSH && info.port == 22 ? 0 : info.port,
                                         .username = user.c_str(),
                                         .password = password.c_str(),
                                         .module = "",
                                         .privateKey = privateKey.c_str() },
            &hostKeys, &HostKeys::approve);
        // With connectOnly the callback gets an empty listing without an error, which means that
        // the transport could be opened.
        if (!info.connectOnly)
            listInto(first, io.get(), &cancel, info.usingSSH ? top.c_str() : nullptr);
    } catch (...) {
        first.error = failureText(std::current_exception());
    }
    // Read before `first` is moved into the post; afterwards its content could not be relied on.
    const bool failed = first.error.has_value();
    post(std::move(connected), std::move(first));
    // After a failed start the thread ends and takes no jobs, so the error in the first listing
    // marks the end of this connection's use.
    if (failed)
        return;

    // A daemon session is bound to one module, so the module is set anew before each job; a job
    // without one gets an empty name. The cast relies on openTransport() returning a SocketIO
    // whenever usingSSH is false.
    while (std::optional<Job> job = nextJob()) {
        if (!info.usingSSH)
            static_cast<rsync::SocketIO*>(io.get())->setConnectInfo(server.c_str(), info.port, user.c_str(),
                password.c_str(), job->module.value_or(QString()).toStdString().c_str());
        post(job->work(io.get(), &cancel));
    }
    // The transport ends here, on the thread that made it.
}

KRBrowserConnection::KRBrowserConnection(const KRBrowserConnectionInfo& info, Done connected)
    : m_state(std::make_shared<State>())
{
    m_state->info = info;
    // Must be set before the thread starts, as post() locks it there and the State would otherwise
    // not be kept for the delivery.
    m_state->self = m_state;
    ThreadReaper* reaper = ThreadReaper::instance();
    auto state = m_state;
    // The thread's id in the reaper is known only after it started: it waits for it.
    auto id = std::make_shared<std::atomic<int>>(0);
    std::thread thread([state, reaper, id, connected = std::move(connected)]() mutable {
        state->run(std::move(connected));
        int known = 0;
        // The wait is brief: the constructor stores the id as soon as the reaper has taken the
        // thread over.
        while ((known = id->load()) == 0)
            std::this_thread::yield();
        reaper->ended(known);
    });
    std::weak_ptr<State> weak = m_state;
    // The stop function holds the State weakly: if the thread has already let it go, there is
    // nothing left to stop.
    id->store(reaper->add(std::move(thread), [weak] {
        if (auto state = weak.lock())
            state->stop();
    }));
}

KRBrowserConnection::~KRBrowserConnection()
{
    // Does not wait for the thread, which may still be in a network call. Results already posted
    // find `released` set; the thread ends when it notices the cancel, and the reaper joins it.
    m_state->released = true;
    m_state->stop();
}

void KRBrowserConnection::list(const QString& path, const std::optional<QString>& module, Done done)
{
    // Over SSH the path goes as it is; for a daemon the module name is taken off, since the module
    // travels separately with the job.
    const std::string asked = (m_state->info.usingSSH ? path : pathInModule(path)).toStdString();
    m_state->queue({ module, [asked, done = std::move(done)](rsync::IO* io, std::atomic<int>* cancel) {
                        KRListing listing;
                        try {
                            listInto(listing, io, cancel, asked.c_str());
                        } catch (...) {
                            // Entries that came before the failure stay in the listing, so a
                            // result can have both items and an error.
                            listing.error = failureText(std::current_exception());
                        }
                        return std::function<void()>(
                            [done, listing = std::move(listing)]() mutable { done(std::move(listing)); });
                    } });
}

void KRBrowserConnection::listSnapshots(
    const QString& backupRoot, const std::optional<QString>& module, std::function<void(KRBackupListing)> done)
{
    // The path is converted here, on the caller's thread. The job captures plain values and not
    // the connection, which may be gone by the time it runs.
    const std::string root = serverPath(backupRoot, m_state->info.usingSSH).toStdString();
    m_state->queue({ module, [root, done = std::move(done)](rsync::IO* io, std::atomic<int>* cancel) {
                        KRBackupListing listing;
                        try {
                            rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, cancel);
                            listing.snapshots = client.listSnapshots(root.c_str());
                        } catch (...) {
                            listing.error = failureText(std::current_exception());
                        }
                        return std::function<void()>(
                            [done, listing = std::move(listing)]() mutable { done(std::move(listing)); });
                    } });
}

void KRBrowserConnection::listVersions(const QString& backupRoot, const QString& relativePath,
    const std::optional<QString>& module, std::function<void(KRVersionListing)> done)
{
    const std::string root = serverPath(backupRoot, m_state->info.usingSSH).toStdString();
    // Passed on unchanged: it counts from the backup root, so it has no module name to take off.
    const std::string path = relativePath.toStdString();
    m_state->queue({ module, [root, path, done = std::move(done)](rsync::IO* io, std::atomic<int>* cancel) {
                        KRVersionListing listing;
                        try {
                            rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, cancel);
                            listing.copies = client.listVersions(root.c_str(), path);
                        } catch (...) {
                            listing.error = failureText(std::current_exception());
                        }
                        return std::function<void()>(
                            [done, listing = std::move(listing)]() mutable { done(std::move(listing)); });
                    } });
}

void KRBrowserConnection::setPinned(const QString& backupRoot, const QString& snapshot, bool pinned,
    const std::optional<QString>& module, std::function<void(std::optional<QString>)> done)
{
    const std::string root = serverPath(backupRoot, m_state->info.usingSSH).toStdString();
    m_state->queue(
        { module, [root, name = snapshot, pinned, done = std::move(done)](rsync::IO* io, std::atomic<int>* cancel) {
             // Stays empty on success, so `done` gets either nothing or the text of the failure.
             std::optional<QString> error;
             try {
                 rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, cancel);
                 client.setSnapshotPinned(root.c_str(), name.toStdString(), pinned);
             } catch (...) {
                 error = failureText(std::current_exception());
             }
             return std::function<void()>([done, error] { done(error); });
         } });
}

namespace {

// A restore with a fresh client; what it reports goes to `items` when given.
void restoreWith(rsync::IO* io, std::atomic<int>* cancel, const std::string& remote, const std::string& local,
    bool dryRun, std::vector<rsync::RestoreItem>* items)
{
    // The one pending file of a fetch: beside the copy, under a name no restored file has.
    const std::string temp
        = QDir::temp()
              .filePath(QStringLiteral(".kestrune-restore-%1.tmp").arg(QCoreApplication::applicationPid()))
              .toStdString();
    struct Collector {
        std::vector<rsync::RestoreItem>* items;
        void onItem(const rsync::RestoreItem& item) { items->push_back(item); }
    } collector { items };
    rsync::Client client(io, "rsync", rsync::Client::kDefaultProtocol, cancel);
    // Without a list the collector holds a null pointer, so it must not be connected.
    if (items != nullptr)
        client.restoreItemOutport.connect(&collector, &Collector::onItem);
    rsync::RestoreOptions options;
    options.dryRun = dryRun;
    client.restore(local.c_str(), remote.c_str(), temp.c_str(), options);
}

} // namespace

void KRBrowserConnection::planRestore(const QString& remotePath, const QString& localPath,
    const std::optional<QString>& module, std::function<void(KRRestorePlan)> done)
{
    const std::string remote = serverPath(remotePath, m_state->info.usingSSH).toStdString();
    const std::string local = localPath.toStdString();
    m_state->queue({ module, [remote, local, done = std::move(done)](rsync::IO* io, std::atomic<int>* cancel) {
                        KRRestorePlan plan;
                        try {
                            // The same call as in fetchCopy(), but as a dry run with its items
                            // gathered. If it fails midway, the items gathered so far remain in
                            // the plan beside the error.
                            restoreWith(io, cancel, remote, local, true, &plan.items);
                        } catch (...) {
                            plan.error = failureText(std::current_exception());
                        }
                        return std::function<void()>(
                            [done, plan = std::move(plan)]() mutable { done(std::move(plan)); });
                    } });
}

void KRBrowserConnection::fetchCopy(const QString& remotePath, const QString& localPath,
    const std::optional<QString>& module, std::function<void(std::optional<QString>)> done)
{
    const std::string remote = serverPath(remotePath, m_state->info.usingSSH).toStdString();
    const std::string local = localPath.toStdString();
    m_state->queue({ module, [remote, local, done = std::move(done)](rsync::IO* io, std::atomic<int>* cancel) {
                        std::optional<QString> error;
                        try {
                            restoreWith(io, cancel, remote, local, false, nullptr);
                        } catch (...) {
                            error = failureText(std::current_exception());
                        }
                        return std::function<void()>([done, error] { done(error); });
                    } });
}

void KRBrowserConnection::preview(KRRunSettings settings, bool download, int64_t now,
    std::function<void(std::vector<rsync::PreviewItem>)> items, std::function<void(std::optional<QString>)> done)
{
    // Must come before the job is built, which moves `settings` away. Over SSH there is no module.
    const std::optional<QString> module
        = settings.usingSSH ? std::nullopt : std::optional<QString>(QString::fromStdString(settings.module));
    // The job waits in the State's own queue, so a strong pointer in it would make a cycle and
    // keep both alive.
    std::weak_ptr<State> weak = m_state;
    m_state->queue({ module,
        [settings = std::move(settings), download, now, weak, items = std::move(items), done = std::move(done)](
            rsync::IO* io, std::atomic<int>* cancel) {
            // The items go to the main thread in batches, a few times a second, so that a long
            // list shows while it grows without an event per path.
            using Clock = std::chrono::steady_clock;
            std::vector<rsync::PreviewItem> batch;
            Clock::time_point sent = Clock::now();
            // Hands the batch over and starts a new one. The clear() is needed because a
            // moved-from vector has no guaranteed content, and the items must not be sent twice.
            const auto flush = [&] {
                if (batch.empty())
                    return;
                if (auto state = weak.lock())
                    state->post([items, batch = std::move(batch)]() mutable { items(std::move(batch)); });
                batch.clear();
                sent = Clock::now();
            };
            std::optional<QString> error;
            try {
                KRRunPreview::run(io, cancel, settings, download, now, [&](const rsync::PreviewItem& item) {
                    batch.push_back(item);
                    // The time is looked at only when an item arrives: a batch goes at 2000 items
                    // or with the first item more than 200 ms after the last send. During a pause
                    // the rest waits for the next item or the final flush.
                    if (batch.size() >= 2000 || Clock::now() - sent > std::chrono::milliseconds(200))
                        flush();
                });
            } catch (...) {
                error = failureText(std::current_exception());
            }
            // Runs after success and failure alike, and before `done` is posted. Both go through
            // the same event queue in order, so the last items arrive ahead of `done`.
            flush();
            return std::function<void()>([done, error] { done(error); });
        } });
}

// Turns a profile's path into the one the server expects. For a daemon, "/backup/home" has its
// first name at 1 and the next slash at 7, which leaves "home"; "backup", "/backup/" and
// "/backup//" leave nothing to name and become "./", the module's top. A trailing slash after a
// folder is kept.
QString KRBrowserConnection::serverPath(const QString& path, bool usingSSH)
{
    if (usingSSH)
        return path;
    // A profile's remote folder may start with "/" ("/backup/home"): the module is the first
    // name, wherever it starts.
    qsizetype start = 0;
    while (start < path.size() && path[start] == QLatin1Char('/'))
        ++start;
    const qsizetype slash = path.indexOf(QLatin1Char('/'), start);
    const QString inside = slash < 0 ? QString() : path.mid(slash + 1);
    if (inside.isEmpty() || inside == QLatin1String("/"))
        return QStringLiteral("./");
    return inside;
}

// Unlike serverPath(), this drops doubled slashes and ends a folder in "/", which makes rsync list
// its contents: "/backup/home//docs" becomes "home/docs/". The module alone, or an empty path,
// becomes ".".
QString KRBrowserConnection::pathInModule(const QString& path)
{
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        parts.removeFirst();
    return parts.isEmpty() ? QStringLiteral(".") : parts.join(QLatin1Char('/')) + QLatin1Char('/');
}

// Also counts threads that have ended but are not yet joined, since they leave the map only when
// the event loop runs the queued join. For the main thread.
int KRBrowserConnection::runningThreads()
{
    return ThreadReaper::instance()->count();
}
