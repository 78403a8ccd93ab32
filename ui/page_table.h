// The table of the queue and log pages: one line per row without a grid, alternating row colours,
// fixed row heights (scrolling through 10 000 records stays cheap: no row is measured), centred
// headers and a last column that takes the rest of the width.
#pragma once

class QAbstractItemModel;
class QTableView;
class QWidget;

namespace KRPageTable {

// Configures `table` for `model` (neither is owned here).
void setUp(QTableView* table, QAbstractItemModel* model);

} // namespace KRPageTable
