// Listings against the in-memory host: what a listing keeps, and a listing used again.
#include "fstree/dirlist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fstree/nls.hpp"
#include "support/fake_file_system.hpp"
#include "support/fake_record.hpp"

namespace fstree {
namespace {

// A listing uses the file system alone.
struct Faces {
  fake::Record record;
  fake::FileSystem files{record};
};

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> shown_names(Listing& listing) {
  std::vector<std::string> names;
  while (const Dirent* dirent = readdir(listing)) names.emplace_back(dirent->shown);
  return names;
}

// Lets through the names that end in ".tmp", as the cleaning step's filter would.
bool tmp_only(std::string_view name, host::EntryType /*type*/) {
  return name.size() >= 4 && name.substr(name.size() - 4) == ".tmp";
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _nls_init_flag = false;
    host.files.mkdir("/t");
    host.files.file("/t/a.txt");
    host.files.mkdir("/t/sub");
    host.files.file("/t/b.tmp");
    host.files.symlink("/t/link.txt", "/t/a.txt");
    host.files.file("/t/c.doc");
  }
  void TearDown() override { _nls_init_flag = false; }

  std::vector<std::string> list(const Keep& keep) {
    Listing listing(host.files);
    EXPECT_EQ(opendir(host.files, "/t", keep, listing), 0);
    return shown_names(listing);
  }

  Faces host;
};

TEST_F(ListingTest, WithoutFilterKeepsEveryEntryInTheHostsOrder) {
  EXPECT_THAT(list(Keep{}), ElementsAre(".", "..", "a.txt", "sub", "b.tmp", "link.txt", "c.doc"));
}

TEST_F(ListingTest, FilterDecidesOnlyOverEntriesThatAreNeitherDirectoriesNorOfUnknownType) {
  EXPECT_THAT(list(Keep{tmp_only}), ElementsAre(".", "..", "sub", "b.tmp"));

  host.files.listing_types_unknown = true;  // any of them may be a directory: all are kept
  EXPECT_THAT(list(Keep{tmp_only}),
              ElementsAre(".", "..", "a.txt", "sub", "b.tmp", "link.txt", "c.doc"));
}

TEST_F(ListingTest, FirstNameTooLongForTheRoomIsKeptAndNothingAfterIt) {
  // Room for five bytes: "link.txt" (8) is the first name too long that the filter would drop;
  // "a.txt" (5) fits and is dropped.
  EXPECT_THAT(list(Keep{tmp_only, 5}), ElementsAre(".", "..", "sub", "b.tmp", "link.txt"));
  // Room for one byte: ".." is the first name too long.
  EXPECT_THAT(list(Keep{tmp_only, 1}), ElementsAre(".", ".."));
  EXPECT_THAT(list(Keep{nullptr, 0}), ElementsAre("."));
}

TEST_F(ListingTest, FilterSeesTheNameAsShownOnAnUpperCaseFileSystem) {
  Faces fat;
  fat.files.mkdir("/C");
  fat.files.set_filesystem("/C", "FAT");
  fat.files.file("/C/OLD.TMP");
  fat.files.file("/C/KEEP.TXT");
  Listing listing(fat.files);
  ASSERT_EQ(opendir(fat.files, "/C", Keep{tmp_only}, listing), 0);
  std::vector<std::string> stored;
  while (const Dirent* dirent = readdir(listing)) stored.emplace_back(dirent->name);
  EXPECT_THAT(stored, ElementsAre(".", "..", "OLD.TMP"));
}

// A host whose names are UTF-16 hands a name holding a lone half of a surrogate pair over in a
// form of its own (host/utf16.hpp): it is shown, and filtered, with U+FFFD in that place, and kept
// as stored. Names of bytes are shown byte for byte, whatever they hold.
TEST_F(ListingTest, LoneHalvesOfSurrogatePairsAreShownAsReplacementCharactersWhereNamesAreUtf16) {
  const std::string high = "\xED\xA0\x80";  // U+D800 alone
  const std::string low = "\xED\xB0\x80";   // U+DC00 alone
  const std::string replacement = "\xEF\xBF\xBD";
  Faces tree;
  tree.files.mkdir("/t");
  tree.files.file("/t/a" + high + ".tmp");
  tree.files.file("/t/a" + low + ".tmp");
  tree.files.file("/t/" + high + low + ".txt");
  tree.files.file("/t/b" + high);  // ends with one: filtered as "b" and U+FFFD
  const auto listed = [&](const host::PathRules& rules) {
    tree.files.paths = rules;
    Listing listing(tree.files);
    EXPECT_EQ(opendir(tree.files, "/t", Keep{tmp_only}, listing), 0);
    std::vector<std::pair<std::string, std::string>> names;
    while (const Dirent* dirent = readdir(listing)) names.emplace_back(dirent->name, dirent->shown);
    return names;
  };
  EXPECT_THAT(listed(host::kWindowsPaths),
              ElementsAre(std::pair(".", "."), std::pair("..", ".."),
                          std::pair("a" + high + ".tmp", "a" + replacement + ".tmp"),
                          std::pair("a" + low + ".tmp", "a" + replacement + ".tmp")));
  EXPECT_THAT(listed(host::kPosixPaths),
              ElementsAre(std::pair(".", "."), std::pair("..", ".."),
                          std::pair("a" + high + ".tmp", "a" + high + ".tmp"),
                          std::pair("a" + low + ".tmp", "a" + low + ".tmp")));
}

TEST_F(ListingTest, ListingUsedAgainHoldsOnlyItsNewDirectoryAndClosesTheOldOne) {
  host.files.mkdir("/big");
  std::vector<std::string> expected = {".", ".."};
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "file-with-a-long-name-" + std::to_string(i);
    host.files.file("/big/" + name);
    expected.push_back(name);
  }
  Listing listing(host.files);
  ASSERT_EQ(opendir(host.files, "/big", Keep{}, listing), 0);
  EXPECT_EQ(listing.read_count(), expected.size());
  EXPECT_THAT(shown_names(listing), ElementsAreArray(expected));
  ASSERT_EQ(opendir(host.files, "/t", Keep{tmp_only}, listing), 0);
  EXPECT_EQ(host.files.open_descriptors(), 1);
  EXPECT_EQ(listing.read_count(), 7u) << "every entry read counts, kept or not";
  EXPECT_THAT(shown_names(listing), ElementsAre(".", "..", "sub", "b.tmp"));
  ASSERT_EQ(opendir(host.files, "/big", Keep{}, listing), 0);
  EXPECT_THAT(shown_names(listing), ElementsAreArray(expected));
  closedir(listing);
  EXPECT_EQ(host.files.open_descriptors(), 0);
  EXPECT_EQ(readdir(listing), nullptr);
}

TEST_F(ListingTest, LookingAheadLeavesTheReadingPositionAndNumbersTheEntriesAlike) {
  Listing listing(host.files);
  ASSERT_EQ(opendir(host.files, "/t", Keep{}, listing), 0);
  ASSERT_NE(readdir(listing), nullptr);  // "."
  Listing::Ahead ahead;
  Dirent seen{};
  std::vector<std::pair<std::size_t, std::string>> ahead_names;
  while (ahead.next(listing, seen)) ahead_names.emplace_back(ahead.position(), seen.name);
  EXPECT_EQ(ahead_names.size(), 7u);
  EXPECT_EQ(ahead_names[3], (std::pair<std::size_t, std::string>{3, "sub"}));
  EXPECT_EQ(listing.position(), 1u);
  for (std::size_t i = 1; i < ahead_names.size(); ++i) {
    const Dirent* dirent = readdir(listing);
    ASSERT_NE(dirent, nullptr);
    EXPECT_EQ(listing.position() - 1, ahead_names[i].first);
    EXPECT_EQ(dirent->name, ahead_names[i].second);
  }
}

TEST_F(ListingTest, FailedReadingClosesTheDirectoryAndLeavesTheHostsReason) {
  host.files.fail("read_directory", "t", host::err::kNoMemory);
  Listing listing(host.files);
  EXPECT_EQ(opendir(host.files, "/t", Keep{}, listing), -1);
  EXPECT_EQ(host::error_code, host::err::kNoMemory);
  EXPECT_EQ(listing.fd(), host::kNoDescriptor);
  EXPECT_EQ(host.files.open_descriptors(), 0);
}

}  // namespace
}  // namespace fstree
