// The handles of handle_win.h as Windows sees them.
#include <gtest/gtest.h>
//
#include <windows.h>

#include "handle_win.h"

namespace {

// The null device is every encoder's standard streams through the start's handle list, which
// real Windows refuses for a handle that cannot be inherited (Wine starts the child anyway, so
// only the flag itself shows the fault here).
TEST(HandleWin, NullDeviceInheritable) {
  for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
    ScopedFile nul;
    ASSERT_EQ(openNul(access, &nul).message(), "") << access;
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(nul.get(), &flags)) << access;
    EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT) << access;
  }
}

// A copy is a handle of its own to the same object, inheritable only when asked: the supervisor
// hands its screen's copy to each run, while the copies an encoder's wait and kill hold are ours.
TEST(HandleWin, CopyInheritableOnlyWhenAsked) {
  static const struct {
    const char* name;
    DWORD access;
    bool inheritable;
  } cases[] = {
      {"same access, inheritable", 0, true},
      {"to wait on, ours alone", SYNCHRONIZE, false},
  };
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.ok());
  for (const auto& c : cases) {
    ScopedHandle copy;
    ASSERT_EQ(duplicateHandle(event.get(), c.access, c.inheritable, &copy).message(), "") << c.name;
    EXPECT_NE(copy.get(), event.get()) << c.name;
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(copy.get(), &flags)) << c.name;
    EXPECT_EQ((flags & HANDLE_FLAG_INHERIT) != 0, c.inheritable) << c.name;
    // The same event behind both.
    ASSERT_TRUE(ResetEvent(event.get())) << c.name;
    EXPECT_EQ(WaitForSingleObject(copy.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << c.name;
    ASSERT_TRUE(SetEvent(event.get())) << c.name;
    EXPECT_EQ(WaitForSingleObject(copy.get(), 0), WAIT_OBJECT_0) << c.name;
  }
  ScopedHandle none;
  EXPECT_EQ(duplicateHandle(nullptr, 0, false, &none).message().rfind("DuplicateHandle: ", 0), 0u);
  EXPECT_FALSE(none.ok());
}

}  // namespace
