/*
 * Pins return codes for unusable arguments: 0 from initialization, 2 from a rename with null texts
 * or modelName.
 */
#include <gtest/gtest.h>

#include "dmsapp/DMSAppMain.h"

namespace {

TEST(DMSAppMain, RefusesAMissingConfiguration) {
  EXPECT_EQ(DMSAppInitialize(nullptr, nullptr), 0);
  EXPECT_EQ(DMSAppChangeFriendlyName(1, nullptr, u"x"), 2);
  EXPECT_EQ(DMSAppChangeFriendlyName(1, u"friendlyName", nullptr), 2);
  EXPECT_EQ(DMSAppChangeFriendlyName(1, u"modelName", u"x"), 2);
}

}  // namespace
