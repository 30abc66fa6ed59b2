// The console progress bar: marks per five percent, digits, completion and reset.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PlatformStreams.h"
#include "test_util.h"
#include "zepprogress.h"

namespace {

// A MyProgress that draws into memory.
class Bar {
  public:
    // The members initialise in declaration order, so out_ has to be declared above progress: its
    // stream must exist when progress is handed it.
    Bar() : progress(out_.stream()) {}
    // What was drawn since the last call.
    std::string Drawn() {
        std::string all;
        EXPECT_TRUE(out_.Contents(&all));
        // Contents returns the whole text each time; cutting it at seen_ leaves what this step
        // drew.
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

  private:
    zep::platform::MemoryWriter out_;
    size_t seen_ = 0;

  public:
    MyProgress progress;
};

TEST(MyProgress, PrintDoneDrawsTwentyMarksAndResets) {
    Bar bar;
    EXPECT_EQ(bar.progress.ShowDigits, 0);
    bar.progress.PrintDone();
    EXPECT_EQ(bar.Drawn(), std::string(20, '#'));
    EXPECT_EQ(bar.progress.DonePercent, 0);
    bar.progress.PrintDone();
    EXPECT_EQ(bar.Drawn(), std::string(20, '#'));
}

TEST(MyProgress, UpdatesDrawEachMarkOnce) {
    Bar bar;
    // 33 percent is rounded down to a step of five: 30 / 5 = 6 marks. 66 then gives 65, so 7 more,
    // and PrintDone adds the last 7 of 20.
    bar.progress.ProgressUpdated(1, 3);  // 33 percent
    EXPECT_EQ(bar.Drawn(), "######");
    EXPECT_EQ(bar.progress.DonePercent, 30);
    bar.progress.ProgressUpdated(2, 3);  // 66 percent
    EXPECT_EQ(bar.Drawn(), "#######");
    EXPECT_EQ(bar.progress.DonePercent, 65);
    bar.progress.ProgressUpdated(2, 3);  // nothing new
    EXPECT_EQ(bar.Drawn(), "");
    bar.progress.PrintDone();
    EXPECT_EQ(bar.Drawn(), "#######");
}

TEST(MyProgress, ZeroTotalOrNoProgressDrawsNothing) {
    Bar bar;
    bar.progress.ProgressUpdated(5, 0);
    // Four percent lies below the first step of five, so neither a mark nor DonePercent changes.
    bar.progress.ProgressUpdated(4, 100);
    bar.progress.ProgressUpdated(-50, 10);
    EXPECT_EQ(bar.Drawn(), "");
    EXPECT_EQ(bar.progress.DonePercent, 0);
}

TEST(MyProgress, MoreThanTheTotalStopsAtAFullBar) {
    Bar bar;
    bar.progress.ProgressUpdated(zeptest::kHugeLong, 1);
    EXPECT_EQ(bar.Drawn(), std::string(20, '#'));
    bar.progress.PrintDone();
    // The bar was already full, so PrintDone adds no mark and only resets the percentage.
    EXPECT_EQ(bar.Drawn(), "");
    EXPECT_EQ(bar.progress.DonePercent, 0);
}

TEST(MyProgress, DigitsMarkEveryTenthPercent) {
    Bar bar;
    bar.progress.ShowDigits = 1;
    bar.progress.PrintDone();
    // A digit follows each second mark and counts the tens, with 0 standing for 100.
    EXPECT_EQ(bar.Drawn(), "#1#2#3#4#5#6#7#8#9#0");
    bar.progress.ProgressUpdated(1, 4);
    EXPECT_EQ(bar.Drawn(), "#1#2#");
}

TEST(MyProgress, ResetAfterFailureStartsTheNextBarEmpty) {
    Bar bar;
    bar.progress.ProgressUpdated(1, 2);
    bar.Drawn();
    // Without this, PrintDone would go on from 50 percent and draw only ten marks.
    bar.progress.SetDonePercent(0);
    bar.progress.PrintDone();
    EXPECT_EQ(bar.Drawn(), std::string(20, '#'));
}

TEST(MyProgress, DoingFileDrawsNothing) {
    Bar bar;
    bar.progress.DoingFile(nullptr);
    EXPECT_EQ(bar.Drawn(), "");
}

}  // namespace
