/*
 * Compares message() with a table of expected texts on both sides of the message table's end,
 * where 66 is the last code with a text of its own and 67 the first that gets the numbered
 * fallback, as -1 does below zero.
 */
#include "messages.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"

namespace messages {
namespace {

TEST(Messages, TableEntriesAndCodesOutsideIt) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Error 0"},
      {2, "No such file or directory"},
      {12, "Not enough memory"},
      {20, "Not a directory"},
      {38, "File name too long"},
      {49, "Can't assigned requested address"},
      {62, "Too many levels of symbolic links"},
      {66, "Operation already in progress"},
      {67, "Unknown error 67"},
      {-1, "Unknown error -1"},
      {host::err::unknown_host_error(15), "Unknown error 15"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(message(code), text) << code;
}

}  // namespace
}  // namespace messages
