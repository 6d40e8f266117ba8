// Where a save puts what it keeps of the old file: the byte ranges that no
// entry the items hold covers, and the central records of the entries the
// items do not hold. Module-internal; a pure function, for its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace cw::library {

// A byte range of the old file that a save copies as it lies.
struct KeptSpan {
  uint64_t at = 0;
  uint64_t length = 0;
};

// A kept central record, as the layout sees it.
struct KeptRef {
  uint64_t at = 0;           // its local header's offset in the old file
  uint64_t declaredEnd = 0;  // where that header declares its stored bytes end (at: nowhere)
  bool dropped = false;      // its item is gone: the record goes, and its bytes with it
};

struct SaveLayout {
  // Kept spans written before the items' entries, in the order of the old
  // file.
  std::vector<size_t> before;
  // Ranges of the old file written after the items' entries, each whole as
  // it lay (its spans and the bytes between them), in the old file's order.
  std::vector<KeptSpan> after;
  // A kept record and where its local header lands: in a kept span, at an
  // offset into it, or (no span) inside an entry the items hold, whose
  // bytes are written anew.
  struct Placed {
    size_t record = 0;
    std::optional<size_t> span;
    uint64_t offset = 0;
  };
  std::vector<Placed> records;  // the records kept, in their order
};

// The layout of a save, from the kept spans (disjoint, in file order), the
// kept records (in directory order) and where the old file's entries end
// (its directory). A dropped record's span goes with it unless a record
// that stays has its header there; every other span is written. Spans that
// lie next to each other in the old file (a run) stay next to each other,
// so what their records point at stays as it was. A run that holds a record
// declaring bytes past the run's end goes after the items' entries, where
// it can cover none of them, together with every byte of the old file that
// the record covered there (to the end of the run it reaches into): what
// that record covers, and so which entries its claim blocks at the next
// open, stays as it was.
SaveLayout LayoutSave(const std::vector<KeptSpan>& spans, const std::vector<KeptRef>& records, uint64_t end);

}  // namespace cw::library
