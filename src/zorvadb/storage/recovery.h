// Recovery and checkpoint: how pages.db and wal.log are brought back into
// agreement. StorageEngine::recover (run by open) and
// StorageEngine::checkpoint are defined in recovery.cc; this header holds
// the replay plan they share with the tests.
//
// Log records are whole page images or page frees, so replaying a record
// twice gives the same result and recovery never compares LSNs with pages.
//
// Invariants of recovery:
//   1. Each page named by a page-write or page-free record is rewritten once,
//      from its latest record in log order, in the order of first appearance.
//   2. A page-write image is built from the record alone; the old page only
//      lends its `reserved` field, and only when it reads cleanly. A torn,
//      short or damaged page is exactly what the log exists to repair.
//   3. Records for pages beyond the page count extend the file directly
//      (empty data pages in between); the free list is never consulted.
//   4. When anything was rewritten: the free list is rebuilt from the page
//      types (data pages that never received a record are reclaimed: no
//      change is in flight at open), pages.db synced, and only then the log
//      emptied. A crash at any
//      point leaves a log that replays to the same pages.
//   5. When nothing was rewritten, neither file changes.
//   6. A page file that ends before its counted pages is repaired only when
//      the log names every missing page; otherwise recovery fails before
//      anything is written (writers put the header after the pages it
//      counts, so only damage can leave such a file).
//
// Invariants of checkpoint: every dirty pooled page is written and pages.db
// synced before the checkpoint record is appended and the log rewritten, so
// the log is cut only behind changes already durable in pages.db.
#pragma once

#include <vector>

#include "zorvadb/storage/wal.h"

namespace zorvadb::storage {

// The replay work of a decoded log: for each page, in order of first
// appearance, its latest page-write or page-free record. Reserved and
// checkpoint records take no part.
std::vector<const WalEntry*> plan_recovery(const std::vector<WalEntry>& entries);

}  // namespace zorvadb::storage
