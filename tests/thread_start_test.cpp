// Starting a thread of our own: the body runs on a thread of its own, and a thread that the
// system refuses is an Error, with nothing run.
#include "thread_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#ifdef __GLIBC__
#include <pthread.h>
#endif

namespace {

TEST(StartThread, BodyRunsOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ranOn;
  std::thread t;
  ASSERT_EQ(startThread([&] { ranOn.set_value(std::this_thread::get_id()); }, &t).message(), "");
  ASSERT_TRUE(t.joinable());
  std::thread::id id = t.get_id();
  t.join();
  EXPECT_EQ(ranOn.get_future().get(), id);
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(StartThread, DetachedBodyRuns) {
  // Shared: the thread may still be inside set_value when the test has seen it and returned.
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  ASSERT_EQ(startDetached([ran] { ran->set_value(); }).message(), "");
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

#ifdef __GLIBC__
// Every thread started meanwhile asks for a stack larger than the address space, which no system
// can give.
class NoStackToBeHad {
 public:
  NoStackToBeHad() {
    pthread_attr_t huge;
    ok_ = pthread_getattr_default_np(&was_) == 0 && pthread_attr_init(&huge) == 0 &&
          pthread_attr_setstacksize(&huge, size_t{1} << 48) == 0 &&
          pthread_setattr_default_np(&huge) == 0;
  }
  ~NoStackToBeHad() { pthread_setattr_default_np(&was_); }
  bool ok() const { return ok_; }

 private:
  pthread_attr_t was_;
  bool ok_ = false;
};

TEST(StartThread, RefusedIsAnError) {
  static const struct {
    const char* name;
    std::function<Error(bool* ran, bool* joinable)> start;
  } cases[] = {
      {"joinable",
       [](bool* ran, bool* joinable) {
         std::thread t;
         Error e = startThread([ran] { *ran = true; }, &t);
         *joinable = t.joinable();
         if (t.joinable()) t.join();
         return e;
       }},
      {"detached",
       [](bool* ran, bool*) {
         // Never run when refused; when wrongly started, joined before `ran` is read.
         auto started = std::make_shared<std::promise<void>>();
         Error e = startDetached([ran, started] {
           *ran = true;
           started->set_value();
         });
         if (!e) started->get_future().wait();
         return e;
       }},
  };
  for (const auto& c : cases) {
    bool ran = false, joinable = false;
    Error e;
    {
      NoStackToBeHad refusing;
      ASSERT_TRUE(refusing.ok()) << c.name;
      e = c.start(&ran, &joinable);
    }
    EXPECT_TRUE(e) << c.name;
    EXPECT_EQ(e.message(), "Resource temporarily unavailable") << c.name;
    EXPECT_FALSE(ran) << c.name;
    EXPECT_FALSE(joinable) << c.name;
  }
}
#endif

}  // namespace
