/*
 * Tests strong and weak pointers on an object whose destructor increments a counter the test owns,
 * so each test checks when deletion happens as well as the strong count. Covers copying, moving,
 * assignment, conversion between base and derived, copying from four threads at once, and weak
 * promotion before, after and racing the last release.
 */
#include "tessil/base/ref_base.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tessil {
namespace {

class Counted : public RefBase {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  // A count rather than a flag lets a test that makes two objects check that both were deleted.
  ~Counted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

class Derived : public Counted {
 public:
  using Counted::Counted;
};

TEST(SpTest, CountsCopiesMovesAndAssignments) {
  int destroyed = 0;
  {
    sp<Counted> first = sp<Counted>::make(&destroyed);
    EXPECT_EQ(first->strongCount(), 1);
    sp<Counted> copy = first;
    EXPECT_EQ(first->strongCount(), 2);
    // A move hands over the reference without touching the count and leaves the source null.
    sp<Counted> moved = std::move(copy);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(first->strongCount(), 2);
    moved = first;  // self-family assignment keeps the count right
    EXPECT_EQ(first->strongCount(), 2);
    // Through a reference, so that the compiler does not take the self-assignment for a slip.
    const sp<Counted>& itself = moved;
    moved = itself;
    EXPECT_EQ(first->strongCount(), 2);
    moved.clear();
    EXPECT_EQ(first->strongCount(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(SpTest, ConvertsAlongTheHierarchy) {
  int destroyed = 0;
  {
    sp<Derived> derived = sp<Derived>::make(&destroyed);
    sp<Counted> base = derived;
    EXPECT_EQ(base->strongCount(), 2);
    // The temporary takes one reference (3), the converting move takes another (4) and then clears
    // the temporary (3), so the net gain is one.
    sp<Counted> movedBase = sp<Derived>(derived);
    EXPECT_EQ(base->strongCount(), 3);
    EXPECT_EQ(dynamicPointerCast<Derived>(base), derived);
    sp<Counted> other = sp<Counted>::make(&destroyed);
    EXPECT_EQ(dynamicPointerCast<Derived>(other), nullptr);
    // derived still holds the first object, and movedBase holds it too: hence 2.
    base = other;  // drops the old object's reference
    EXPECT_EQ(derived->strongCount(), 2);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(SpTest, CountsAreExactAcrossThreads) {
  int destroyed = 0;
  sp<Counted> shared = sp<Counted>::make(&destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own copy of shared in its lambda, and those copies are gone after
    // join, which leaves the count at 1.
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) {
        sp<Counted> copy = shared;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared->strongCount(), 1);
  shared.clear();
  EXPECT_EQ(destroyed, 1);
}

TEST(WpTest, PromotesWhileTheObjectLivesAndNeverAfter) {
  int destroyed = 0;
  sp<Counted> strong = sp<Counted>::make(&destroyed);
  wp<Counted> weak = strong;
  wp<Counted> copied = weak;
  EXPECT_EQ(weak.promote(), strong);
  // The promoted pointer is a temporary, destroyed at the end of the comparison.
  EXPECT_EQ(strong->strongCount(), 1);  // the promoted pointer above is gone again
  strong.clear();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(weak.promote(), nullptr);
  EXPECT_EQ(copied.promote(), nullptr);
  EXPECT_EQ(wp<Counted>().promote(), nullptr);
}

TEST(WpTest, APromotionRacingTheLastReleaseEitherKeepsTheObjectOrFindsItGone) {
  for (int round = 0; round < 200; ++round) {
    int destroyed = 0;
    sp<Counted> strong = sp<Counted>::make(&destroyed);
    wp<Counted> weak = strong;
    // Each promotion either yields a live object with a positive count or null; either way, the
    // object must be deleted exactly once.
    std::thread promoter([&weak] {
      for (int i = 0; i < 50; ++i) {
        sp<Counted> promoted = weak.promote();
        if (promoted) {
          EXPECT_GT(promoted->strongCount(), 0);
        }
      }
    });
    strong.clear();
    promoter.join();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(weak.promote(), nullptr);
  }
}

}  // namespace
}  // namespace tessil
