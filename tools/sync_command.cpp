#include "tools/sync_command.h"

#include "rsync/file_system.h"
#include "rsync/local_guard.h"
#include "rsync/log.h"
#include "rsync/preview.h"
#include "rsync/restore.h"
#include "rsync/rsync_client.h"
#include "rsync/ssh_io.h"
#include "rsync/work_folder.h"
#include "sync/transport.h"
#include "tools/host_keys.h"
#include "tools/output_format.h"
#include "tools/progress.h"
#include "tools/terminal_questions.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::cli {

namespace {

constexpr const char* kPasswordVariable = "KESTRUNE_PASSWORD";

// Prints engine records on standard error. It only prints: where an operation must end, the engine
// ends it itself (rsync::raise), and the tool reports that failure once, as
// "kestrune-sync: CATEGORY: text". It is connected to the process-wide log outport for the rest of
// the process, so it lives in static storage.
class LogPrinter {
public:
    explicit LogPrinter(Console& console)
        : console(console)
    {
    }

    void receive(const char* category, int level, const char* text)
    {
        if (progress != nullptr && level == rsync::LOG_DEBUG)
            followCurrentFile(category, text);
        if (level >= rsync::LOG_ERROR) {
            // Every ERROR record comes with the exception that ends the operation, which the tool
            // reports; one emitted while an earlier failure is already unwinding is printed here.
            if (std::uncaught_exceptions() != 0)
                console.printLine(formatLogRecord(category, level, text));
            return;
        }
        if (level >= printFrom)
            console.printLine(formatLogRecord(category, level, text));
    }

    int printFrom = rsync::LOG_INFO;
    ProgressLine* progress = nullptr;

private:
    // The engine announces each file it starts with a DEBUG record.
    void followCurrentFile(const char* category, const char* text)
    {
        static constexpr struct {
            const char* category;
            const char* prefix;
        } starts[] = { { "RSYNC_DOWNLOAD", "Downloading " }, { "RSYNC_UPLOAD", "Uploading " } };
        for (const auto& start : starts) {
            size_t length = std::strlen(start.prefix);
            if (std::strcmp(category, start.category) == 0 && std::strncmp(text, start.prefix, length) == 0)
                progress->setCurrentFile(text + length);
        }
    }

    Console& console;
};

struct Reporting {
    Reporting()
        : console(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1)
        , printer(console)
    {
        rsync::logOutport.connect(&printer, &LogPrinter::receive);
    }
    Console console;
    LogPrinter printer;
};

Reporting& reporting()
{
    static Reporting instance;
    return instance;
}

struct StatusReceiver {
    void onStatus(const char* text)
    {
        if (progress != nullptr)
            progress->setStatus(text);
    }
    ProgressLine* progress;
};

struct ListPrinter {
    void onEntry(const char* name, bool isDir, long long size, long long mtime, const char* linkTarget)
    {
        std::string line = formatListEntry(name, isDir, size, mtime, linkTarget) + "\n";
        std::fputs(line.c_str(), stdout);
    }
};

struct ModulePrinter {
    void onEntry(const char* name, bool, long long, long long, const char*)
    {
        std::string line = rsync::escapeName(name) + "\n";
        std::fputs(line.c_str(), stdout);
    }
};

// The local folder of a download and its work folder, created when missing. The work folder
// must be a real folder: the pending file is written inside it.
std::string prepareDownloadFolder(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(dir, error);
    if (!fs::is_directory(dir))
        return "cannot create the local folder '" + rsync::escapeName(dir) + "'"
            + (error ? ": " + error.message() : std::string(": it exists and is not a folder"));
    std::string work = rsync::workFolderPath(rsync::withSlash(dir));
    if (::mkdir(work.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create the work folder '" + rsync::escapeName(work) + "': " + std::strerror(errno);
    struct stat status { };
    if (::lstat(work.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return "'" + rsync::escapeName(work) + "' exists and is not a folder";
    return {};
}

std::string checkUploadFolder(const std::string& dir)
{
    struct stat status { };
    if (::stat(dir.c_str(), &status) != 0)
        return "cannot use the local folder '" + rsync::escapeName(dir) + "': " + std::strerror(errno);
    if (!S_ISDIR(status.st_mode))
        return "'" + rsync::escapeName(dir) + "' is not a folder";
    return {};
}

bool cancelRequested(const std::atomic<int>* cancelFlag)
{
    return cancelFlag->load(std::memory_order_relaxed) != 0;
}

bool showsProgress(const SyncOptions& options)
{
    // A dry run transfers nothing: its list is the whole output.
    if (options.dryRun)
        return false;
    if (options.command != Command::Download && options.command != Command::Upload
        && options.command != Command::Restore)
        return false;
    switch (options.progress) {
    case ProgressMode::On:
        return true;
    case ProgressMode::Off:
        return false;
    case ProgressMode::Auto:
        break;
    }
    return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

int printThreshold(const SyncOptions& options)
{
    switch (options.verbosity) {
    case Verbosity::Quiet:
        return rsync::LOG_WARNING;
    case Verbosity::Verbose:
        return rsync::LOG_DEBUG;
    case Verbosity::Normal:
        break;
    }
    return rsync::LOG_INFO;
}

int engineThreshold(const SyncOptions& options, bool progress)
{
    // The progress line follows the DEBUG record that starts each file.
    return progress ? rsync::LOG_DEBUG : printThreshold(options);
}

// What an SSH log-in needs before it connects: the user name (the current user's by default),
// the private key, the known host keys. Reports what is missing and returns false.
bool prepareSshLogIn(
    const SyncOptions& options, RemoteLocation& remote, Credentials& credentials, rsync::KnownHostsStore& knownHosts)
{
    // A host alias of ~/.ssh/config may bring its port and user; what the command line gives wins.
    // The transport resolves the alias the same way; the port is needed here for the host keys.
    try {
        const rsync::SshRoute route
            = rsync::planUserSshRoute(remote.host, options.portGiven ? remote.port : 0, remote.user, false);
        remote.port = route.port;
        if (remote.user.empty())
            remote.user = route.user;
    } catch (const rsync::Exception& failure) {
        reportFailure(failure.category, failure.message);
        return false;
    }
    if (remote.user.empty())
        remote.user = currentLoginName();
    if (remote.user.empty()) {
        reportFailure("SSH_USER", "cannot find the login name of the current user; write USER@HOST:PATH");
        return false;
    }
    if (!options.keyFile.empty()) {
        std::string error = readKeyFile(options.keyFile, credentials.privateKey);
        if (!error.empty()) {
            reportFailure("KEY_FILE", error);
            return false;
        }
    }
    std::string error;
    knownHosts = rsync::KnownHostsStore::forCurrentUser(error);
    if (error.empty())
        error = knownHosts.load();
    if (!error.empty()) {
        reportFailure("HOST_KEYS", error);
        return false;
    }
    return true;
}

} // namespace

void reportFailure(const char* category, const std::string& text)
{
    reporting().console.printLine(std::string("kestrune-sync: ") + category + ": " + escapeControls(text));
}

bool startSshLibrary()
{
    reporting();
    try {
        rsync::initSshLibrary();
    } catch (const rsync::Exception& failure) {
        reportFailure(failure.category, failure.message);
        return false;
    }
    return true;
}

Credentials::~Credentials()
{
    wipe(password);
    wipe(privateKey);
}

std::string currentLoginName()
{
    const passwd* account = ::getpwuid(::getuid());
    return account != nullptr && account->pw_name != nullptr ? account->pw_name : "";
}

namespace {

// The password from --password-file or the environment. False after the failure is reported.
bool readPassword(const SyncOptions& options, Credentials& credentials)
{
    if (!options.passwordFile.empty()) {
        std::string error = readPasswordFile(options.passwordFile, credentials.password);
        if (!error.empty()) {
            reportFailure("PASSWORD_FILE", error);
            return false;
        }
    } else if (const char* fromEnvironment = std::getenv(kPasswordVariable)) {
        credentials.password = fromEnvironment;
    }
    return true;
}

// Creates the download's folder or checks the upload's. False after the failure is reported.
bool prepareLocalFolder(const SyncOptions& options)
{
    std::string error;
    if (options.command == Command::Upload)
        error = checkUploadFolder(options.localDir);
    else if (!options.dryRun)
        error = prepareDownloadFolder(options.localDir);
    else if (std::filesystem::exists(options.localDir) && !std::filesystem::is_directory(options.localDir))
        // A dry run makes nothing: a folder that is not there yet is previewed as empty.
        error = "'" + rsync::escapeName(options.localDir) + "' is not a folder";
    if (error.empty())
        return true;
    reportFailure("LOCAL_DIR", error);
    return false;
}

void applyTransferOptions(rsync::Client& client, const SyncOptions& options, TransferCounters& counters)
{
    client.setDeleteMode(options.deleteMode);
    rsync::DeletionLimit limit;
    if (options.maxDelete)
        limit.maxDeletions = *options.maxDelete;
    limit.advice = "if these deletions are meant, run again with --max-delete {n}";
    client.setDeletionLimit(limit);
    client.setIncludePatterns(options.includePatterns);
    client.setExcludePatterns(options.excludePatterns);
    client.setBandwidthLimits(options.downloadLimit, options.uploadLimit);
    client.setChecksumChoice(options.checksumChoice);
    client.setStatistics(&counters.total, &counters.physical, &counters.logical, &counters.skipped);
}

// What a finished operation counts for the statistics line.
struct OperationResult {
    int files = 0;
    size_t deleted = 0;
};

// The receivers of a listing; they must outlive the client they are connected to.
struct EntryPrinters {
    ListPrinter list;
    ModulePrinter modules;
};

// The modification time and size of the local file `versions --local` names, or a failure.
std::string statLocalFile(const std::string& path, struct stat& status)
{
    if (::stat(path.c_str(), &status) != 0)
        return "cannot read the local file '" + rsync::escapeName(path) + "': " + std::strerror(errno);
    if (!S_ISREG(status.st_mode))
        return "'" + rsync::escapeName(path) + "' is not a regular file; --local names the local copy of the file";
    return {};
}

void printVersions(const std::vector<rsync::SnapshotCopy>& copies, const SyncOptions& options)
{
    const std::string escapedPath = rsync::escapeName(options.relativePath);
    if (copies.empty()) {
        std::fputs(("No snapshot here holds '" + escapedPath + "'\n").c_str(), stdout);
        return;
    }
    struct stat local { };
    const bool compared = !options.localFile.empty() && statLocalFile(options.localFile, local).empty();
    bool matched = false;
    for (const rsync::FileVersion& version : rsync::groupVersions(copies)) {
        const bool isLocal = compared && version.size == static_cast<int64_t>(local.st_size)
            && version.mtime == static_cast<int64_t>(local.st_mtime);
        matched = matched || isLocal;
        std::fputs((formatVersionLine(version, isLocal) + "\n").c_str(), stdout);
    }
    if (compared && !matched)
        std::fputs("The local file matches none of these versions\n", stdout);
}

// What openTransport needs to reach `remote`; the texts stay in `remote` and `credentials`, which
// wipes its own when the run ends.
TransportTarget transportTarget(const RemoteLocation& remote, const Credentials& credentials)
{
    return { .usingSSH = remote.kind == TransportKind::Ssh,
        .server = remote.host.c_str(),
        .port = remote.port,
        .username = remote.user.c_str(),
        .password = credentials.password.c_str(),
        .module = remote.module.c_str(),
        .privateKey = credentials.privateKey.c_str() };
}

// The items of a preview, in the order the engine reports them.
struct PreviewItems {
    void onItem(const rsync::PreviewItem& item) { items.push_back(item); }
    std::vector<rsync::PreviewItem> items;
};

// download or upload --dry-run: one line per path, then the counts and bytes.
void printPreview(const std::vector<rsync::PreviewItem>& items, rsync::PreviewAction transfer)
{
    static const char* const actionWords[] = { "upload", "download", "delete" };
    rsync::PreviewSummary summary;
    for (const rsync::PreviewItem& item : items) {
        summary.add(item);
        std::string what = actionWords[static_cast<size_t>(item.action)];
        if (item.replaces)
            what += " replace";
        what.resize(18, ' ');
        std::string line = what + rsync::escapeName(item.path);
        if (item.action != rsync::PreviewAction::Delete && !item.isDir)
            line += " (" + formatBytes(item.size) + ")";
        std::fputs((line + "\n").c_str(), stdout);
    }
    const auto at = static_cast<size_t>(transfer);
    const auto deletions = static_cast<size_t>(rsync::PreviewAction::Delete);
    const std::string line = std::to_string(summary.count[at]) + " to " + actionWords[at] + " ("
        + formatBytes(summary.bytes[at]) + "), " + std::to_string(summary.count[deletions]) + " to delete ("
        + formatBytes(summary.bytes[deletions]) + "); dry run, nothing was changed\n";
    std::fputs(line.c_str(), stdout);
}

// Runs the command's one engine operation on a connected client.
OperationResult runOperation(rsync::Client& client, const SyncOptions& options, const RemoteLocation& remote,
    const std::string& localFolder, EntryPrinters& printers)
{
    OperationResult result;
    const std::string remoteFolder = remoteFolderPath(remote);
    switch (options.command) {
    case Command::Download:
    case Command::Upload:
        if (options.dryRun) {
            PreviewItems preview;
            client.previewItemOutport.connect(&preview, &PreviewItems::onItem);
            const bool upload = options.command == Command::Upload;
            if (upload)
                client.previewUpload(localFolder.c_str(), remoteFolder.c_str());
            else
                client.previewDownload(localFolder.c_str(), remoteFolder.c_str());
            printPreview(preview.items, upload ? rsync::PreviewAction::Upload : rsync::PreviewAction::Download);
            break;
        }
        if (options.command == Command::Upload) {
            result.files = client.upload(localFolder.c_str(), remoteFolder.c_str(), nullptr);
        } else {
            const std::string tempPath = rsync::pendingFilePath(localFolder);
            result.files = client.download(localFolder.c_str(), remoteFolder.c_str(), tempPath.c_str(), nullptr);
        }
        result.deleted = client.getDeletedFiles().size();
        break;
    case Command::List:
        client.entryOutport.connect(&printers.list, &ListPrinter::onEntry);
        client.listRemoteDirectory(remoteFolder.c_str());
        break;
    case Command::Modules:
        client.entryOutport.connect(&printers.modules, &ModulePrinter::onEntry);
        client.listModules();
        break;
    case Command::Rmdir:
        client.deleteRemoteDirectory(remote.path.c_str());
        break;
    case Command::Symlink:
        client.createRemoteSymlink(remote.path.c_str(), options.linkTarget.c_str());
        break;
    case Command::Snapshots:
        for (const std::string& line : formatSnapshotLines(client.listSnapshots(remoteFolder.c_str())))
            std::fputs((line + "\n").c_str(), stdout);
        break;
    case Command::Versions:
        printVersions(client.listVersions(remoteFolder.c_str(), options.relativePath), options);
        break;
    case Command::Restore:
        // Several clients, one per path and pass: runRestore.
        break;
    }
    return result;
}

// One PATH of a restore.
struct RestorePart {
    std::string path; // relative to --to, without a trailing "/"; "" for the whole remote folder
    std::string remotePath;
    std::string localPath;
    bool folder = false; // what the server listed: known after the review
};

// The items of one client's restore, named relative to --to.
struct RestoreItems {
    void onItem(const rsync::RestoreItem& item) { items.push_back(item); }
    void nameRelativeTo(const RestorePart& part, bool folder)
    {
        const std::string base = folder ? part.path : rsync::parentPath(part.path);
        for (size_t i = named; i < items.size(); ++i)
            items[i].path = base.empty() ? items[i].path : base + "/" + items[i].path;
        named = items.size();
    }
    std::vector<rsync::RestoreItem> items;
    size_t named = 0;
};

const char* restoreKindText(rsync::RestoreKind kind)
{
    switch (kind) {
    case rsync::RestoreKind::New:
        return "new";
    case rsync::RestoreKind::ReplacesNewer:
        return "replaces newer";
    case rsync::RestoreKind::ReplacesOlder:
        return "replaces older";
    case rsync::RestoreKind::Identical:
        break;
    }
    return "identical";
}

void printReview(const std::vector<rsync::RestoreItem>& items, const rsync::RestoreSummary& summary)
{
    for (const rsync::RestoreItem& item : items) {
        std::string kind = restoreKindText(item.kind);
        kind.resize(16, ' ');
        const std::string line = kind + rsync::escapeName(item.path) + " ("
            + (item.isLink ? std::string("link") : formatBytes(item.size)) + ")\n";
        std::fputs(line.c_str(), stdout);
    }
    std::string line;
    for (auto kind : { rsync::RestoreKind::New, rsync::RestoreKind::ReplacesNewer, rsync::RestoreKind::ReplacesOlder,
             rsync::RestoreKind::Identical }) {
        const auto at = static_cast<size_t>(kind);
        line += (line.empty() ? "" : ", ") + std::to_string(summary.count[at]) + " " + restoreKindText(kind) + " ("
            + formatBytes(summary.bytes[at]) + ")";
    }
    line += "; nothing local is deleted\n";
    std::fputs(line.c_str(), stdout);
}

// The stamp of a restore's aside folder and record, "yyyy-MM-dd HH.mm.ss" in local time: the
// first second from now that no earlier restore into `folder` used.
std::string restoreStamp(const std::string& folder)
{
    namespace fs = std::filesystem;
    for (time_t when = std::time(nullptr);; ++when) {
        tm local {};
        ::localtime_r(&when, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local);
        std::error_code ignored;
        if (!fs::exists(folder + "/" + text, ignored) && !fs::exists(folder + "/" + text + ".list", ignored))
            return text;
    }
}

// The record that lets the desktop program undo the restore (sync/restore_undo.h): what is in
// place because the restore created it, and what it moved aside. Only what the disk shows is
// listed, so a cancelled or failed restore records what it did.
void writeRestoreRecord(
    const std::string& destination, const std::string& asideRoot, const std::vector<rsync::RestoreItem>& items)
{
    std::string text;
    for (const rsync::RestoreItem& item : items) {
        struct stat status { };
        if (::lstat((asideRoot + "/" + item.path).c_str(), &status) == 0)
            text += "replaced\t" + item.path + "\n";
        else if (item.kind == rsync::RestoreKind::New && ::lstat((destination + "/" + item.path).c_str(), &status) == 0)
            text += "created\t" + item.path + "\n";
    }
    if (text.empty())
        return;
    std::ofstream record(asideRoot + ".list", std::ios::binary | std::ios::trunc);
    record << text;
    record.close();
    if (!record)
        reportFailure("RESTORE_RECORD",
            "cannot write '" + asideRoot + ".list': the restore cannot be undone from the desktop program; the "
                + "replaced files are in '" + asideRoot + "'");
}

// restore: the review of every PATH, each through its own client on the one transport, and then
// (unless it is a dry run) the restore itself, which moves every local entry it replaces aside.
OperationResult runRestore(rsync::IO& io, const SyncOptions& options, const RemoteLocation& remote,
    TransferCounters& counters, StatusReceiver& statusReceiver, ProgressLine* progress, std::atomic<int>* cancelFlag)
{
    const std::string destination = options.restoreTo;
    const std::string tempPath = rsync::pendingFilePath(rsync::withSlash(destination));
    std::vector<RestorePart> parts;
    for (const std::string& given : options.restorePaths) {
        RestorePart part;
        part.path = given;
        while (!part.path.empty() && part.path.back() == '/')
            part.path.pop_back();
        if (part.path == ".")
            part.path.clear();
        part.remotePath = remoteFolderPath(remote) + (part.path.empty() ? "" : given);
        part.localPath = part.path.empty() ? destination : destination + "/" + part.path;
        parts.push_back(std::move(part));
    }

    auto makeClient = [&] {
        auto client = std::make_unique<rsync::Client>(&io, options.rsyncPath.c_str(), options.protocol, cancelFlag);
        client->statusOutport.connect(&statusReceiver, &StatusReceiver::onStatus);
        applyTransferOptions(*client, options, counters);
        return client;
    };

    RestoreItems review;
    for (RestorePart& part : parts) {
        auto client = makeClient();
        client->restoreItemOutport.connect(&review, &RestoreItems::onItem);
        client->restore(part.localPath.c_str(), part.remotePath.c_str(), tempPath.c_str(),
            rsync::RestoreOptions { .dryRun = true, .asideDir = "" });
        part.folder = client->restoredFolder();
        review.nameRelativeTo(part, part.folder);
    }
    rsync::RestoreSummary summary;
    for (const rsync::RestoreItem& item : review.items)
        summary.add(item);
    printReview(review.items, summary);

    OperationResult result;
    if (options.dryRun)
        return result;
    if (summary.changed() == 0) {
        std::fputs("Nothing to restore: every file is identical to the server's.\n", stdout);
        return result;
    }

    const std::string work = rsync::workFolderPath(rsync::withSlash(destination));
    const std::string restoredOver = work + "/restored-over";
    std::error_code error;
    std::filesystem::create_directories(restoredOver, error);
    if (error)
        rsync::raise("LOCAL_DIR", rsync::LOG_ERROR,
            "cannot create the folder '" + restoredOver + "' that keeps replaced files: " + error.message());
    const std::string asideRoot = restoredOver + "/" + restoreStamp(restoredOver);
    const int64_t replacing = summary.count[static_cast<size_t>(rsync::RestoreKind::ReplacesNewer)]
        + summary.count[static_cast<size_t>(rsync::RestoreKind::ReplacesOlder)];
    if (replacing > 0) {
        const std::string line = "Replaced local files are kept in '" + rsync::escapeName(asideRoot) + "/'\n";
        std::fputs(line.c_str(), stdout);
    }
    std::fflush(stdout);

    if (progress != nullptr)
        progress->start();
    RestoreItems done;
    // Each client starts the counters afresh; --stats reports the sums of all parts.
    int64_t sums[4] {};
    auto addCounters = [&] {
        constexpr auto relaxed = std::memory_order_relaxed;
        sums[0] += counters.total.load(relaxed);
        sums[1] += counters.physical.load(relaxed);
        sums[2] += counters.logical.load(relaxed);
        sums[3] += counters.skipped.load(relaxed);
    };
    try {
        for (const RestorePart& part : parts) {
            auto client = makeClient();
            client->restoreItemOutport.connect(&done, &RestoreItems::onItem);
            // Where this part's replaced entries go: under their paths relative to --to.
            const std::string base = part.folder ? part.path : rsync::parentPath(part.path);
            const std::string asideDir = base.empty() ? asideRoot : asideRoot + "/" + base;
            result.files += client->restore(part.localPath.c_str(), part.remotePath.c_str(), tempPath.c_str(),
                rsync::RestoreOptions { .dryRun = false, .asideDir = asideDir });
            done.nameRelativeTo(part, client->restoredFolder());
            addCounters();
        }
    } catch (...) {
        writeRestoreRecord(destination, asideRoot, done.items);
        throw;
    }
    writeRestoreRecord(destination, asideRoot, done.items);
    if (progress != nullptr)
        progress->stop();
    counters.total = sums[0];
    counters.physical = sums[1];
    counters.logical = sums[2];
    counters.skipped = sums[3];
    return result;
}

void printStats(const OperationResult& result, const TransferCounters& counters)
{
    constexpr auto relaxed = std::memory_order_relaxed;
    std::string line
        = formatStatsLine(result.files, static_cast<long long>(result.deleted), counters.total.load(relaxed),
              counters.physical.load(relaxed), counters.logical.load(relaxed), counters.skipped.load(relaxed))
        + "\n";
    std::fputs(line.c_str(), stdout);
}

} // namespace

int runCommand(const SyncOptions& options, std::atomic<int>* cancelFlag)
{
    Reporting& report = reporting();

    Credentials credentials;
    if (!readPassword(options, credentials))
        return kExitFailure;

    RemoteLocation remote = options.remote;
    rsync::KnownHostsStore knownHosts;
    if (remote.kind == TransportKind::Ssh && !prepareSshLogIn(options, remote, credentials, knownHosts))
        return kExitFailure;
    HostKeyApproval hostKeys(knownHosts, options.acceptNewHostKey);

    const bool transfer = options.command == Command::Download || options.command == Command::Upload;
    if (!options.localFile.empty()) {
        struct stat local { };
        if (std::string error = statLocalFile(options.localFile, local); !error.empty()) {
            reportFailure("LOCAL_FILE", error);
            return kExitFailure;
        }
    }
    const bool restoring = options.command == Command::Restore;
    const std::string localFolder = rsync::withSlash(options.localDir);
    if (transfer && !prepareLocalFolder(options))
        return kExitFailure;
    if (restoring && std::filesystem::exists(options.restoreTo) && !std::filesystem::is_directory(options.restoreTo)) {
        reportFailure(
            "LOCAL_DIR", "'" + rsync::escapeName(options.restoreTo) + "' is not a folder; give --to a folder");
        return kExitFailure;
    }

    const bool progressShown = showsProgress(options);
    report.printer.printFrom = printThreshold(options);
    rsync::setLogLevel(engineThreshold(options, progressShown));

    TransferCounters counters;
    ProgressLine progress(report.console, counters);
    StatusReceiver statusReceiver { progressShown ? &progress : nullptr };
    EntryPrinters printers;
    OperationResult result;

    if (progressShown) {
        progress.setStatus("Connecting to " + describeRemote(remote) + "...");
        report.printer.progress = &progress;
        // A restore prints its review first; the line starts with the restore itself.
        if (!restoring)
            progress.start();
    }

    int status = kExitSuccess;
    // Outlives the client, which only borrows it.
    std::unique_ptr<rsync::IO> io;
    try {
        // The log-in's questions to the user: the host key, and a one-time code or the like.
        struct LogInQuestions {
            HostKeyApproval& hostKeys;
            TerminalQuestions terminal;
            bool approve(const rsync::HostKeyOffer& offer) { return hostKeys.approve(offer); }
            bool answerQuestion(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers)
            {
                return terminal.answer(question, answers);
            }
        } questions { hostKeys, TerminalQuestions(progressShown ? &progress : nullptr) };
        io = openTransport(transportTarget(remote, credentials), &questions, &LogInQuestions::approve);
        wipe(credentials.privateKey);
        if (restoring) {
            result = runRestore(
                *io, options, remote, counters, statusReceiver, progressShown ? &progress : nullptr, cancelFlag);
        } else {
            rsync::Client client(io.get(), options.rsyncPath.c_str(), options.protocol, cancelFlag);
            client.statusOutport.connect(&statusReceiver, &StatusReceiver::onStatus);
            if (transfer)
                applyTransferOptions(client, options, counters);
            result = runOperation(client, options, remote, localFolder, printers);
        }
    } catch (const rsync::Exception& failure) {
        progress.stop();
        report.printer.progress = nullptr;
        reportFailure(failure.category, failure.message);
        status = cancelRequested(cancelFlag) ? kExitCancelled : kExitFailure;
    } catch (const std::exception& failure) {
        progress.stop();
        report.printer.progress = nullptr;
        reportFailure("INTERNAL", failure.what());
        status = kExitFailure;
    }
    progress.stop();
    report.printer.progress = nullptr;

    if (status == kExitSuccess && options.stats)
        printStats(result, counters);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (status == kExitSuccess) {
            reportFailure("OUTPUT", std::string("cannot write to standard output: ") + std::strerror(errno));
            status = kExitFailure;
        }
    }
    return status;
}

} // namespace kestrune::cli
