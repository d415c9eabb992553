/*
 * Checks folderOf on a nested path, a name in the root, and a bare name.
 */
#include "tessil/transport/path.h"

#include <gtest/gtest.h>

namespace tessil {
namespace {

TEST(PathTest, TheFolderOfAPath) {
  EXPECT_EQ(folderOf("/a/b/c"), "/a/b");
  EXPECT_EQ(folderOf("/c"), "/");
  EXPECT_EQ(folderOf("c"), ".");
}

}  // namespace
}  // namespace tessil
