// A GoogleTest fixture owning a scratch area; every test must leave the stack where it found it.
#pragma once

#include <gtest/gtest.h>

#include "kernel/scratch_stack.h"

namespace lowvox::test {

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { SelectScratchArea(stack_, area_); }
  void TearDown() override { EXPECT_EQ(stack_.top, &area_.data[kScratchAreaFloats - 1]); }
  ScratchArea area_{};
  ScratchStack stack_;
};

}  // namespace lowvox::test
