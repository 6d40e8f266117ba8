// Where a save puts what it keeps of the old file. A save writes, in this
// order: the bytes before the archive (another archive a user put in
// front, as they lay), the manifest and the items' entries, every other
// byte range it keeps in the old file's order, and the central directory.
// So no kept record can claim an item's entry, whatever its size fields
// say: its bytes lie after all of them. Module-internal; a pure function,
// for its tests.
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
  uint64_t at = 0;  // its local header's offset in the old file
  // Where its headers declare its stored bytes to end, the further of what
  // its local header and its central record say (at: nowhere).
  uint64_t declaredEnd = 0;
  bool dropped = false;   // its item is gone: the record goes, and its bytes with it
  bool itemName = false;  // it has the name of an entry the items write
};

struct SaveLayout {
  // The spans written first, before the manifest: the bytes before the
  // archive, in order.
  std::vector<size_t> prefix;
  // What follows the items' entries, in the old file's order: a kept span,
  // or (no span) bytes of the old file written as zeros of the same length.
  // Those are bytes of entries the items hold (written anew before) or of
  // entries the save drops that a kept record's claim covers: the claim
  // covers what it covered, and a repair finds no entry in them.
  struct Piece {
    std::optional<size_t> span;
    uint64_t at = 0, length = 0;  // in the old file
  };
  std::vector<Piece> late;
  // A kept record and where its local header lands: in a kept span, at an
  // offset into it, or (no span) inside an entry the items hold, which is
  // written anew: where no entry starts.
  struct Placed {
    size_t record = 0;
    std::optional<size_t> span;
    uint64_t offset = 0;
  };
  std::vector<Placed> records;  // the records kept, in their order
  // The central directory's records in its order, numbered as a save adds
  // them: the items' entries first (0: the manifest), then the records of
  // `records`.
  std::vector<size_t> directory;
};

// The layout of a save, from the kept spans (disjoint, in file order), the
// kept records (in directory order), how many bytes at the old file's start
// lie before its archive (the spans there stay first), where its entries end
// (its directory), and the number of the items' entries, the manifest
// included. A dropped record's span goes with it unless a record that stays
// has its header there; every other span is written. Spans that lie next to
// each other (a run) stay next to each other; a run whose record declares
// bytes past the run's end is written with every byte of the old file that
// the record covered (to the end of the run it reaches into), so that what
// it covers stays as it was. The directory lists the manifest first (the
// first entry of a name is the one read), then the kept records that have
// the name of an item's entry (of the others the last one is read: the
// item's), then the items' entries, then the other kept records.
SaveLayout LayoutSave(const std::vector<KeptSpan>& spans, const std::vector<KeptRef>& records, uint64_t prefix,
                      uint64_t end, size_t items);

}  // namespace cw::library
