// The "Log" page: the records of the log store (ui/log_keeper.h) in a table, with "Copy to
// clipboard", "Clear" and "Verbose logging" below it.
//
// The table follows new records while it is scrolled to the end and stays where it is when the
// user has scrolled up. Rows can be selected (one or many, with the mouse or the keyboard; Home,
// End, PgUp and PgDn move through the records), and Ctrl+C or the context menu's Copy puts the
// selected records on the clipboard, one line each with time, level, category and message. A
// message cut short by the column shows its whole text as tool tip.
#pragma once

#include <QWidget>
#include <vector>

class KRLogKeeper;
class QCheckBox;
class QTableView;

class KRLogPage : public QWidget {
    Q_OBJECT
public:
    // `store` must outlive the page.
    explicit KRLogPage(KRLogKeeper& store, QWidget* parent = nullptr);
    ~KRLogPage() override;

    QTableView* table() const { return m_table; }
    QCheckBox* verboseBox() const { return m_verbose; }
    // Whether new records scroll the table to the end: the user has not scrolled up.
    bool isFollowing() const { return m_following; }
    // The selected rows, top to bottom.
    std::vector<int> selectedRows() const;
    // Puts the selected records on the clipboard (nothing selected: the clipboard is left alone).
    void copySelection() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    KRLogKeeper& m_store;
    QTableView* m_table;
    QCheckBox* m_verbose;
    bool m_following = true;
};
