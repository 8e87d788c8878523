/*
 * Throws values of several types, captures each as an exception_ptr and checks the text
 * DescribeFault finds for it.
 */
#include "lib/core/fault_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/core/error.hpp"

namespace core {
namespace {

template <class T>
std::exception_ptr thrown(T value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(DescribeFaultTest, NamesEachKindOfThrownValue) {
  EXPECT_EQ(DescribeFault(thrown(Error("disk gone"))), "disk gone");
  EXPECT_EQ(DescribeFault(thrown(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(DescribeFault(thrown(std::string("text"))), "text");
  // The literal's array decays to const char* when passed by value, so this reaches the const
  // char* clause.
  EXPECT_EQ(DescribeFault(thrown("literal")), "literal");
  EXPECT_EQ(DescribeFault(thrown(42)), "unknown fault");
  EXPECT_EQ(DescribeFault(nullptr), "unknown fault");
}

}  // namespace
}  // namespace core
