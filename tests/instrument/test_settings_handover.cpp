#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "instrument/settings_handover.h"

namespace {

struct Pair {
    int a = 0;
    int b = 0;  // always -a when published: a torn copy breaks the pair
};

TEST(SettingsHandover, TakesEachPublishedCopyOnce) {
    tshost::SettingsHandover<Pair> handover;
    Pair got{};
    EXPECT_FALSE(handover.take(got));
    handover.publish({1, -1});
    handover.publish({2, -2});
    ASSERT_TRUE(handover.take(got));
    EXPECT_EQ(got.a, 2);  // the newest copy wins
    EXPECT_FALSE(handover.take(got));
    EXPECT_EQ(handover.latest().a, 2);
    EXPECT_EQ(handover.generation(), 2u);
}

TEST(SettingsHandover, ConcurrentWritesArriveWhole) {
    tshost::SettingsHandover<Pair> handover;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 20000; ++i) handover.publish({i, -i});
        done = true;
    });
    int last = 0;
    Pair got{};
    for (;;) {
        const bool finished = done.load();
        if (handover.take(got)) {
            ASSERT_EQ(got.a, -got.b);
            ASSERT_GT(got.a, last);  // never an older copy after a newer one
            last = got.a;
        } else if (finished) {
            break;
        }
    }
    writer.join();
    EXPECT_EQ(last, 20000);
}

}  // namespace
