// The launcher's life on its own: a quit begun once, a delay ended by it, a show that throws.
#include "launcher/lifecycle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "launcher/guards.hpp"
#include "platform/mutex.hpp"
#include "tests/test_support.hpp"

using launcher::Lifecycle;

TEST(Lifecycle, AQuitBeginsOnceAndEndsOnce) {
    Lifecycle life;
    EXPECT_FALSE(life.stop_flag());
    EXPECT_FALSE(life.quit_begun());
    int shown = 0;
    EXPECT_TRUE(life.unless_quitting([&] { ++shown; }));
    life.begin_quit([&] { ++shown; });
    EXPECT_TRUE(life.stop_flag());
    EXPECT_TRUE(life.quit_begun());
    // Once begun, the start-up shows nothing more and its delays end at once.
    EXPECT_FALSE(life.unless_quitting([&] { ++shown; }));
    EXPECT_FALSE(life.delay(std::chrono::hours(1)));
    EXPECT_EQ(shown, 2);
    // A second start sees the quit under way while it lasts.
    EXPECT_TRUE(platform::SessionMark::raised(launcher::QUITTING_MARK_NAME));
    EXPECT_TRUE(life.end_quit());
    EXPECT_FALSE(life.end_quit()) << "a second end of the quit";
}

// The start-up's delay, on its own thread, ends as the quit begins, however long it was.
TEST(Lifecycle, AQuitEndsADelayUnderWay) {
    auto life = std::make_shared<Lifecycle>();
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto went_on = std::make_shared<std::atomic<bool>>(true);
    std::thread startup([=] {
        *waiting = true;
        *went_on = life->delay(std::chrono::hours(1));
        *ended = true;
    });
    ASSERT_TRUE(
        testing_support::eventually([&] { return waiting->load(); }, std::chrono::seconds(60)));
    life->begin_quit([] {});
    const bool ended_by_the_quit =
        testing_support::eventually([&] { return ended->load(); }, std::chrono::seconds(60));
    if (!ended_by_the_quit) {
        startup.detach();  // an hour's delay the quit did not end
        FAIL() << "the delay went on after the quit began";
    }
    startup.join();
    EXPECT_FALSE(*went_on);
}

// A quit whose status cannot be shown has not begun: the mark goes down again and 退出 may begin
// it anew; the start-up, which has seen the stop, stays stopped.
TEST(Lifecycle, AShowThatThrowsLeavesTheQuitToBeginAgain) {
    Lifecycle life;
    EXPECT_THROW(life.begin_quit([] { throw std::runtime_error("the tray refused"); }),
                 std::runtime_error);
    EXPECT_FALSE(life.quit_begun());
    EXPECT_FALSE(platform::SessionMark::raised(launcher::QUITTING_MARK_NAME));
    EXPECT_TRUE(life.stop_flag());
    life.begin_quit([] {});
    EXPECT_TRUE(life.quit_begun());
    EXPECT_TRUE(life.end_quit());
}
