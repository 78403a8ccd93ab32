#include "ui/browser/browser_connection.h"

#include "profiles/main_thread_question.h"
#include "profiles/util.h"
#include "rsync/log.h"
#include "rsync/rsync_client.h"
#include "rsync/socket_io.h"
#include "rsync/ssh_io.h"
#include "sync/transport.h"

#include <QCoreApplication>
#include <QPointer>
#include <atomic>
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
        for (auto& [id, running] : m_threads)
            running.stop();
        for (auto& [id, running] : m_threads)
            running.thread.join();
    }

    // `stop` asks the thread to end (the application is going away).
    int add(std::thread thread, std::function<void()> stop)
    {
        const int id = ++m_lastId;
        m_threads.emplace(id, Running { std::move(thread), std::move(stop) });
        return id;
    }
    // Called from the ending thread as its last act.
    void ended(int id)
    {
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

struct Job {
    QString path;
    std::optional<QString> module;
    KRBrowserConnection::Done done;
};

} // namespace

struct KRBrowserConnection::State {
    KRBrowserConnectionInfo info;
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

    void post(Done done, KRListing listing)
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [keep = self.lock(), done = std::move(done), listing = std::move(listing)]() mutable {
                if (!keep->released && !keep->cancelled())
                    done(std::move(listing));
            },
            Qt::QueuedConnection);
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
            std::lock_guard<std::mutex> guard(lock);
            cancel.store(1, std::memory_order_relaxed);
            jobs.clear();
        }
        changed.notify_all();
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
        items->push_back({ QString::fromUtf8(name), isDir || linkTarget != nullptr, size, mtime });
    }
};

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
    const std::string server = info.server.toStdString();
    const std::string user = info.username.toStdString();
    const std::string password = info.password.toStdString();
    const std::string privateKey = info.privateKey.toStdString();
    const std::string top = info.top.toStdString();

    KRListing first;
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
        listInto(first, io.get(), &cancel, info.usingSSH ? top.c_str() : nullptr);
    } catch (...) {
        first.error = failureText(std::current_exception());
    }
    const bool failed = first.error.has_value();
    post(std::move(connected), std::move(first));
    if (failed)
        return;

    while (std::optional<Job> job = nextJob()) {
        KRListing listing;
        try {
            std::string path = job->path.toStdString();
            if (!info.usingSSH) {
                path = pathInModule(job->path).toStdString();
                static_cast<rsync::SocketIO*>(io.get())->setConnectInfo(server.c_str(), info.port, user.c_str(),
                    password.c_str(), job->module.value_or(QString()).toStdString().c_str());
            }
            listInto(listing, io.get(), &cancel, path.c_str());
        } catch (...) {
            listing.error = failureText(std::current_exception());
        }
        post(std::move(job->done), std::move(listing));
    }
    // The transport ends here, on the thread that made it.
}

KRBrowserConnection::KRBrowserConnection(const KRBrowserConnectionInfo& info, Done connected)
    : m_state(std::make_shared<State>())
{
    m_state->info = info;
    m_state->self = m_state;
    ThreadReaper* reaper = ThreadReaper::instance();
    auto state = m_state;
    // The thread's id in the reaper is known only after it started: it waits for it.
    auto id = std::make_shared<std::atomic<int>>(0);
    std::thread thread([state, reaper, id, connected = std::move(connected)]() mutable {
        state->run(std::move(connected));
        int known = 0;
        while ((known = id->load()) == 0)
            std::this_thread::yield();
        reaper->ended(known);
    });
    std::weak_ptr<State> weak = m_state;
    id->store(reaper->add(std::move(thread), [weak] {
        if (auto state = weak.lock())
            state->stop();
    }));
}

KRBrowserConnection::~KRBrowserConnection()
{
    m_state->released = true;
    m_state->stop();
}

void KRBrowserConnection::list(const QString& path, const std::optional<QString>& module, Done done)
{
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->jobs.push_back({ path, module, std::move(done) });
    }
    m_state->changed.notify_all();
}

QString KRBrowserConnection::pathInModule(const QString& path)
{
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        parts.removeFirst();
    return parts.isEmpty() ? QStringLiteral(".") : parts.join(QLatin1Char('/')) + QLatin1Char('/');
}

int KRBrowserConnection::runningThreads()
{
    return ThreadReaper::instance()->count();
}
