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

}  // namespace
