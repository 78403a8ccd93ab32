// Undoing the last restore from its record: replaced files go back, unchanged created files go,
// and nothing a hostile or edited record names outside the destination is touched.
#include "support/tree.h"
#include "sync/restore_undo.h"

#include <QDateTime>
#include <QString>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrune::test;

namespace {

// Names both the record ("<stamp>.list") and the folder beside it that holds the replaced files.
// It must keep the form yyyy-MM-dd HH.mm.ss, from which when() is checked below.
const char* const stamp = "2024-12-09 18.00.00";
// Relative to the sandbox, with a trailing slash so that a file's path can be appended directly.
const std::string aside = std::string("dest/.kestrune/restored-over/") + stamp + "/";
// Before the restore of `stamp`, and after it.
constexpr int64_t backupTime = 1400000000;
// The present time, which is later than `stamp`, so a file carrying it counts as touched after the
// restore.
const int64_t editTime = QDateTime::currentSecsSinceEpoch();

// The default time makes a file look as the restore left it; a case sets `editTime` to make it
// look edited since.
struct File {
    std::string path; // relative to the case's sandbox, which holds "dest" and "outside"
    std::string content;
    int64_t mtime = backupTime;
};

// A path and its expected state after the undo. An empty string would mean an empty file that
// exists, which is not the same as none.
struct After {
    std::string path;
    std::optional<std::string> content; // none: not there
};

TEST(RestoreUndo, PutsBackWhatTheRecordNamesAndNothingElse)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<File> files;
        std::vector<After> after;
        // Every line of the result, in order, contains one of these.
        std::vector<std::string> problems;
        // What the record holds afterwards; empty: it is gone, with the emptied aside folder.
        std::string listLeft = "";
    };
    // The two texts differ in length (11 and 15 bytes) as well as in wording, so a check of the
    // size or of the content can tell them apart.
    const std::string mine = "my own edit";
    const std::string restored = "from the backup";
    const std::string size = std::to_string(restored.size());
    const std::string time = std::to_string(backupTime);
    // A record line is a kind, a path and optionally size and time, parted by tabs. "created",
    // "new.txt", 15, 1400000000 removes new.txt while it still has that size and time; with 11
    // bytes and the present time it stays. Without the two numbers, the file's time is judged
    // against the restore's. Refused and kept entries are reported but do not hold the record
    // back; a file that could not be put back does, and its line alone remains.
    const Case cases[] = {
        { "a replaced file goes back over the restored copy", { "replaced\tdocs/a.txt\t" + size + "\t" + time },
            { { "dest/docs/a.txt", restored }, { aside + "docs/a.txt", mine } },
            { { "dest/docs/a.txt", mine }, { aside + "docs/a.txt", std::nullopt } }, {} },
        { "a replaced file whose folder was removed since comes back with it", { "replaced\tgone/b.txt" },
            { { aside + "gone/b.txt", mine } }, { { "dest/gone/b.txt", mine } }, {} },
        { "an unchanged created file goes", { "created\tnew.txt\t" + size + "\t" + time },
            { { "dest/new.txt", restored } }, { { "dest/new.txt", std::nullopt } }, {} },
        { "a created file edited since stays", { "created\tnew.txt\t" + size + "\t" + time },
            { { "dest/new.txt", mine, editTime } }, { { "dest/new.txt", mine } },
            { "'new.txt': kept, it has changed since the restore" } },
        { "a created file without size and time goes while its time is the backup's", { "created\tnew.txt" },
            { { "dest/new.txt", restored } }, { { "dest/new.txt", std::nullopt } }, {} },
        { "a created file without size and time stays once touched after the restore", { "created\tnew.txt" },
            { { "dest/new.txt", restored, editTime } }, { { "dest/new.txt", restored } }, { "'new.txt': kept" } },
        { "a created file that is gone already is no problem", { "created\tnew.txt\t1\t1" }, {}, {}, {} },
        { "a replaced file whose earlier copy is gone stays", { "replaced\tdocs/a.txt" },
            { { "dest/docs/a.txt", restored } }, { { "dest/docs/a.txt", restored } },
            { "'docs/a.txt': its earlier copy is no longer in" } },
        { "\"..\" is refused", { "created\t../outside/victim.txt", "replaced\tdocs/../../outside/victim.txt" },
            { { "outside/victim.txt", restored } }, { { "outside/victim.txt", restored } },
            { "'../outside/victim.txt': refused", "'docs/../../outside/victim.txt': refused" } },
        { "an absolute path is refused", { "created\t/outside/victim.txt" }, { { "outside/victim.txt", restored } },
            { { "outside/victim.txt", restored } }, { "/outside/victim.txt': refused" } },
        { "a path into the work folder is refused", { "created\t.kestrune/part", "created\tdocs//a.txt" },
            { { "dest/.kestrune/part", restored }, { "dest/docs/a.txt", restored } },
            { { "dest/.kestrune/part", restored }, { "dest/docs/a.txt", restored } },
            { "'.kestrune/part': refused", "'docs//a.txt': refused" } },
        { "a replaced file where a folder with files now stands stays listed for another try",
            { "replaced\tdocs/a.txt", "created\tnew.txt" },
            { { "dest/docs/a.txt/inner.txt", restored }, { aside + "docs/a.txt", mine }, { "dest/new.txt", restored } },
            { { "dest/docs/a.txt/inner.txt", restored }, { aside + "docs/a.txt", mine },
                { "dest/new.txt", std::nullopt } },
            { "'docs/a.txt': cannot be put back" }, "replaced\tdocs/a.txt\n" },
        { "lines of another form are ignored", { "deleted\tdocs/a.txt", "created", "created\tdocs/a.txt\tbig\t1" },
            { { "dest/docs/a.txt", restored } }, { { "dest/docs/a.txt", restored } }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sandbox for each case, so that leftovers of one undo cannot satisfy the checks of
        // the next.
        TempDir sandbox("kestrune-undo");
        makeDirs(sandbox / "dest/.kestrune/restored-over");
        for (const File& file : c.files)
            writeFile(sandbox / file.path, file.content, file.mtime);
        std::string list;
        for (const std::string& line : c.lines)
            list += line + "\n";
        // Absolute paths in the record point into the sandbox.
        std::string rooted = list;
        // The sandbox's path goes in behind the tab, turning "/outside/victim.txt" into the real
        // file's absolute path, so a refusal is tested against a file that exists. The search
        // resumes past that tab, so an entry is extended once. Paths starting with ".." do not
        // match and stay as written.
        for (size_t at = rooted.find("\t/outside"); at != std::string::npos; at = rooted.find("\t/outside", at + 1))
            rooted.insert(at + 1, sandbox.path());
        writeFile(sandbox / ("dest/.kestrune/restored-over/" + std::string(stamp) + ".list"), rooted);

        const std::optional<KRRestoreUndo> record = KRRestoreUndo::last(QString::fromStdString(sandbox / "dest"));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->when(), QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd HH.mm.ss")));
        // undo() returns one problem per line and an empty text when there are none; skipping
        // empty parts turns that into zero problems instead of one blank one.
        const QStringList problems = record->undo().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Must end the case on a mismatch, since the loop below indexes the result by the expected
        // count.
        ASSERT_EQ(problems.size(), static_cast<qsizetype>(c.problems.size())) << problems.join("\n").toStdString();
        for (size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_TRUE(problems[static_cast<qsizetype>(i)].contains(QString::fromStdString(c.problems[i])))
                << problems[static_cast<qsizetype>(i)].toStdString();
        for (const After& after : c.after) {
            SCOPED_TRACE(after.path);
            // Presence is settled first and ends the test on a mismatch, so the content is read
            // just for a file that is there.
            ASSERT_EQ(fs::exists(sandbox / after.path), after.content.has_value());
            if (after.content) {
                EXPECT_EQ(readFile(sandbox / after.path), *after.content);
            }
        }
        const std::string listPath = sandbox / ("dest/.kestrune/restored-over/" + std::string(stamp) + ".list");
        if (c.listLeft.empty()) {
            EXPECT_FALSE(fs::exists(listPath)) << "the record goes once undone";
            EXPECT_FALSE(fs::exists(sandbox / aside)) << "the emptied aside folder goes";
        } else {
            // The whole text is compared: the "created" entry that was carried out must be gone
            // from the record, or another try would go through it again.
            EXPECT_EQ(readFile(listPath), c.listLeft);
        }
    }
}

// A symbolic link in the record's path, in the destination or in the work folder, leads
// elsewhere: nothing is removed or moved through it.
TEST(RestoreUndo, NothingIsTouchedThroughASymbolicLink)
{
    TempDir sandbox("kestrune-undo-link");
    const std::string restored = "from the backup";
    // Size and time match the record exactly, so this file would qualify for removal as an
    // unchanged created one; the link on its path is the sole reason to refuse.
    writeFile(sandbox / "outside/victim.txt", restored, backupTime);
    // Seen through the linked aside folder, this is where the earlier copy of docs/a.txt would be,
    // so following the link would move a foreign file into the destination.
    writeFile(sandbox / "outside/kept/docs/a.txt", "not ours", backupTime);
    makeSymlink(sandbox / "dest/linked", sandbox / "outside");
    makeDirs(sandbox / "dest/.kestrune/restored-over");
    // The aside folder itself is a link to a folder outside.
    makeSymlink(sandbox / aside.substr(0, aside.size() - 1), sandbox / "outside/kept");
    writeFile(sandbox / "dest/docs/a.txt", restored, backupTime);
    writeFile(sandbox / ("dest/.kestrune/restored-over/" + std::string(stamp) + ".list"),
        "created\tlinked/victim.txt\t" + std::to_string(restored.size()) + "\t" + std::to_string(backupTime)
            + "\nreplaced\tdocs/a.txt\n");

    const std::optional<KRRestoreUndo> record = KRRestoreUndo::last(QString::fromStdString(sandbox / "dest"));
    ASSERT_TRUE(record.has_value());
    // Reading the record lists its entries as written, even one that leads through a link; the
    // refusal comes from undo().
    EXPECT_EQ(record->created(), QStringList { "linked/victim.txt" });
    EXPECT_EQ(record->replaced(), QStringList { "docs/a.txt" });
    const QString problems = record->undo();
    EXPECT_TRUE(problems.contains("'linked/victim.txt': refused")) << problems.toStdString();
    EXPECT_TRUE(problems.contains("'docs/a.txt': refused")) << problems.toStdString();
    EXPECT_EQ(readFile(sandbox / "outside/victim.txt"), restored);
    EXPECT_EQ(readFile(sandbox / "outside/kept/docs/a.txt"), "not ours");
    EXPECT_EQ(readFile(sandbox / "dest/docs/a.txt"), restored);
    // Undoing also clears emptied aside folders, and that clean-up must not reach through the link
    // either.
    EXPECT_TRUE(fs::is_directory(sandbox / "outside/kept/docs")) << "no folder removed through the link";
}

// The newest of several records is the last restore; names of another form are no record.
TEST(RestoreUndo, TheLastRestoreIsTheNewestRecord)
{
    TempDir dest("kestrune-undo-last");
    // A destination without any record yields no value, which callers must check before using the
    // result.
    EXPECT_FALSE(KRRestoreUndo::last(QString::fromStdString(dest.path())).has_value());
    const std::string folder = dest / ".kestrune/restored-over/";
    writeFile(folder + "2024-12-09 18.00.00.list", "created\told.txt\n");
    writeFile(folder + "2025-01-02 09.15.30.list", "created\tnew.txt\t4\t5\nreplaced\tdocs/a.txt\n");
    // By name this would be the newest, but it does not end in ".list"; the next one does, but its
    // name is not a time. Picking either would show up as bak.txt or latest.txt below.
    writeFile(folder + "2099-12-31 23.59.59.list.bak", "created\tbak.txt\n");
    writeFile(folder + "latest.list", "created\tlatest.txt\n");

    // The leading false makes this a "created" entry; the numbers are its size and time, in the
    // order in which they appear in the line.
    std::vector<KRRestoreUndo::Entry> written { { false, QStringLiteral("x/é.txt"), 3, 7 } };
    QString error;
    // Written after the other records but named one second earlier than the newest, so the choice
    // below shows that the name decides and not the order of writing.
    ASSERT_TRUE(KRRestoreUndo::write(QString::fromStdString(dest.path()), "2025-01-02 09.15.29", written, &error))
        << error.toStdString();
    // The accented letter is stored as its two UTF-8 bytes, and the line ends with a newline like
    // the ones read back.
    EXPECT_EQ(readFile(folder + "2025-01-02 09.15.29.list"), "created\tx/\xc3\xa9.txt\t3\t7\n");

    const std::optional<KRRestoreUndo> record = KRRestoreUndo::last(QString::fromStdString(dest.path()));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->when(), QDateTime(QDate(2025, 1, 2), QTime(9, 15, 30)));
    EXPECT_EQ(record->created(), QStringList { "new.txt" });
    EXPECT_EQ(record->replaced(), QStringList { "docs/a.txt" });
}

} // namespace
