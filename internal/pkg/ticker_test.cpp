#include "internal/pkg/ticker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace lumora {
namespace {

using std::chrono::seconds;
using testing::ElementsAreArray;

// Sleeping moves the time straight to where the sleeper wants to be.
class JumpingClock final : public MonotonicClock {
 public:
  time_point Now() const override { return now_; }
  void SleepUntil(time_point t) const override {
    if (t > now_) now_ = t;
  }
  void Advance(std::chrono::steady_clock::duration d) { now_ += d; }

 private:
  mutable time_point now_{};
};

TEST(TickerTest, WorkStartsOnTheGridAndLateWorkTakesOneWaitingTick) {
  struct Case {
    const char* what;
    std::vector<int> work;    // seconds each round of work takes, in order
    std::vector<int> starts;  // seconds after the ticker was made at which each round starts
  };
  const Case cases[] = {
      {"quick work", {0, 0, 0}, {60, 120, 180}},
      {"work within the period", {59, 30, 0}, {60, 120, 180}},
      // Ticks at 120 and 180 fall due during the first round: one waits, the other is dropped;
      // the tick at 210 falls due at the very moment the round ends and is dropped too.
      {"one round of 150 s", {150, 0, 0, 0}, {60, 210, 240, 300}},
      {"one round of 90 s", {90, 0, 0}, {60, 150, 180}},
      {"late rounds one after another", {100, 100, 0, 0}, {60, 160, 260, 300}},
      {"a round of exactly one period", {60, 0, 0}, {60, 120, 180}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    JumpingClock clock;
    clock.Advance(seconds(1000));  // any start will do
    const auto start = clock.Now();
    Ticker ticker(clock, seconds(60));
    std::vector<int> starts;
    for (int work : k.work) {
      ticker.Wait();
      starts.push_back(std::chrono::duration_cast<seconds>(clock.Now() - start).count());
      clock.Advance(seconds(work));
    }
    EXPECT_THAT(starts, ElementsAreArray(k.starts));
  }
}

TEST(TickerTest, AWakeUpBeforeTheTickSleepsAgain) {
  // A clock whose sleeps end early, the way a real sleep may.
  class EarlyClock final : public MonotonicClock {
   public:
    time_point Now() const override { return now_; }
    void SleepUntil(time_point t) const override {
      ++sleeps_;
      now_ = std::min(t, now_ + seconds(25));
    }
    mutable int sleeps_ = 0;

   private:
    mutable time_point now_{};
  } clock;
  Ticker ticker(clock, seconds(60));
  ticker.Wait();
  EXPECT_EQ(clock.Now(), MonotonicClock::time_point{} + seconds(60));
  EXPECT_EQ(clock.sleeps_, 3);
}

}  // namespace
}  // namespace lumora
