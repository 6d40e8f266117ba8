#include "internal/recall/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace cw::recall {
namespace {

TEST(RingTest, CapacityIsClampedSeconds) {
  const struct {
    int seconds;
    int64_t cap;
  } cases[] = {{0, 48000}, {-5, 48000}, {1, 48000}, {3, 144000}, {30, 1440000}, {45, 1440000}};
  for (const auto& c : cases) {
    Ring r(c.seconds);
    EXPECT_EQ(r.Cap(), c.cap) << c.seconds;
    EXPECT_EQ(r.Len(), 0) << c.seconds;
    EXPECT_TRUE(r.Snapshot().empty()) << c.seconds;
  }
}

// Pushes blocks of a running counter and compares the snapshot with the last
// capacity-many values of the stream, after every push.
TEST(RingTest, KeepsNewestSamplesInOrderAcrossWrapAndOversizePush) {
  const struct {
    const char* name;
    std::vector<int> blocks;
  } cases[] = {
      {"three small blocks", {960, 960, 960}},
      {"wraps mid-block", {30000, 30000, 30000}},
      {"exactly full, then more", {48000, 1, 960}},
      {"oversize first, then small", {100001, 960, 47999, 5}},
      {"small, oversize, small", {700, 48001, 123}},
      {"many uneven blocks", {7001, 7001, 7001, 7001, 7001, 7001, 7001, 7001, 7001}},
  };
  for (const auto& c : cases) {
    Ring r(1);
    std::vector<int16_t> stream;
    for (int k : c.blocks) {
      std::vector<int16_t> block(static_cast<size_t>(k));
      for (auto& s : block) {
        s = int16_t(stream.size() % 30011 - 15000);
        stream.push_back(s);
      }
      r.Push(block);
      const size_t keep = std::min<size_t>(stream.size(), 48000);
      std::vector<int16_t> want(stream.end() - long(keep), stream.end());
      ASSERT_EQ(r.Len(), int64_t(keep)) << c.name;
      ASSERT_EQ(r.Snapshot(), want) << c.name << " after " << stream.size();
    }
  }
}

// A reset anywhere in the buffer: afterwards the ring holds only what came
// after it, in order, across the wrap; Pushed counts every sample.
TEST(RingTest, AResetKeepsOnlyWhatComesAfterIt) {
  for (int before : {0, 700, 30000, 48000, 100001}) {
    Ring r(1);
    r.Push(std::vector<int16_t>(size_t(before), 7));
    r.Reset();
    EXPECT_EQ(r.Len(), 0) << before;
    int64_t end = -1;
    EXPECT_TRUE(r.Snapshot(&end).empty()) << before;
    EXPECT_EQ(end, before);
    std::vector<int16_t> after;
    for (int k : {30000, 30000}) {
      std::vector<int16_t> block(static_cast<size_t>(k));
      for (auto& v : block) {
        v = int16_t(after.size() % 20000);
        after.push_back(v);
      }
      r.Push(block);
    }
    const std::vector<int16_t> want(after.end() - 48000, after.end());
    EXPECT_EQ(r.Snapshot(&end), want) << before;
    EXPECT_EQ(end, before + 60000);
    EXPECT_EQ(r.Pushed(), before + 60000);
  }
}

TEST(RingTest, EmptyPushChangesNothing) {
  Ring r(1);
  r.Push(std::vector<int16_t>{1, 2, 3});
  r.Push(std::vector<int16_t>{});
  EXPECT_EQ(r.Snapshot(), (std::vector<int16_t>{1, 2, 3}));
}

TEST(RingTest, SnapshotNeverSeesHalfABlock) {
  // Blocks of one value each, sized to divide the capacity: a full ring then
  // always holds whole blocks, so every 960-run of a snapshot is constant.
  Ring r(1);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::vector<int16_t> block(960);
    for (int16_t v = 0; !stop.load(); ++v) {
      std::fill(block.begin(), block.end(), v);
      r.Push(block);
    }
  });
  while (r.Len() < r.Cap()) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    std::vector<int16_t> snap = r.Snapshot();
    ASSERT_EQ(snap.size(), 48000u);
    for (size_t b = 0; b < snap.size(); b += 960)
      for (size_t j = 1; j < 960; ++j) ASSERT_EQ(snap[b + j], snap[b]) << "torn block at " << b;
  }
  stop = true;
  producer.join();
}

}  // namespace
}  // namespace cw::recall
